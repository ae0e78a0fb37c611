"""Where things are: --cluster, --sector, --info and --badmap on mkfs.fat +
mcopy volumes of every FAT width, with a fragmented file (FAT12/16), a
lost chain and a cross-link patched into both FAT copies. --cluster names
the file that ifind -d and ffind name, --info the runs and stamps that
istat shows, --badmap exactly the files a mapfile made from their sectors
hits; hostile mapfiles and sector numbers are bounded and answered."""
import json
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness as h

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8")
VERSION = 2  # bump when the volumes change

# (kind, image MiB, sectors per cluster)
WIDTHS = [(12, 4, 2), (16, 24, 4), (32, 80, 1)]


def mtools(*args):
    subprocess.run([h.tool(args[0])] + list(args[1:]), env=ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Geometry:
    def __init__(self, img):
        with open(img, "rb") as f:
            b = f.read(512)
        self.bps, self.spc, self.reserved, self.fats, root = struct.unpack_from("<HBHBH", b, 11)
        total16, = struct.unpack_from("<H", b, 19)
        spf16, = struct.unpack_from("<H", b, 22)
        total32, = struct.unpack_from("<I", b, 32)
        self.spf = spf16 or struct.unpack_from("<I", b, 36)[0]
        self.total = total16 or total32
        self.root_sectors = (root * 32 + self.bps - 1) // self.bps
        self.data = self.reserved + self.fats * self.spf + self.root_sectors
        self.clusters = (self.total - self.data) // self.spc
        self.kind = 12 if self.clusters < 4085 else 16 if self.clusters < 65525 else 32

    def sector(self, cluster):
        return self.data + (cluster - 2) * self.spc

    def cluster(self, sector):
        return (sector - self.data) // self.spc + 2

    def set_fat(self, img, cluster, value):
        """Writes FAT entry `cluster` in every copy."""
        with open(img, "r+b") as f:
            for copy in range(self.fats):
                base = (self.reserved + copy * self.spf) * self.bps
                if self.kind == 32:
                    f.seek(base + 4 * cluster)
                    f.write(struct.pack("<I", value))
                elif self.kind == 16:
                    f.seek(base + 2 * cluster)
                    f.write(struct.pack("<H", value))
                else:
                    at = base + cluster * 3 // 2
                    f.seek(at)
                    word, = struct.unpack("<H", f.read(2))
                    word = (word & 0x000F) | (value << 4) if cluster & 1 else \
                        (word & 0xF000) | value
                    f.seek(at)
                    f.write(struct.pack("<H", word))

    def end(self):
        return {12: 0xFFF, 16: 0xFFFF, 32: 0x0FFFFFFF}[self.kind]


def make_volume(path, kind, mib, spc):
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    subprocess.run([h.tool("mkfs.fat"), "-F", str(kind), "-s", str(spc), path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cb = spc * 512
    host = tempfile.mkdtemp(prefix="fatscope-where-")
    try:
        def put(name, size, where="::/"):
            full = os.path.join(host, name)
            with open(full, "wb") as f:
                f.write(random.Random(name).randbytes(size))
            mtools("mcopy", "-i", path, full, where + name)
        put("one.bin", 3 * cb)
        put("two.bin", 2 * cb)
        put("three.bin", 3 * cb - 7)
        mtools("mmd", "-i", path, "::/Docs")
        put("Long Name Inside.dat", 2 * cb + 1, "::/Docs/")
        mtools("mdel", "-i", path, "::/two.bin")
        # FAT12/16 fill the first free clusters: frag takes two's hole and
        # goes on after the others.
        put("frag.bin", 5 * cb)
        put("victim.bin", 4 * cb)
        put("joiner.bin", 2 * cb)
        put("Gone File.bin", 2 * cb)  # deleted below, its clusters left free
        mtools("mdel", "-i", path, "::/Gone File.bin")
    finally:
        shutil.rmtree(host)
    g = Geometry(path)
    # A lost chain of two clusters near the end.
    lost = g.clusters - 10
    g.set_fat(path, lost, lost + 1)
    g.set_fat(path, lost + 1, g.end())
    return lost


def volume(kind, mib, spc):
    path = os.path.join(h.work_dir("where"), "fat%d-v%d.img" % (kind, VERSION))
    if not os.path.exists(path):
        make_volume(path + ".partial", kind, mib, spc)
        os.replace(path + ".partial", path)
    return path


def json_lines(r):
    return [json.loads(line) for line in r.out.decode("utf-8").splitlines() if line.strip()]


def info(img, path):
    r = h.run_image(img, "--json", "--info", path)
    assert r.rc == h.OK_RC, r.err
    return json_lines(r)[0]


def clusters_of(img, path):
    out = []
    for first, count in info(img, path)["runs"]:
        out += range(first, first + count)
    return out


def crosslink(img):
    """Links joiner's first cluster into victim's third; returns that cluster."""
    g = Geometry(img)
    victim = clusters_of(img, "/victim.bin")
    joiner = clusters_of(img, "/joiner.bin")
    g.set_fat(img, joiner[0], victim[2])
    return victim[2]


def mdir(img, path):
    return subprocess.run([h.tool("mdir"), "-a", "-i", img, "::" + path], env=ENV, check=True,
                          stdout=subprocess.PIPE).stdout.decode("utf-8")


def tsk_owner(img, sector):
    """ffind's path of the inode ifind -d names for `sector`; None for none."""
    found = h.sh(h.tool("ifind"), "-d", str(sector), img).strip()
    if not found.isdigit():
        return None
    return h.sh(h.tool("ffind"), img, found).strip().splitlines()[0].lstrip("* ")


class Cluster(unittest.TestCase):
    def test_names_the_file_ifind_and_ffind_name(self):
        for kind, mib, spc in WIDTHS:
            img = volume(kind, mib, spc)
            g = Geometry(img)
            frag = clusters_of(img, "/frag.bin")
            docs = clusters_of(img, "/Docs")
            lost = g.clusters - 10
            cases = [("frag first", frag[0]), ("frag middle", frag[2]), ("frag last", frag[-1]),
                     ("directory", docs[0]), ("free", g.clusters - 2), ("lost", lost + 1)]
            if kind != 32:
                self.assertGreater(len(info(img, "/frag.bin")["runs"]), 1, "frag is fragmented")
            for what, c in cases:
                with self.subTest(kind=kind, case=what, cluster=c):
                    r = h.run_image(img, "--json", "--cluster", str(c))
                    self.assertEqual(r.rc, h.OK_RC, r.err)
                    answer = json_lines(r)[0]
                    live = [o for o in answer["owners"] if not o["deleted"]]
                    expected = tsk_owner(img, g.sector(c))
                    if what == "lost":
                        self.assertEqual(expected, None)
                        self.assertEqual([(o["kind"], o["first_cluster"]) for o in live],
                                         [("lost", lost)])
                        self.assertEqual(live[0]["index"], 2)
                    elif expected is None:
                        self.assertEqual((live, answer["state"]), ([], "free"))
                    else:
                        self.assertEqual([o["path"] for o in live], [expected])
            # The text form says which of its clusters this is.
            r = h.run_image(img, "--cluster", str(frag[2]))
            self.assertIn(b"/frag.bin, its cluster 3 of 5", r.out)

    def test_cross_linked_cluster_has_both_owners_and_a_range_one_line_per_run(self):
        src = volume(16, 24, 4)
        img = os.path.join(h.work_dir("where"), "cross.img")
        shutil.copyfile(src, img)
        shared = crosslink(img)
        r = h.run_image(img, "--json", "--cluster", str(shared))
        owners = sorted(o["path"] for o in json_lines(r)[0]["owners"])
        self.assertEqual(owners, ["/joiner.bin", "/victim.bin"])
        self.assertIn(tsk_owner(img, Geometry(img).sector(shared)), owners)
        # A range over victim: its runs and joiner's, one line each.
        victim = clusters_of(img, "/victim.bin")
        r = h.run_image(img, "--cluster", "%d-%d" % (victim[0], victim[-1]))
        self.assertEqual(r.rc, h.OK_RC)
        text = r.out.decode()
        self.assertIn("/victim.bin, its clusters 1-4 of 4", text)
        self.assertIn("/joiner.bin, its clusters 2-3 of 3", text)
        self.assertNotIn("00000000:", text)  # no dump for a range

    def test_deleted_entry_that_would_take_it_with_D(self):
        img = volume(16, 24, 4)
        r = h.run_image(img, "-D", "--json", "--info", "/Gone File.bin")
        first = json_lines(r)[0]["first_cluster"]
        r = h.run_image(img, "-D", "--cluster", str(first + 1))
        self.assertIn(b"State:      free", r.out)
        self.assertIn(b"Deleted:    /Gone File.bin (deleted) would be recovered from it, its "
                      b"cluster 2 of 2", r.out)
        r = h.run_image(img, "--cluster", str(first + 1))
        self.assertNotIn(b"Deleted:", r.out)

    def test_states_outside_the_data_region_and_usage(self):
        img = volume(12, 4, 2)
        g = Geometry(img)
        for c, state in [(0, "reserved"), (1, "reserved"), (g.clusters + 2, "past the volume"),
                         (2 ** 32 - 1, "past the volume")]:
            with self.subTest(cluster=c):
                r = h.run_image(img, "--json", "--cluster", str(c))
                self.assertEqual((r.rc, json_lines(r)[0]["state"]), (h.OK_RC, state))
        # The widest range: one line per run of one state, answered at once.
        r = h.run_image(img, "--json", "--cluster", "0-4294967295", timeout=120)
        runs = json_lines(r)
        self.assertEqual((runs[0]["state"], runs[0]["first"], runs[-1]["state"], runs[-1]["last"]),
                         ("reserved", 0, "past the volume", 2 ** 32 - 1))
        self.assertEqual(sum(o["count"] for o in runs if "owner" not in o or
                             not o["owner"]["deleted"]), 2 ** 32)
        for bad in ["x", "5-3", "4294967296", "-1", "1-"]:
            with self.subTest(value=bad):
                r = h.run_image(img, "--cluster", bad)
                self.assertEqual((r.rc, r.out), (h.USAGE_RC, b""))
        r = h.run_image(img, "--cluster", "2", "--check")
        self.assertEqual(r.rc, h.USAGE_RC)


class Sector(unittest.TestCase):
    def test_regions_of_every_width(self):
        for kind, mib, spc in WIDTHS:
            img = volume(kind, mib, spc)
            g = Geometry(img)
            per = {12: 341, 16: 255, 32: 127}[kind]
            cases = [(0, {"region": "boot_sector"}),
                     (g.reserved + g.spf, {"region": "fat", "copy": 2, "first_entry": 0,
                                           "last_entry": per}),
                     (g.sector(5) + 1, {"region": "cluster", "cluster": 5,
                                        "offset": 512 if spc > 1 else 0}),
                     (g.total, {"region": "past_volume"}),
                     (2 ** 40, {"region": "past_volume"}),
                     (2 ** 64 - 1, {"region": "past_volume"})]
            if kind != 32:
                cases.append((g.data - g.root_sectors, {"region": "root_region",
                                                        "first_entry": 0, "last_entry": 15}))
            else:
                cases += [(1, {"region": "fsinfo"}), (6, {"region": "backup_boot"}),
                          (2, {"region": "reserved"})]
            if spc == 1:
                cases[2] = (g.sector(5), {"region": "cluster", "cluster": 5, "offset": 0})
            for sector, want in cases:
                with self.subTest(kind=kind, sector=sector):
                    r = h.run_image(img, "--json", "--sector", str(sector))
                    self.assertEqual(r.rc, h.OK_RC, r.err)
                    got = json_lines(r)[0]
                    self.assertEqual({k: got.get(k) for k in want}, want)

    def test_a_partitioned_disk(self):
        img = os.path.join(h.work_dir("where"), "disk.img")
        with open(img, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run([h.tool("sfdisk"), "-q", img], input=b"label: dos\nstart=2048, type=e\n",
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([h.tool("mkfs.fat"), "-F", "16", "-s", "1", "--offset", "2048", img,
                        "7168"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for sector, region in [(0, "mbr"), (5, "before_volume"), (2048, "boot_sector")]:
            with self.subTest(sector=sector):
                r = h.run_image(img, "-MBR", "--json", "--sector", str(sector))
                self.assertEqual(json_lines(r)[0]["region"], region)
        r = h.run_image(img, "-MBR", "--sector", "0")
        self.assertIn(b"the master boot record", r.out)
        self.assertIn(b"00000000:", r.out)  # the sector's dump


def istat(img, path):
    """istat's clusters (from its sector list) and its stamps, for `path`."""
    inode = h.sh(h.tool("ifind"), "-n", path, img).strip()
    text = h.sh(h.tool("istat"), img, inode)
    g = Geometry(img)
    sectors = [int(s) for s in text.split("Sectors:")[1].split() if s != "0"]
    clusters = []
    for s in sectors:
        c = g.cluster(s)
        if not clusters or clusters[-1] != c:
            clusters.append(c)
    stamps = {}
    for line in text.splitlines():
        key, _, value = line.partition(":\t")
        if key in ("Written", "Created"):
            stamps[key.lower()] = value.replace(" (UTC)", "")
    return clusters, stamps


class Info(unittest.TestCase):
    def test_runs_and_stamps_as_istat_shows_them(self):
        for kind, mib, spc in WIDTHS:
            img = volume(kind, mib, spc)
            for path in ["/frag.bin", "/one.bin", "/Docs/Long Name Inside.dat"]:
                with self.subTest(kind=kind, path=path):
                    got = info(img, path)
                    clusters, stamps = istat(img, path)
                    self.assertEqual(clusters_of(img, path), clusters)
                    self.assertEqual(got["written"], stamps["written"])
                    self.assertEqual(got["created"][:19], stamps["created"])
                    # mdir shows the write stamp to the minute, an hour below
                    # 10 as one digit.
                    m = re.search(r"(\d{4}-\d\d-\d\d) +(\d?\d):(\d\d)", mdir(img, path))
                    self.assertEqual(got["written"][:16], "%s %02d:%s" % (
                        m.group(1), int(m.group(2)), m.group(3)))
                    self.assertEqual(got["fragments"], len(got["runs"]))

    def test_text_fields_slots_and_slack(self):
        img = volume(16, 24, 4)
        r = h.run_image(img, "--info", "Docs/long name inside.dat")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        text = r.out.decode()
        for want in ["Where:          directory cluster ", "Entry bytes:",
                     "Long-name slot 1 of 2: order 0x42 (sequence 2, last)", "(right)",
                     "Long name:      Long Name Inside.dat", "Size:           4097 bytes",
                     "Slack:          2047 bytes past the size", "Fragments:      1"]:
            self.assertIn(want, text)
        r = h.run_image(img, "--info", "/Docs")
        self.assertIn(b"Entries:        1 (and 0 deleted), besides . and ..", r.out)
        r = h.run_image(img, "-D", "--info", "/Gone File.bin")
        self.assertIn(b"Recovery:       contiguous", r.out)
        self.assertIn(b"Deleted:        yes", r.out)
        r = h.run_image(img, "--info", "/Gone File.bin")
        self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))


class Fragments(unittest.TestCase):
    def test_check_counts_fragmented_files_and_names_the_most(self):
        for kind, mib, spc in WIDTHS[:2]:
            img = volume(kind, mib, spc)
            with self.subTest(kind=kind):
                r = h.run_image(img, "--check", "--json")
                layout = json_lines(r)[0]
                runs = len(info(img, "/frag.bin")["runs"])
                self.assertEqual((layout["fragmented_files"], layout["fragmented_clusters"],
                                  layout["most_fragmented"]),
                                 (1, 5, [{"path": "/FRAG.BIN", "runs": runs}]))
                self.assertEqual(layout["files"], 6)
                r = h.run_image(img, "--check")
                self.assertIn("Most fragmented:     \\FRAG.BIN (%d runs)" % runs, r.lines)


class JsonRuns(unittest.TestCase):
    def test_runs_on_request_and_their_count_always(self):
        img = volume(16, 24, 4)
        r = h.run_image(img, "--json", "--runs", "--list-only", "-L")
        entries = {o["path"]: o for o in json_lines(r) if o["type"] == "entry"}
        for path in ["/frag.bin", "/Docs", "/Docs/Long Name Inside.dat"]:
            with self.subTest(path=path):
                want = info(img, path)["runs"]
                self.assertEqual((entries[path]["runs"], entries[path]["run_count"]),
                                 (want, len(want)))
        # Without --runs every entry still carries its count, the same one.
        r = h.run_image(img, "--json", "--list-only", "-L")
        plain = {o["path"]: o for o in json_lines(r) if o["type"] == "entry"}
        self.assertFalse(any("runs" in o for o in plain.values()))
        self.assertEqual({p: o["run_count"] for p, o in plain.items()},
                         {p: o["run_count"] for p, o in entries.items()})
        r = h.run_image(img, "--runs")
        self.assertEqual((r.rc, r.out), (h.USAGE_RC, b""))


class BadMap(unittest.TestCase):
    def damaged(self, img, mapfile, *args):
        r = h.run_image(img, "--json", "--badmap", os.path.basename(mapfile), *args)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        return json_lines(r)

    def test_names_every_hit_file_and_nothing_else(self):
        for kind, mib, spc in WIDTHS:
            img = volume(kind, mib, spc)
            g = Geometry(img)
            hit = {"/frag.bin": 3, "/one.bin": 0, "/Docs/Long Name Inside.dat": 1}
            blocks = []
            for path, index in hit.items():
                c = clusters_of(img, path)[index]
                blocks.append((g.sector(c) * 512, 512))
            free = g.clusters - 4
            blocks.append((g.sector(free) * 512, 1024))
            mapfile = img + ".map"
            with open(mapfile, "w") as f:
                f.write("# Mapfile. Created by GNU ddrescue\n0x00000000  +  1\n")
                pos = 0
                for start, size in sorted(blocks):
                    f.write("0x%08X  0x%08X  +\n" % (pos, start - pos))
                    f.write("0x%08X  0x%08X  -\n" % (start, size))
                    pos = start + size
                f.write("0x%08X  0x%08X  +\n" % (pos, (mib << 20) - pos))
            with self.subTest(kind=kind):
                lines = self.damaged(img, mapfile)
                files = {l["path"]: l for l in lines if l["type"] == "damaged"}
                self.assertEqual(set(files), set(hit))
                for path, index in hit.items():
                    cb = g.spc * 512
                    self.assertEqual(files[path]["ranges"][0][0], index * cb)
                    self.assertEqual(files[path]["bytes"], 512)
                elsewhere = [l for l in lines if l["type"] == "damaged_elsewhere"][0]
                self.assertEqual(elsewhere["unallocated_bytes"], 1024)
            # The same sectors as a plain list, one a line.
            listfile = img + ".list"
            with open(listfile, "w") as f:
                for start, size in blocks[:3]:
                    f.write("%d\n" % (start // 512))
            with self.subTest(kind=kind, form="list"):
                lines = self.damaged(img, listfile)
                self.assertEqual({l["path"] for l in lines if l["type"] == "damaged"}, set(hit))

    def test_structures_hit_and_the_text_form(self):
        img = volume(16, 24, 4)
        g = Geometry(img)
        mapfile = img + ".meta.map"
        with open(mapfile, "w") as f:
            f.write("0 +\n0 512 -\n%d 1024 *\n%d 512 /\n" % (
                (g.reserved + g.spf) * 512, (g.data - g.root_sectors) * 512))
        lines = self.damaged(img, mapfile)
        regions = [(l["region"], l.get("copy")) for l in lines if l["type"] == "damaged_structure"]
        self.assertEqual(regions, [("boot_sector", None), ("fat", 2), ("root_region", None)])
        r = h.run_image(img, "--badmap", os.path.basename(mapfile))
        self.assertIn(b"Structure hit: FAT copy 2, entries 0-511 (1024 bytes)", r.out)
        self.assertIn(b"Damaged files and directories: none", r.out)

    def test_hostile_mapfiles_are_bounded_and_answered(self):
        img = volume(12, 4, 2)
        d = os.path.dirname(img)
        cases = {
            "overlap.map": "0 +\n0x4000 0x2000 -\n0x4800 0x400 *\n0x5000 0x3000 ?\n",
            "past.map": "0 +\n0xFFFFFFFFFFFFF000 0x10000 -\n0x1000000 0x1000 -\n",
        }
        for name, text in cases.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
            with self.subTest(name=name):
                self.damaged(img, os.path.join(d, name))
        big = os.path.join(d, "million.list")
        rng = random.Random(1)
        with open(big, "w") as f:
            f.write("".join("%d\n" % rng.randrange(1 << 40) for _ in range(10 ** 6)))
        r = h.run_image(img, "--json", "--badmap", "million.list", timeout=120)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        for name, text, line in [("garbage.map", "0 +\n0 512 -\nnot a block\n", 3),
                                 ("status.map", "0x0 + 1\n12 34 X\n", 2),
                                 ("list.map", "12\n13\nfourteen\n", 3),
                                 ("long.map", "0 +\n" + "1" * 5000 + "\n", 2)]:
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
            with self.subTest(name=name):
                r = h.run_image(img, "--badmap", name)
                self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
                self.assertIn(("%s line %d:" % (name, line)).encode(), r.err)


if __name__ == "__main__":
    unittest.main()
