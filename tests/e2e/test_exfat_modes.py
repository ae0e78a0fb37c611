"""exFAT volumes made by mkfs.exfat (exfatprogs), filled through exfat-fuse
where a loop device can be had, read by every mode but the plain report:
the report's exFAT heading, dump and summary, the system entries, the
census against dump.exfat, the listing modes on sets, the hints, and
boot sectors whose geometry can't be that end at once with their reason.
The plain report of an exFAT volume stays the FAT32-only one.
"""
import copy
import os
import re
import shutil
import struct
import subprocess
import unittest

import harness as h

WORK = h.work_dir("exfat-modes")


def mkfs(name, size=64 << 20, options=()):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.truncate(size)
    h.sh(h.tool("mkfs.exfat"), "-L", "CARD", *options, path)
    return path


def patched(source, name, changes):
    """A copy of `source` with bytes replaced: {offset: bytes}."""
    path = h.sparse_copy(source, os.path.join(WORK, name))
    with open(path, "r+b") as f:
        for at, data in changes.items():
            f.seek(at)
            f.write(data)
    return path


def boot_checksum(region, bps):
    s = 0
    for i, b in enumerate(region[:11 * bps]):
        if i in (106, 107, 112):
            continue
        s = (((s << 31) | (s >> 1)) + b) & 0xFFFFFFFF
    return s


def resigned(path):
    """Writes the checksum sector of the main region again after a patch."""
    with open(path, "r+b") as f:
        region = f.read(12 * 512)
        f.seek(11 * 512)
        f.write(struct.pack("<I", boot_checksum(region, 512)) * 128)


def summary(result):
    """The report's "Label:   value" lines, by label."""
    fields = {}
    for line in result.lines:
        m = re.match(r"^([A-Z][A-Za-z -]+):\s+(.*)$", line)
        if m:
            fields.setdefault(m.group(1), m.group(2))
    return fields


def utf8(text):
    """A peer's or our text, read as latin-1, as the UTF-8 it is."""
    return text.encode("latin-1").decode("utf-8")


_filled = None


def filled():
    """A 64 MiB card with a tree written through exfat-fuse, one file
    deleted after its neighbours were written; None where FUSE or loop
    devices can't be had here."""
    global _filled
    if _filled is not None:
        return _filled or None
    _filled = False
    if os.geteuid() != 0 or not shutil.which("mount.exfat-fuse") or not shutil.which("losetup"):
        return None
    path = mkfs("filled.img")
    mnt = os.path.join(WORK, "mnt")
    os.makedirs(mnt, exist_ok=True)
    dev = subprocess.run(["losetup", "-f", "--show", path], capture_output=True, text=True)
    if dev.returncode != 0:
        return None
    dev = dev.stdout.strip()
    try:
        if subprocess.run(["mount.exfat-fuse", dev, mnt], capture_output=True).returncode != 0:
            return None
        try:
            os.makedirs(os.path.join(mnt, "DCIM", "100CANON"))
            for i in range(1, 4):
                with open(os.path.join(mnt, "DCIM", "100CANON", "IMG_%04d.JPG" % i), "wb") as f:
                    f.write(bytes((i * j) & 0xFF for j in range(i * 70000)))
            with open(os.path.join(mnt, "A name of forty-one characters, ünïcode.txt"), "wb") as f:
                f.write(b"hello\n")
            with open(os.path.join(mnt, "gone.txt"), "wb") as f:
                f.write(b"x" * 5000)
            os.utime(os.path.join(mnt, "DCIM"), (1600000000, 1600000000))
            os.sync()
            os.remove(os.path.join(mnt, "gone.txt"))
        finally:
            subprocess.run(["umount", mnt], check=True)
    finally:
        subprocess.run(["losetup", "-d", dev], check=True)
    _filled = path
    return path


