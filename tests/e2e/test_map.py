"""--map: the layout of real disks made with sfdisk and mkfs.fat against
fsstat's, the alignment verdicts on the starts that matter for flash, the
terminal map under a pseudo-terminal of a set width, the SVG as XML (names
escaped, nothing outside itself) and as a real browser draws it, and the
JSON lines; cluster states on crafted volumes with one kind of damage each.
"""
import fcntl
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import unittest
import xml.etree.ElementTree as ET

import harness as h
from harness import fatimg

WORK = h.work_dir("map")
SVG_NS = "{http://www.w3.org/2000/svg}"
STATE_LETTERS = {".": "free", "f": "file", "F": "file", "d": "directory", "u": "deleted",
                 "B": "bad", "L": "lost", "C": "fat-differs", "X": "cross-linked"}


def disk(name, start, mkfs=(), size_kb=45056, fat="32"):
    """A disk image with one partition at sector `start`, formatted by
    mkfs.fat (-F `fat`, 512-byte sectors and `mkfs` options)."""
    path = os.path.join(WORK, name)
    if os.path.exists(path):
        return path
    with open(path, "wb") as f:
        f.truncate((start + size_kb * 2 + 2048) * 512)
    h.sh(h.tool("sfdisk"), "-q", path,
         input=("label: dos\nstart=%d, size=%d, type=c\n" % (start, size_kb * 2)).encode())
    h.sh(h.tool("mkfs.fat"), "-F", fat, "-S", "512", *mkfs, "--offset", str(start), path,
         str(size_kb))
    return path


def fsstat_layout(path, start):
    """fsstat's layout in sectors of the disk: {name: (first, last)}."""
    out = h.sh(h.tool("fsstat"), "-o", str(start), path)
    found = {}
    for line in out.splitlines():
        m = re.match(r"^\*+ ([A-Za-z0-9 ]+?): (\d+)(?: - (\d+))?$", line)
        if m:
            first = int(m.group(2))
            last = int(m.group(3)) if m.group(3) else first
            found.setdefault(m.group(1), (start + first, start + last))
    return found


def section(lines, heading):
    at = lines.index(heading)
    end = lines.index("", at)
    return lines[at + 1:end]


def layout_rows(lines):
    """The layout's region rows: {name: (first, last)} (a FAT by its copy)."""
    rows = {}
    for line in section(lines, "=== Layout ===")[1:]:
        m = re.match(r"^(\S) (.+?)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+\S+%", line)
        if m:
            rows.setdefault(m.group(2), (int(m.group(3)), int(m.group(4))))
    return rows


def verdicts(lines):
    return [l for l in section(lines, "=== Alignment ===") if "aligned to" in l]


def boot_fields(path, start):
    with open(path, "rb") as f:
        f.seek(start * 512)
        b = f.read(512)
    bps, spc, res, nfats, roots = struct.unpack_from("<HBHBH", b, 11)
    spf16 = struct.unpack_from("<H", b, 22)[0]
    spf = spf16 or struct.unpack_from("<I", b, 36)[0]
    root_sectors = (roots * 32 + bps - 1) // bps
    return {"spc": spc, "data": start + res + nfats * spf + root_sectors}