class BootRegion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.card = mkfs("card.img")
        cls.big = mkfs("big.img", size=1 << 30, options=("-c", "128K"))

    def test_heading_summary_and_census_against_dump_exfat(self):
        for path in (self.card, self.big):
            with self.subTest(path=os.path.basename(path)):
                r = h.run_image(path, "-L")
                self.assertEqual(r.rc, 0, r.err)
                self.assertIn("=== exFAT Boot Sector ===", r.lines)
                self.assertIn("=== System Entries ===", r.lines)
                f = summary(r)
                dump = h.sh(h.tool("dump.exfat"), path)
                peer = dict(re.findall(r"^([A-Za-z ()]+?):\s+(\S+)", dump, re.M))
                self.assertEqual(f["File system"], "exFAT")
                self.assertEqual(f["Volume length"], peer["Volume Length(sectors)"])
                self.assertEqual(f["FAT offset"], peer["FAT Offset(sector offset)"])
                self.assertEqual(f["FAT length"], peer["FAT Length(sectors)"])
                self.assertEqual(f["Cluster heap offset"], peer["Cluster Heap Offset (sector offset)"])
                self.assertEqual(f["Cluster count"], peer["Cluster Count"])
                self.assertEqual(f["Root cluster"], peer["Root Cluster (cluster offset)"])
                self.assertEqual(int(f["Volume serial"], 16), int(peer["Volume Serial"], 16))
                self.assertEqual(f["Volume label"], "CARD")
                self.assertEqual(f["Boot checksum"].split()[1], "(matches)")
                self.assertEqual(f["Backup boot region"], "same as the main one")
                self.assertEqual(f["Extended signatures"], "8 of 8")
                self.assertEqual((f["Volume dirty"], f["Media failure"]), ("no", "no"))
                self.assertEqual(f["Free"], peer["Free Clusters"])
                self.assertEqual(int(f["Free"]) + int(f["Used"]) + int(f["Bad"]),
                                 int(f["Cluster count"]))
                self.assertTrue(f["Allocation bitmap"].startswith(
                    "cluster %s, %s bytes" % (peer["Bitmap start cluster"], peer["Bitmap size"])))
                self.assertTrue(f["Up-case table"].startswith(
                    "cluster %s, %s bytes" % (peer["Upcase table start cluster"],
                                              peer["Upcase table size"])))

    def test_damaged_region_is_shown(self):
        # The dirty and media-failure flags, which the checksum leaves out;
        # a changed serial, which it covers; the backup region's checksum.
        cases = [
            ({106: b"\x06\x00"}, False, {"Volume dirty": "yes", "Media failure": "yes",
                                         "Boot checksum": "(matches)"}),
            ({100: b"\x01\x02\x03\x04"}, False, {"Boot checksum": "(computed",
                                                 "Backup boot region": "differs from the main one"}),
            ({100: b"\x01\x02\x03\x04"}, True, {"Boot checksum": "(matches)",
                                                "Backup boot region": "differs from the main one"}),
            ({1 * 512 + 510: b"\x00\x00"}, True, {"Extended signatures": "7 of 8"}),
        ]
        for i, (changes, resign, want) in enumerate(cases):
            with self.subTest(case=i):
                path = patched(self.card, "damaged%d.img" % i, changes)
                if resign:
                    resigned(path)
                r = h.run_image(path, "-L")
                self.assertEqual(r.rc, 0, r.err)
                f = summary(r)
                for label, text in want.items():
                    self.assertIn(text, f[label], label)

    def test_plain_report_keeps_fat32_only_with_the_hint_naming_the_command(self):
        for args, hint in ((["card.img"], "fatscope -l card.img"),):
            r = h.run([*args], cwd=WORK)
            self.assertEqual(r.rc, 2)
            self.assertIn("Exception: Invalid System ID = ", r.lines)
            self.assertNotIn("=== exFAT Boot Sector ===", r.lines)
            self.assertIn("this is an exFAT volume, which the report without options does not "
                          "read; every option reads it, as in: " + hint, r.err.decode())

    def test_impossible_geometry_ends_at_once_with_its_reason(self):
        cases = [
            ({108: b"\x08"}, "Invalid exFAT bytes per sector shift = 8"),
            ({109: b"\x11"}, "Invalid exFAT sectors per cluster shift = 17"),
            ({110: b"\x03"}, "Invalid exFAT number of FATs = 3"),
            ({92: b"\xff\xff\xff\x0f"}, "Invalid exFAT cluster count = 268435455"),
            ({96: b"\x00\x00\x10\x00"}, "Invalid exFAT root cluster = 1048576"),
            ({88: b"\x10\x00\x00\x00"}, "Invalid exFAT cluster heap offset = 16"),
        ]
        for i, (changes, message) in enumerate(cases):
            with self.subTest(message=message):
                path = patched(self.card, "geometry%d.img" % i, changes)
                r = h.run_image(path, "-l", timeout=10)
                self.assertEqual(r.rc, 2)
                self.assertIn("Exception: " + message, r.lines)


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = filled()
        if not cls.path:
            raise unittest.SkipTest("exfat-fuse on a loop device is not available here")

    def test_listing_against_fls(self):
        r = h.run_image(self.path, "-L", "-D", "--list-only")
        self.assertEqual(r.rc, 0, r.err)
        ours = set()
        for line in utf8(r.text).split(h.eol().decode())[:-1]:
            m = re.match(r"^.{17}  .{10}  (\*?)\\(.*)$", line)
            self.assertTrue(m, line)
            ours.add((m.group(2).replace("\\", "/"), bool(m.group(1))))
        peer = set()
        for line in utf8(h.sh(h.tool("fls"), "-r", "-p", self.path)).splitlines():
            m = re.match(r"^\S+ (\*?) ?\d+:\t(.*)$", line)
            if not m or m.group(2).startswith("$"):
                continue
            name = m.group(2).replace(" (Volume Label Entry)", "")
            peer.add((name, m.group(1) == "*"))
        self.assertEqual(ours, peer)

    def test_default_listing_by_partition_number_lists_long_names(self):
        r = h.run_image(self.path, "-L")
        self.assertTrue(any(l.endswith("\\A name of forty-one characters, ünïcode.txt")
                            for l in r.out.decode("utf-8").split(h.eol().decode())))

    def test_json_has_the_exfat_fields_and_body_matches_fls(self):
        r = h.run_image(self.path, "--json", "-D")
        self.assertEqual(r.rc, 0, r.err)
        import json
        rows = [json.loads(l) for l in r.out.decode("utf-8").splitlines() if l.strip()]
        entries = {e["path"]: e for e in rows if e.get("type") == "entry"}
        boot = [e for e in rows if e["type"] == "boot_sector"][0]
        self.assertEqual((boot["fat_type"], boot["boot_checksum"], boot["dirty"]),
                         ("exFAT", boot["boot_checksum_computed"], False))
        system = [e for e in rows if e["type"] == "system_entries"][0]
        census = [e for e in rows if e["type"] == "census"][0]
        self.assertEqual(system["volume_label"], "CARD")
        self.assertEqual(census["free"] + census["used"] + census["bad"], boot["cluster_count"])
        gone = entries["/gone.txt"]
        self.assertTrue(gone["deleted"])
        self.assertEqual((gone["size"], gone["valid_data_length"]), (5000, 5000))
        self.assertIn("no_fat_chain", gone)
        self.assertIn("write_utc_offset", gone)
        self.assertNotIn("short_name", gone)
        self.assertEqual(entries["/DCIM"]["kind"], "dir")
        body = h.run_image(self.path, "--body", "-D")
        self.assertEqual(body.rc, 0, body.err)
        peer = [l for l in utf8(h.sh(h.tool("fls"), "-r", "-m", "/", self.path)).splitlines()
                if not re.match(r"^0\|/\$", l)]
        ours = body.out.decode("utf-8").splitlines()
        fixed = lambda rows: [r.split("|")[:8] + r.split("|")[9:10] for r in rows]  # noqa: E731
        self.assertEqual(fixed(ours), fixed(peer))
        # mtime and crtime carry the 10 ms field's whole second; The Sleuth
        # Kit adds it only above 100, so an odd second exfat-fuse writes
        # (a field of exactly 100) is one second early there.
        for row, theirs in zip(ours, peer):
            for i in (8, 10):
                self.assertIn(int(row.split("|")[i]) - int(theirs.split("|")[i]), (0, 1), row)


class Geometry:
    """Where an mkfs.exfat volume keeps its regions, from its boot sector."""

    def __init__(self, path):
        with open(path, "rb") as f:
            b = f.read(512)
        self.bps = 1 << b[108]
        self.cluster = self.bps << b[109]
        self.fat = struct.unpack_from("<I", b, 80)[0] * self.bps
        self.heap = struct.unpack_from("<I", b, 88)[0] * self.bps
        self.count = struct.unpack_from("<I", b, 92)[0]
        self.root = struct.unpack_from("<I", b, 96)[0]

    def at(self, cluster):
        return self.heap + (cluster - 2) * self.cluster

    def fat_entry(self, cluster):
        return self.fat + 4 * cluster

    def root_entry(self, path, type_):
        """Offset of the first root entry of `type_` (the root's first cluster)."""
        with open(path, "rb") as f:
            f.seek(self.at(self.root))
            d = f.read(self.cluster)
        for i in range(0, len(d), 32):
            if d[i] == type_:
                return self.at(self.root) + i
        raise AssertionError("no entry of type %#x" % type_)


def set_checksum(data):
    s = 0
    for i, b in enumerate(data):
        if i in (2, 3):
            continue
        s = (((s << 15) | (s >> 1)) + b) & 0xFFFF
    return s