class Layout(unittest.TestCase):
    def test_regions_as_fsstat_finds_them(self):
        cases = [("fat32.img", "32", (), 45056), ("fat16.img", "16", ("-s", "4"), 32768),
                 ("fat12.img", "12", (), 4096)]
        for name, fat, mkfs, size in cases:
            with self.subTest(fat=fat):
                path = disk(name, 2048, mkfs, size, fat)
                r = h.run_image(path, "-MBR", "--map")
                self.assertEqual(r.rc, 0, r.err)
                ours = layout_rows(r.lines)
                peer = fsstat_layout(path, 2048)
                self.assertEqual(ours["MBR"], (0, 0))
                self.assertEqual(ours["Gap"], (1, 2047))
                self.assertEqual(ours["Boot sector"], peer["Boot Sector"])
                self.assertEqual(ours["FAT 1"], peer["FAT 0"])
                self.assertEqual(ours["FAT 2"], peer["FAT 1"])
                self.assertEqual(ours["Data region"][0], peer["Cluster Area"][0])
                self.assertEqual(ours["Data region"][1], peer["Cluster Area"][1])
                if fat == "32":
                    self.assertEqual(ours["FSInfo"], peer["FS Info Sector"])
                    self.assertEqual(ours["Backup boot sector"], peer["Backup Boot Sector"])
                else:
                    self.assertEqual(ours["Root region"], peer["Root Directory"])
                # The output ends with the map: no closing lines, no wait.
                self.assertNotIn("Pulsa [ENTER]", r.text)

    def test_gpt_disk(self):
        path = os.path.join(WORK, "gpt.img")
        v = fatimg.Volume(total_sectors=70000, sectors_per_cluster=1)
        fatimg.gpt_disk({0: (fatimg.GUID_BASIC_DATA, 4096, 4096 + 69999, "data")},
                        disk_lbas=80000, volumes=[(4096, v)]).save(path)
        r = h.run_image(path, "-p", "1", "--map")
        self.assertEqual(r.rc, 0, r.err)
        rows = layout_rows(r.lines)
        self.assertEqual([rows[n] for n in ("MBR", "GPT header", "GPT entries", "Gap")],
                         [(0, 0), (1, 1), (2, 33), (34, 4095)])
        self.assertEqual(rows["Boot sector"], (4096, 4096))

    def test_bare_volume_and_chosen_partition(self):
        path = disk("fat32.img", 2048, (), 45056)
        r = h.run_image(path, "-p", "1", "--map")
        self.assertEqual(r.rc, 0, r.err)
        self.assertIn("Partition 1", "\n".join(section(r.lines, "=== Layout ===")))
        bare = os.path.join(WORK, "bare.img")
        v = fatimg.Volume(total_sectors=70000, sectors_per_cluster=1)
        v.save(bare)
        r = h.run_image(bare, "--map")
        self.assertEqual(r.rc, 0, r.err)
        rows = layout_rows(r.lines)
        self.assertNotIn("MBR", rows)
        self.assertEqual(rows["Boot sector"], (0, 0))
        self.assertIn("Volume start:        byte 0 (no partition table)",
                      section(r.lines, "=== Alignment ==="))


class Alignment(unittest.TestCase):
    def test_partition_starts(self):
        cases = [
            (2048, ["aligned to 1 MiB", "not aligned to 4 MiB"]),
            (8192, ["aligned to 1 MiB", "aligned to 4 MiB"]),
            (63, ["not aligned to 1 MiB", "not aligned to 4 MiB"]),
        ]
        for start, expected in cases:
            with self.subTest(start=start):
                r = h.run_image(disk("start%d.img" % start, start), "-MBR", "--map")
                self.assertEqual(r.rc, 0, r.err)
                got = [l.split(":", 1)[1].strip() for l in verdicts(r.lines)
                       if l.startswith("Partition start:")]
                self.assertEqual(got, expected)

    def test_data_region_as_mkfs_aligned_it(self):
        # 4 KiB clusters; -a leaves the reserved sectors and FATs unpadded.
        for name, mkfs in (("aligned.img", ("-s", "8")), ("unaligned.img", ("-s", "8", "-a"))):
            with self.subTest(mkfs=mkfs):
                path = disk(name, 2048, mkfs + ("-R", "33"), 45056)
                b = boot_fields(path, 2048)
                on = (b["data"] * 512) % (b["spc"] * 512) == 0
                r = h.run_image(path, "-MBR", "--map")
                want = ("aligned" if on else "not aligned") + " to the cluster size (4 KiB)"
                self.assertIn("Data region start:   " + want, verdicts(r.lines))
                self.assertEqual(on, name == "aligned.img")

    def test_sd_rule_names_where_the_data_region_belongs(self):
        r = h.run_image(disk("start8192.img", 8192), "-MBR", "--map")
        line = [l for l in verdicts(r.lines) if l.startswith("SD card rule:")][0]
        b = boot_fields(os.path.join(WORK, "start8192.img"), 8192)
        unit = 16 * 1024  # a card of 45 MiB
        if b["data"] * 512 % unit == 0:
            self.assertTrue(line.endswith("aligned to 16 KiB"), line)
        else:
            want = (b["data"] * 512 + unit - 1) // unit * unit
            self.assertIn("not aligned to 16 KiB", line)
            self.assertIn("byte %d" % want, line)