def find_set(path, g, name):
    """Offset and bytes of the live set of `name` in the root directory."""
    with open(path, "rb") as f:
        f.seek(g.at(g.root))
        d = f.read(g.cluster)
    units = name.encode("utf-16-le")
    for i in range(0, len(d), 32):
        if d[i] == 0x85:
            n = d[i + 1] + 1
            if units[:30] in d[i + 64:i + 96]:
                return g.at(g.root) + i, bytearray(d[i:i + 32 * n])
    raise AssertionError("no set named " + name)


def find_set_in(path, g, path_name):
    """find_set along a path of directories from the root (each of one
    cluster, as exfat-fuse writes small ones)."""
    *dirs, name = path_name.split("/")
    for d in dirs:
        _, data = find_set(path, g, d)
        g = copy.copy(g)
        g.root = struct.unpack_from("<I", data, 32 + 20)[0]
    return find_set(path, g, name)


def write_set(path, at, data):
    struct.pack_into("<H", data, 2, set_checksum(data))
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(data)


def check(path, *args, timeout=30):
    r = h.run_image(path, "--check", *args, timeout=timeout)
    # Finding lines, not the layout's padded ones ("Lost clusters:       0").
    return r, [l for l in r.lines if re.match(r"^(%s): \S" % "|".join(KINDS), l)]


KINDS = ("Boot region", "Volume size", "FAT copies", "Marks", "Chains", "Lost clusters",
         "Allocation", "Entries")