def pty_run(args, columns, env_extra, cwd):
    """The Linux build on a pseudo-terminal of `columns` columns."""
    import pty
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    env = dict(os.environ, LC_ALL="C")
    env.pop("NO_COLOR", None)
    env.pop("COLUMNS", None)
    env.update(env_extra)
    try:
        p = subprocess.Popen([h.linux_binary()] + args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                             stdout=slave, stderr=subprocess.DEVNULL)
        os.close(slave)
        slave = None
        p.stdin.close()
        out = h.read_terminal(master)
        return out, p.wait(timeout=60)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)


def grid_rows(text):
    """The map's rows: between the map's first line and the empty line."""
    lines = text.replace("\r\n", "\n").split("\n")
    at = lines.index("=== Cluster map ===")
    end = lines.index("", at)
    return lines[at + 2:end]


def half_volume():
    """A bare volume whose file fills the first 43% of its clusters."""
    path = os.path.join(WORK, "terminal.img")
    if not os.path.exists(path):
        v = fatimg.Volume(total_sectors=70000, sectors_per_cluster=1)
        v.root.file("HALF.BIN", size=30000 * 512)
        v.save(path)
    return path


class Terminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = half_volume()

    def setUp(self):
        if h.is_windows():
            self.skipTest("a pseudo-terminal holds the Linux build")

    def test_plain_and_colour_forms_fill_the_width(self):
        cwd = os.path.dirname(self.path)
        for env, colour in (({"TERM": "dumb"}, False), ({"TERM": "xterm", "NO_COLOR": "1"}, False),
                            ({"TERM": "xterm"}, True)):
            for columns in (57, 133):
                with self.subTest(env=env, columns=columns):
                    out, rc = pty_run(["terminal.img", "--map"], columns, env, cwd)
                    self.assertEqual(rc, 0)
                    self.assertEqual(b"\x1b" in out, colour)
                    text = out.decode("utf-8")
                    rows = grid_rows(re.sub(r"\x1b\[[0-9;]*m", "", text))
                    self.assertEqual(len(rows), 16)
                    self.assertTrue(all(len(row) == columns for row in rows), rows[:2])
                    if not colour:
                        self.assertTrue(set("".join(rows)) <= set(STATE_LETTERS), rows[0])

    def test_pipe_is_plain_and_takes_columns(self):
        r = h.run(["terminal.img", "--map"], cwd=WORK, env_extra={"COLUMNS": "64", "TERM": "xterm"})
        self.assertNotIn(b"\x1b", r.out)
        rows = grid_rows(h.normalised(r.out).decode("latin-1"))
        self.assertTrue(rows and all(len(row) == 64 for row in rows))
        # Half the clusters are the file's: the first half of the cells.
        cells = "".join(rows)
        self.assertEqual(cells[1:len(cells) * 4 // 10].strip("f"), "")
        self.assertEqual(cells[len(cells) * 6 // 10:].strip("."), "")


def hostile_volume(path):
    """A volume with a directory and a file whose names carry markup and
    control bytes, and a fragmented file."""
    v = fatimg.Volume(total_sectors=70000, sectors_per_cluster=1)
    d = v.root.dir("A&B", long_name='<dir "x">')
    # A short name as stored: markup, a control byte and a byte that is no UTF-8.
    d.file(b'<S>&"\x01\x9aXTXT', size=2000)
    v.root.file("FRAG.BIN", size=4 * 512, chain=[40000, 40001, 50000, 50001])
    v.save(path)
    return path


class Svg(unittest.TestCase):
    def test_self_contained_and_escaped(self):
        path = hostile_volume(os.path.join(WORK, "hostile.img"))
        svg = os.path.join(WORK, "hostile.svg")
        r = h.run_image(path, "--map=" + os.path.basename(svg))
        self.assertEqual(r.rc, 0, r.err)
        # The terminal keeps the layout and the verdicts, not the grid.
        self.assertIn("=== Alignment ===", r.lines)
        self.assertNotIn("=== Cluster map ===", r.lines)
        with open(svg, "rb") as f:
            data = f.read()
        root = ET.fromstring(data)  # well-formed, whatever the names hold
        self.assertEqual(root.tag, SVG_NS + "svg")
        self.assertNotIn(b"<script", data)
        self.assertNotIn(b"href", data)
        self.assertIsNone(re.search(rb"url\((?!#)", data))
        titles = [t.text or "" for t in root.iter(SVG_NS + "title")]
        self.assertTrue([t for t in titles if '/<dir "x">/<S>&"%01\u00dcX.TXT' in t], titles[:3])
        cells = [e for e in root.find(SVG_NS + "g").iter(SVG_NS + "rect")]
        self.assertLessEqual(len(cells), 65536)

    def test_source_is_never_replaced(self):
        path = half_volume()
        before = os.stat(path).st_size
        r = h.run_image(path, "--map=" + os.path.basename(path))
        self.assertEqual(r.rc, h.ERROR_RC)
        self.assertEqual(os.stat(path).st_size, before)

    def test_cells_are_bounded(self):
        path = disk("fat32.img", 2048, (), 45056)  # about 88,000 clusters
        svg = os.path.join(WORK, "big.svg")
        r = h.run_image(path, "-MBR", "--map=big.svg")
        self.assertEqual(r.rc, 0, r.err)
        grid = ET.parse(svg).getroot().find(SVG_NS + "g")
        rects = list(grid.iter(SVG_NS + "rect"))
        # Alike neighbours in a row share one rect: the cells are counted by width.
        side = int(rects[0].get("height"))
        self.assertEqual(sum(int(r.get("width")) // side for r in rects), 65536)
        self.assertLess(len(rects), 65536)
        # A longer file of that name is written over and cut to the map.
        with open(svg, "rb") as f:
            fresh = f.read()
        with open(svg, "ab") as f:
            f.write(b"x" * 300000)
        r = h.run_image(path, "-MBR", "--map=big.svg")
        self.assertEqual(r.rc, 0, r.err)
        with open(svg, "rb") as f:
            self.assertEqual(f.read(), fresh)


class Json(unittest.TestCase):
    def test_layout_alignment_and_cells(self):
        path = disk("start8192.img", 8192)
        r = h.run_image(path, "-MBR", "--json", "--map")
        self.assertEqual(r.rc, 0, r.err)
        rows = [json.loads(l) for l in r.lines if l]
        layout, alignment, grid = rows[:3]
        cells = rows[3:]
        self.assertEqual([layout["type"], alignment["type"], grid["type"]],
                         ["map_layout", "map_alignment", "map_grid"])
        self.assertEqual(alignment["partition_start"], 8192 * 512)
        self.assertTrue(alignment["partition_aligned_4mib"])
        self.assertEqual(len(cells), grid["cells"])
        self.assertEqual(sum(grid["clusters"][s] for s in ("free", "file", "directory",
                                                         "deleted", "bad", "lost")),
                         grid["data_clusters"])
        # The cells cover the data region once, in order.
        self.assertEqual(cells[0]["first_cluster"], 2)
        self.assertEqual(cells[-1]["last_cluster"], grid["data_clusters"] + 1)
        for a, b in zip(cells, cells[1:]):
            self.assertEqual(b["first_cluster"], a["last_cluster"] + 1)

    def test_options_that_clash(self):
        path = half_volume()
        for args in (["--map", "--check"], ["--map", "--body"], ["--map="],
                     ["--map", "--partitions"]):
            with self.subTest(args=args):
                r = h.run_image(path, *args)
                self.assertEqual(r.rc, h.USAGE_RC)


def damaged_volume(path):
    """One damage of each kind at known clusters."""
    v = fatimg.Volume(total_sectors=3000, sectors_per_cluster=1)
    v.root.file("A.BIN", size=10 * 512, chain=list(range(100, 110)))
    v.root.file("B.BIN", size=7 * 512, chain=[200, 201])
    v.set_fat(201, 105)  # B runs on into A's tail: 105 to 109 cross-linked
    v.set_fat(400, 0x0FFFFFF7)
    for c in range(500, 504):
        v.set_fat(c, c + 1)
    v.set_fat(504, 0x0FFFFFFF)  # a lost chain of five
    v.root.raw(b"\xE5" + fatimg.entry("GONE.TXT", cluster=600, size=3 * 512)[1:])
    v.root.dir("DIR", chain=[700, 701])
    v.root.file("FRAG.BIN", size=4 * 512, chain=[800, 801, 900, 901])
    v.save(path)
    # FAT 2 differs from FAT 1 in entry 300 alone.
    with open(path, "r+b") as f:
        f.seek((v.reserved + v.spf) * v.bps + 4 * 300)
        f.write(struct.pack("<I", 0x0FFFFFFF))
    return path


class States(unittest.TestCase):
    def test_totals_agree_with_the_check_on_every_width(self):
        tree = os.path.join(WORK, "tree")
        os.makedirs(os.path.join(tree, "SUB"), exist_ok=True)
        for i, size in enumerate((0, 1, 700, 5000, 40000, 123456)):
            with open(os.path.join(tree, "SUB" if i % 2 else "", "F%d.BIN" % i), "wb") as f:
                f.write(b"x" * size)
        for fat, mkfs, size in (("12", (), 4096), ("16", ("-s", "4"), 32768),
                                ("32", (), 45056)):
            with self.subTest(fat=fat):
                path = disk("filled%s.img" % fat, 2048, mkfs, size, fat)
                h.sh(h.tool("mcopy"), "-s", "-o", "-i", path + "@@1M",
                     *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::")
                rows = [json.loads(l) for l in h.run_image(path, "-p", "1", "--json",
                                                           "--map").lines if l]
                totals = rows[2]["clusters"]
                check = [json.loads(l) for l in h.run_image(path, "-p", "1", "--json",
                                                            "--check").lines if l]
                layout = [r for r in check if r.get("type") == "layout"][0]
                self.assertEqual(rows[2]["data_clusters"], layout["data_clusters"])
                self.assertEqual(totals["free"] + totals["deleted"], layout["free"])
                self.assertEqual(totals["file"] + totals["directory"], layout["used"])
                self.assertEqual((totals["bad"], totals["lost"]), (layout["bad"], layout["lost"]))
                self.assertGreater(totals["file"], 0)

    def test_each_state_where_the_damage_is(self):
        path = damaged_volume(os.path.join(WORK, "damaged.img"))
        r = h.run_image(path, "--json", "--map")
        self.assertEqual(r.rc, 0, r.err)
        rows = [json.loads(l) for l in r.lines if l]
        cells = {c["first_cluster"]: c for c in rows if c["type"] == "map_cell"}
        self.assertEqual(len(cells), rows[2]["data_clusters"])  # one cluster a cell

        def state(c):
            return cells[c]["state"]

        expected = [(2, "directory"), (100, "file"), (104, "file"), (105, "cross-linked"),
                    (109, "cross-linked"), (200, "file"), (300, "fat-differs"), (400, "bad"),
                    (500, "lost"), (504, "lost"), (505, "free"), (600, "deleted"),
                    (602, "deleted"), (603, "free"), (700, "directory"), (701, "directory"),
                    (800, "file"), (901, "file"), (1000, "free")]
        self.assertEqual([(c, state(c)) for c, _ in expected], expected)
        self.assertEqual(cells[105]["owners"], ["/A.BIN", "/B.BIN"])
        self.assertEqual(cells[500]["owners"], ["lost chain from cluster 500"])
        self.assertTrue(cells[600]["owners"][0].endswith("ONE.TXT"), cells[600]["owners"])
        # FRAG.BIN jumps at 900, B.BIN into A's tail at 105.
        self.assertTrue(cells[900].get("fragment"))
        self.assertTrue(cells[105].get("fragment"))
        self.assertFalse(cells[801].get("fragment"))
        self.assertEqual(rows[2]["fragmented_files"], 2)
        # The check finds the same damage at the same clusters.
        check = [json.loads(l) for l in h.run_image(path, "--json", "--check").lines if l]
        codes = {(f["code"], f["cluster"]) for f in check if f.get("type") == "finding"}
        self.assertTrue({("cross-link", 105), ("lost-chain", 500)} <= codes, codes)


class Readme(unittest.TestCase):
    def test_demo_map_is_the_tools_own(self):
        with open(os.path.join(h.ROOT, "doc", "map.md"), encoding="utf-8") as f:
            text = f.read()
        m = re.search(r"<!-- BEGIN demo map -->\n```text\n(.*?)```\n<!-- END demo map -->",
                      text, re.S)
        self.assertTrue(m, "doc/map.md has no demo map block")
        image = os.path.join(WORK, "demo.img")
        fatimg.demo_disk().save(image)
        r = h.run(["demo.img", "-MBR", "--map"], cwd=WORK, env_extra={"COLUMNS": "80"})
        self.assertEqual(h.normalised(r.out).decode("latin-1"), m.group(1),
                         "doc/map.md is stale: run tools/readme-sample.sh")


def chromium():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        raise unittest.SkipTest("chromium is not installed (tools/install-deps.sh installs it)")
    return found


def screenshot(svg, png, width, height):
    profile = tempfile.mkdtemp(prefix="fatscope-chromium-")
    try:
        subprocess.run([chromium(), "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--user-data-dir=" + profile,
                        "--screenshot=" + png, "--window-size=%d,%d" % (width, height),
                        "file://" + os.path.abspath(svg)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                       check=True)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def png_pixels(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    import zlib
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width = 8, b"", 0
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), (depth, colour)
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def hex_rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


class Browser(unittest.TestCase):
    """The known layout: the first half of the clusters one contiguous
    file, then a lost chain, then free space."""

    def test_cells_and_legend_as_drawn(self):
        path = os.path.join(WORK, "known.img")
        v = fatimg.Volume(total_sectors=20000, sectors_per_cluster=1)
        total = v.cluster_total
        half = total // 2
        v.root.file("HALF.BIN", size=(half - 1) * 512)  # clusters 3 to half + 1
        lost = list(range(half + 2, half + 2 + total // 8))
        for a, b in zip(lost, lost[1:]):
            v.set_fat(a, b)
        v.set_fat(lost[-1], 0x0FFFFFFF)
        v.save(path)
        svg = os.path.join(WORK, "known.svg")
        r = h.run_image(path, "--map=known.svg")
        self.assertEqual(r.rc, 0, r.err)
        root = ET.parse(svg).getroot()
        width, height = int(root.get("width")), int(root.get("height"))
        png = os.path.join(WORK, "known.png")
        screenshot(svg, png, width, height)
        w, hgt, pixels = png_pixels(png)
        style = root.find(SVG_NS + "style").text
        fills = dict(re.findall(r"\.(s\d)\{fill:(#[0-9a-f]{6})\}", style))
        colour = {name: hex_rgb(fills["s%d" % i])
                  for i, name in enumerate(["free", "file", "directory", "deleted", "bad", "lost",
                                            "fat-differs", "cross-linked"])}
        rects = list(root.find(SVG_NS + "g").iter(SVG_NS + "rect"))
        side = int(rects[0].get("height"))
        left, top = int(rects[0].get("x")), int(rects[0].get("y"))
        columns = min(total, 256)
        # Alike neighbours in a row share one rect; the rects cover every cell once.
        self.assertEqual(sum(int(r.get("width")) // side for r in rects), total)

        def at(rect):
            x = int(rect.get("x")) + int(rect.get("width")) // 2
            y = int(rect.get("y")) + int(rect.get("height")) // 2
            return pixels[y][x]

        def cell_pixel(cell):
            return pixels[top + cell // columns * side + side // 2][left + cell % columns * side +
                                                                    side // 2]

        # Cluster c is cell c - 2; the root directory holds cluster 2.
        for cluster, want in ((3, "file"), (half // 2, "file"), (half + 1, "file"),
                              (half + 2, "lost"), (lost[len(lost) // 2], "lost"),
                              (lost[-1], "lost"), (lost[-1] + 1, "free"), (total + 1, "free")):
            with self.subTest(cluster=cluster):
                self.assertEqual(cell_pixel(cluster - 2), colour[want])
        legend = root.find(SVG_NS + "g[@id='legend']")
        texts = " ".join(t.text for t in legend.iter(SVG_NS + "text"))
        for name in ("free", "file", "lost", "cross-linked", "FAT copies differ"):
            self.assertIn(name, texts)
        swatches = [r for r in legend.iter(SVG_NS + "rect")]
        self.assertEqual([at(s) for s in swatches], [colour[n] for n in colour])


if __name__ == "__main__":
    unittest.main()