class Check(unittest.TestCase):
    """--check on sound volumes and on copies damaged one way each, beside
    fsck.exfat -n where it looks at the same thing."""

    @classmethod
    def setUpClass(cls):
        cls.card = mkfs("check.img")
        cls.g = Geometry(cls.card)

    def test_sound_volumes_are_clean_as_fsck_finds_them(self):
        paths = [self.card, mkfs("check-128k.img", 1 << 30, ("-c", "128K"))]
        if filled():
            paths.append(filled())
        for path in paths:
            with self.subTest(path=os.path.basename(path)):
                h.sh(h.tool("fsck.exfat"), "-n", path)
                r, findings = check(path)
                self.assertEqual((r.rc, findings), (0, []), r.text)
                self.assertIn("Summary: clean", r.lines)

    def test_damage_gives_exit_4_with_its_finding(self):
        g = self.g
        bitmap = g.root_entry(self.card, 0x81)
        with open(self.card, "rb") as f:
            f.seek(bitmap + 20)
            bitmap_cluster = struct.unpack("<I", f.read(4))[0]
        root_bit = g.root - 2
        with open(self.card, "rb") as f:
            f.seek(g.at(bitmap_cluster) + root_bit // 8)
            root_byte = f.read(1)[0] & ~(1 << (root_bit % 8))
        cases = [
            # name, changes, finding, whether fsck.exfat -n flags it too
            ("boot checksum", {100: b"\x01\x02\x03\x04"},
             "Boot region: main boot checksum", True),
            ("root chain loop", {g.fat_entry(g.root): struct.pack("<I", g.root)},
             "Chains: chain loops back to cluster %d" % g.root, True),
            ("root free in the bitmap",
             {g.at(bitmap_cluster) + root_bit // 8: bytes([root_byte])},
             "Allocation: 1 cluster from %d owned by files that the bitmap calls free" % g.root,
             False),
            ("dirty flag", {106: b"\x02\x00"},
             "Marks: dirty volume: the volume flags' dirty bit is set", False),
            ("used cluster no file owns", {g.at(bitmap_cluster) + 100: b"\x01"},
             "Allocation: 1 cluster from 802 marked used in the bitmap that no file owns", False),
        ]
        for i, (what, changes, finding, fsck_flags) in enumerate(cases):
            with self.subTest(what):
                path = patched(self.card, "check%d.img" % i, changes)
                r, findings = check(path)
                self.assertEqual(r.rc, 4, r.text)
                self.assertTrue(any(l.startswith(finding) for l in findings), findings)
                if fsck_flags:
                    p = subprocess.run([h.tool("fsck.exfat"), "-n", path], capture_output=True)
                    self.assertNotEqual(p.returncode, 0, p.stdout)

    def test_set_checksum_name_hash_and_valid_length(self):
        path = filled()
        if not path:
            self.skipTest("exfat-fuse on a loop device is not available here")
        g = Geometry(path)
        name = "A name of forty-one characters, ünïcode.txt"
        cases = [
            ("set checksum", lambda d: d.__setitem__(slice(64 + 2, 64 + 4), b"Z\x00"), False,
             "entry set checksum"),
            ("name hash", lambda d: d.__setitem__(slice(64 + 2, 64 + 4), b"Z\x00"), True,
             "name hash"),
            ("valid length", lambda d: struct.pack_into("<Q", d, 32 + 8, 10 ** 6), True,
             "valid data length 1000000 above the data length 6"),
        ]
        for i, (what, change, resign, finding) in enumerate(cases):
            with self.subTest(what):
                image = h.sparse_copy(path, os.path.join(WORK, "set%d.img" % i))
                at, data = find_set(image, g, name)
                change(data)
                if resign:
                    write_set(image, at, data)
                else:
                    with open(image, "r+b") as f:
                        f.seek(at)
                        f.write(data)
                r, findings = check(image)
                self.assertEqual(r.rc, 4, r.text)
                self.assertTrue(any(finding in l for l in findings), findings)
                p = subprocess.run([h.tool("fsck.exfat"), "-n", image], capture_output=True)
                self.assertNotEqual(p.returncode, 0, p.stdout)


class Hostile(unittest.TestCase):
    """Crafted exFAT images that end fast, in bounded memory, with the
    report right."""

    @classmethod
    def setUpClass(cls):
        cls.card = mkfs("hostile.img")
        cls.g = Geometry(cls.card)

    def run_all_modes(self, path):
        for args in (["-L", "-D", "-l"], ["--json", "-D"], ["--body", "-D"], ["--check"]):
            r = h.run_image(path, *args, timeout=20)
            self.assertIn(r.rc, (0, 2, 4), (args, r.err))
        return r

    def test_crafted_images_end_with_the_report_right(self):
        g = self.g
        last = g.at(g.root) + g.cluster - 32
        upcase = g.root_entry(self.card, 0x82)
        bitmap = g.root_entry(self.card, 0x81)
        file_set = bytearray(32 * 3)
        file_set[0], file_set[1] = 0x85, 17  # a count past the directory's end
        file_set[32], file_set[64] = 0xC0, 0xC1
        cases = [
            ("set count past the directory", {last: bytes(file_set[:32])}, None),
            ("looping root chain", {g.fat_entry(g.root): struct.pack("<I", g.root)},
             "chain loops back"),
            ("bitmap shorter than the heap", {bitmap + 24: struct.pack("<Q", 16)},
             "the allocation bitmap holds 16 bytes, the heap needs %d" % ((g.count + 7) // 8)),
            ("huge up-case table", {upcase + 24: struct.pack("<Q", 1 << 40)},
             "the up-case table of 1099511627776 bytes is not read"),
            ("up-case checksum", {upcase + 4: b"\x00\x00\x00\x00"}, "up-case table checksum"),
        ]
        for i, (what, changes, finding) in enumerate(cases):
            with self.subTest(what):
                path = patched(self.card, "hostile%d.img" % i, changes)
                r = self.run_all_modes(path)
                if finding:
                    self.assertEqual(r.rc, 4, r.text)
                    self.assertTrue(any(finding in l for l in r.lines), r.text)
                else:
                    self.assertIn(r.rc, (0, 4))

    def test_contiguous_file_past_the_heap(self):
        path = filled()
        if not path:
            self.skipTest("exfat-fuse on a loop device is not available here")
        g = Geometry(path)
        image = h.sparse_copy(path, os.path.join(WORK, "past-heap.img"))
        at, data = find_set(image, g, "A name of forty-one")
        struct.pack_into("<I", data, 32 + 20, g.count - 1)  # first cluster near the end
        struct.pack_into("<Q", data, 32 + 24, 10 * g.cluster)
        struct.pack_into("<Q", data, 32 + 8, 10 * g.cluster)
        write_set(image, at, data)
        r = self.run_all_modes(image)
        self.assertEqual(r.rc, 4)
        self.assertTrue(any("run past the cluster heap" in l for l in r.lines), r.text)


def disk_with(name, script, volumes, size=200 << 20):
    """A disk image partitioned by the sfdisk `script`, with the images of
    `volumes` ({first sector: path}) copied in."""
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.truncate(size)
    subprocess.run([h.tool("sfdisk"), "-q", path], input=script.encode(), check=True,
                   capture_output=True)
    with open(path, "r+b") as disk:
        for sector, volume in volumes.items():
            disk.seek(sector * 512)
            with open(volume, "rb") as v:
                disk.write(v.read())
    return path


class Partitions(unittest.TestCase):
    """--partitions names the file system beside the type byte, and -p N
    reads exFAT in a 0x07 entry and in a GPT basic data partition."""

    @classmethod
    def setUpClass(cls):
        card = mkfs("part-card.img")
        fat = os.path.join(WORK, "part-fat.img")
        with open(fat, "wb") as f:
            f.truncate(32 << 20)
        h.sh(h.tool("mkfs.fat"), "-F", "32", "-s", "1", "-n", "F32", fat)
        cls.mbr = disk_with("mbr-disk.img", "label: dos\nstart=2048, size=131072, type=7\n"
                            "start=133120, size=65536, type=c\n", {2048: card, 133120: fat})
        cls.gpt = disk_with("gpt-disk.img", "label: gpt\nstart=2048, size=131072, "
                            "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"card\"\n",
                            {2048: card}, 100 << 20)

    def test_table_names_the_file_system_and_the_exfat_label(self):
        r = h.run_image(self.mbr, "--partitions")
        self.assertEqual(r.rc, 0, r.err)
        self.assertEqual(r.lines[1:4], [
            "Number  Table   First    Last    Size  Type             File system  Label",
            "     1  MBR      2048  133119  64 MiB  NTFS/exFAT (07)  exFAT        CARD",
            "     2  MBR    133120  198655  32 MiB  FAT32 LBA (0C)   FAT32        F32"])
        r = h.run_image(self.gpt, "--partitions", "--json")
        import json
        rows = [json.loads(l) for l in r.out.decode().splitlines()]
        gpt = [row for row in rows if row.get("table") == "gpt"]
        self.assertEqual([(row["file_system"], row["label"]) for row in gpt], [("exFAT", "CARD")])

    def test_partition_number_reads_exfat_of_either_table(self):
        for path in (self.mbr, self.gpt):
            with self.subTest(path=os.path.basename(path)):
                r = h.run_image(path, "-p", "1")
                self.assertEqual(r.rc, 0, r.err)
                self.assertIn("Go to partition 1 ...", r.lines)
                self.assertIn("=== exFAT Boot Sector ===", r.lines)
                r = h.run_image(path, "-p", "1", "--check")
                self.assertEqual(r.rc, 0, r.text)
                self.assertIn("Summary: clean", r.lines)


class Cat(unittest.TestCase):
    """--cat on exFAT: a file by its chain or contiguous, a deleted one by
    its stream, zeros past the valid data length, and a file whose
    clusters run out."""

    @classmethod
    def setUpClass(cls):
        cls.path = filled()
        if not cls.path:
            raise unittest.SkipTest("exfat-fuse on a loop device is not available here")
        cls.g = Geometry(cls.path)

    def cat(self, path, name, *args):
        return h.run_image(path, "--cat", name, *args)

    def test_live_and_deleted_files(self):
        r = self.cat(self.path, "/DCIM/100CANON/IMG_0002.JPG")
        self.assertEqual((r.rc, r.out), (0, bytes((2 * j) & 0xFF for j in range(140000))))
        r = self.cat(self.path, "/gone.txt")
        self.assertEqual(r.rc, 2)
        r = self.cat(self.path, "/gone.txt", "-D")
        self.assertEqual((r.rc, r.out), (0, b"x" * 5000))
        self.assertIn("deleted, contiguous", r.err.decode())

    def test_zeros_past_the_valid_length_and_a_file_past_the_heap(self):
        # An ASCII name: a Windows build under wine takes its arguments in
        # the ANSI code page.
        name = "DCIM/100CANON/IMG_0001.JPG"
        image = h.sparse_copy(self.path, os.path.join(WORK, "cat-valid.img"))
        at, data = find_set_in(image, self.g, name)
        struct.pack_into("<Q", data, 32 + 8, 3)
        write_set(image, at, data)
        r = self.cat(image, "/" + name)
        self.assertEqual((r.rc, r.out), (0, b"\0\1\2" + bytes(70000 - 3)))
        image = h.sparse_copy(self.path, os.path.join(WORK, "cat-past.img"))
        at, data = find_set_in(image, self.g, name)
        struct.pack_into("<I", data, 32 + 20, self.g.count + 1)  # the heap's last cluster
        struct.pack_into("<Q", data, 32 + 24, 3 * self.g.cluster)
        struct.pack_into("<Q", data, 32 + 8, 3 * self.g.cluster)
        write_set(image, at, data)
        r = self.cat(image, "/" + name)
        self.assertEqual(r.rc, 2)
        self.assertEqual(len(r.out), self.g.cluster)
        self.assertIn("%d of %d bytes written" % (self.g.cluster, 3 * self.g.cluster),
                      r.err.decode())


    def test_extract_writes_the_tree_with_its_manifest(self):
        import hashlib
        out = os.path.join(os.path.dirname(self.path), "extracted")
        shutil.rmtree(out, ignore_errors=True)
        r = h.run_image(self.path, "-D", "--extract", "extracted")
        # wine here makes no host name beyond ASCII ("File not found"): the
        # Windows build leaves that one file out, and says so.
        self.assertEqual(r.rc, 4 if h.is_windows() else 0, r.err)
        want = {
            "/DCIM/100CANON/IMG_0002.JPG": ("live", bytes((2 * j) & 0xFF for j in range(140000))),
            "/gone.txt": ("deleted", b"x" * 5000),
        }
        # The Windows build's manifest separates names with "\\".
        rows = {l.split("\t")[0].replace("\\", "/"): l.split("\t")
                for l in utf8(r.text).splitlines()}
        for path, (state, data) in want.items():
            row = rows[path]
            self.assertEqual((row[2], row[4], row[5]),
                             (str(len(data)), hashlib.sha256(data).hexdigest(), state))
            with open(os.path.join(out, state, *path.split("/")[1:]), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertIn("deleted files: 1 contiguous", r.err.decode())


if __name__ == "__main__":
    unittest.main()
