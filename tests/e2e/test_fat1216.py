"""FAT12 and FAT16 volumes made by mkfs.fat (a floppy, FAT16 of 2, 32 and 64
KiB clusters, an EFI system partition with mkfs.fat's defaults) and filled
by mcopy, read in every mode beyond the plain report and compared with the
peers: the listing with mdir -/ -a, -L -D with fls -r -p, the census and
--check with fsck.fat -n -v; damaged copies of them with fsck.fat -n; disks
with FAT12, FAT16 and FAT32 partitions and a GPT disk with a FAT16 EFI
partition under -p N and --partitions. The plain report of each volume is
still the FAT32-only one.
"""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness as h
from test_listing_options_real import fls_lines, ours
from test_machine_readable import fls_body
from test_listing_real import MTOOLS_ENV, expected_lines, make_tree, mdir_tree

VERSION = 1  # bump when the trees or the volumes change
WORK = h.work_dir("fat1216")

# name: (image bytes, mkfs.fat options, whether fls runs on it)
VOLUMES = {
    "floppy": (1440 << 10, ["-F", "12"], True),
    "fat16-2k": (32 << 20, ["-F", "16", "-s", "4"], True),
    "esp": (256 << 20, [], True),
    # A 2 GiB card's size less what its partition table and slack take.
    "fat16-32k": ((2 << 30) - (64 << 20), ["-F", "16", "-s", "64"], False),
    "fat16-64k": (3 << 30, ["-F", "16", "-s", "128"], False),
}


def mtools(*args):
    subprocess.run([h.tool(args[0])] + list(args[1:]), env=MTOOLS_ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(path, size, mtime=1000000000):
    with open(path, "wb") as f:
        f.write(bytes((i * 7) & 0xFF for i in range(size)))
    os.utime(path, (mtime, mtime))


def fill_floppy(target):
    """Small files in one-cluster steps, some deleted, then files that fill
    the holes: FAT12 chains that cross odd and even entries both ways."""
    host = tempfile.mkdtemp(prefix="fatscope-floppy-")
    try:
        for i in range(24):
            write(os.path.join(host, "SMALL%02d.BIN" % i), 300 + i, 1000000000 + 86400 * i)
        os.makedirs(os.path.join(host, "Sub Directory", "deeper"))
        write(os.path.join(host, "Sub Directory", "A long name inside.txt"), 2000)
        write(os.path.join(host, "Sub Directory", "deeper", "BOTTOM.TXT"), 1152)
        mtools("mcopy", "-s", "-m", "-i", target,
               *[os.path.join(host, n) for n in sorted(os.listdir(host))], "::")
        for i in (1, 2, 4, 7, 8, 11, 13, 14, 17, 20):
            mtools("mdel", "-i", target, "::/SMALL%02d.BIN" % i)
        write(os.path.join(host, "fragmented file.dat"), 9 * 512 + 100)
        write(os.path.join(host, "FRAG2.DAT"), 3 * 512)
        mtools("mcopy", "-m", "-i", target, os.path.join(host, "fragmented file.dat"),
               os.path.join(host, "FRAG2.DAT"), "::")
    finally:
        shutil.rmtree(host)


def fill_tree(target):
    host = tempfile.mkdtemp(prefix="fatscope-tree16-")
    try:
        make_tree(host)
        mtools("mcopy", "-s", "-m", "-i", target,
               *[os.path.join(host, n) for n in sorted(os.listdir(host))], "::")
    finally:
        shutil.rmtree(host)
    mtools("mdel", "-i", target, "::/many/Long entry name number 007.text")
    mtools("mdeltree", "-i", target, "::/gone")


def volume(name):
    """The cached image of VOLUMES[name], sparse, made on first use."""
    path = os.path.join(WORK, "%s-v%d.img" % (name, VERSION))
    if not os.path.exists(path):
        size, options, _ = VOLUMES[name]
        partial = path + ".partial"
        with open(partial, "wb") as f:
            f.truncate(size)
        h.sh(h.tool("mkfs.fat"), *options, "-i", "1216ABCD", "-n", name.upper()[:11], partial)
        (fill_floppy if name == "floppy" else fill_tree)(partial)
        os.replace(partial, path)
    return path


class Image:
    """A FAT12/16 volume's layout and FAT entries, for damage done by hand."""

    def __init__(self, path, offset=0):
        self.path, self.offset = path, offset
        with open(path, "rb") as f:
            f.seek(offset)
            b = f.read(512)
        self.bps, self.spc = struct.unpack_from("<HB", b, 11)
        self.res, self.nfats, self.root_entries = struct.unpack_from("<HBH", b, 14)
        self.spf = struct.unpack_from("<H", b, 22)[0]
        self.root = self.res + self.nfats * self.spf
        self.fat12 = b[54:59] == b"FAT12"

    def fat_at(self, copy):
        return self.offset + (self.res + copy * self.spf) * self.bps

    def get(self, n, copy=0):
        with open(self.path, "rb") as f:
            if self.fat12:
                f.seek(self.fat_at(copy) + n * 3 // 2)
                pair = struct.unpack("<H", f.read(2))[0]
                return pair >> 4 if n & 1 else pair & 0xFFF
            f.seek(self.fat_at(copy) + n * 2)
            return struct.unpack("<H", f.read(2))[0]

    def set(self, n, value, copies=None):
        with open(self.path, "r+b") as f:
            for copy in copies if copies is not None else range(self.nfats):
                if self.fat12:
                    f.seek(self.fat_at(copy) + n * 3 // 2)
                    pair = struct.unpack("<H", f.read(2))[0]
                    pair = (pair & 0x000F) | value << 4 if n & 1 else (pair & 0xF000) | value
                    f.seek(self.fat_at(copy) + n * 3 // 2)
                    f.write(struct.pack("<H", pair))
                else:
                    f.seek(self.fat_at(copy) + n * 2)
                    f.write(struct.pack("<H", value))

    def entry(self, short):
        """Byte offset of the root entry whose 11 name bytes are `short`."""
        with open(self.path, "rb") as f:
            f.seek(self.offset + self.root * self.bps)
            region = f.read(self.root_entries * 32)
        for i in range(0, len(region), 32):
            if region[i:i + 11] == short:
                return self.offset + self.root * self.bps + i
        raise KeyError(short)

    def chain(self, short):
        with open(self.path, "rb") as f:
            f.seek(self.entry(short) + 26)
            c = struct.unpack("<H", f.read(2))[0]
        out = []
        end = 0xFF8 if self.fat12 else 0xFFF8
        while 2 <= c < end and len(out) < 100000:
            out.append(c)
            c = self.get(c)
        return out


def listing(r):
    """The listing lines of a --codepage run: the label line, then the rest."""
    assert r.rc == h.OK_RC, r.err
    body, after = h.split_report(r, closing=False)
    assert after == [], after
    return body


def fsck_counts(path):
    out = h.sh(h.tool("fsck.fat"), "-n", "-v", path, codes=(0, 1))
    in_use, total = map(int, re.search(r"files, (\d+)/(\d+) clusters", out).groups())
    return in_use, total


def fsck_rc(path):
    return subprocess.run([h.tool("fsck.fat"), "-n", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


class Volumes(unittest.TestCase):
    def test_listing_matches_mdir(self):
        for name in VOLUMES:
            with self.subTest(volume=name):
                path = volume(name)
                r = h.run_image(path, "--codepage", "850", timeout=120)
                lines = [t.encode("latin-1").decode("utf-8") for t in listing(r)]
                label, dirs = mdir_tree(path)
                self.assertEqual(label, name.upper()[:11])
                self.assertTrue(lines[0].endswith("<VOL>  \\" + label), lines[0])
                self.assertEqual(lines[1:], expected_lines(dirs))

    def test_long_names_and_deleted_entries_match_fls(self):
        for name, (_, _, with_fls) in VOLUMES.items():
            if not with_fls:
                continue
            with self.subTest(volume=name):
                path = volume(name)
                theirs = fls_lines(path)
                if theirs is None:
                    self.skipTest("fls can't read the volume")
                mine = ours(path, "-L", "-D")
                self.assertEqual(len(mine), len(theirs))
                for m, f in zip(mine, theirs):
                    if "^" in f[1]:  # fls's mark for a short name outside ASCII
                        self.assertEqual(len(m[1]), len(f[1]), (m, f))
                        continue
                    if f[2].startswith("0000-"):  # fls shows no stamp past 2080 or so
                        m, f = m[:2] + m[3:], f[:2] + f[3:]
                    self.assertEqual(m, f)
                self.assertTrue(any(deleted for deleted, *_ in mine))

    def test_body_file_matches_fls(self):
        # Entry numbers count 32-byte slots from the root region's first
        # sector, as fls numbers them on FAT12 and FAT16.
        for name in ("floppy", "fat16-2k"):
            with self.subTest(volume=name):
                path = volume(name)
                theirs = fls_body(path)
                if theirs is None:
                    self.skipTest("fls can't read the volume")
                r = h.run_image(path, "--body", "-L", "-D")
                self.assertEqual(r.rc, h.OK_RC, r.err)
                mine = r.out.decode("utf-8").split(h.eol().decode())[:-1]
                self.assertEqual(len(mine), len(theirs))
                for m, f in zip(mine, theirs):
                    m, f = m.split("|"), f.split("|")
                    if "^" in f[1]:
                        m[1] = f[1]
                    if f[8] == "0":  # fls writes no stamp past 2080 or so
                        m[7:11] = f[7:11]
                    self.assertEqual(m, f)

    def test_summary_census_and_check_agree_with_fsck(self):
        for name in VOLUMES:
            with self.subTest(volume=name):
                path = volume(name)
                v = Image(path)
                if name == "fat16-32k":
                    self.assertEqual(v.spc * v.bps, 32 << 10)
                in_use, data_clusters = fsck_counts(path)
                self.assertEqual(fsck_rc(path), 0)
                r = h.run_image(path, "-L", timeout=120)
                self.assertEqual(r.rc, h.OK_RC, r.err)
                lines = r.lines
                kind = "FAT12" if name == "floppy" else "FAT16"
                self.assertIn("Root entries:        %d" % v.root_entries, lines)
                self.assertIn("FAT type:            " + kind, lines)
                self.assertNotIn("Root cluster:", "\n".join(lines))
                self.assertIn("Volume label:        " + name.upper()[:11], lines)
                self.assertIn("Volume serial:       1216ABCD", lines)
                entries = (v.spf * v.bps * 2 // 3) if kind == "FAT12" else v.spf * v.bps // 2
                self.assertIn("Cluster count:       %d" % entries, lines)
                at = lines.index(h.CENSUS_HEADING)
                used = in_use + 2  # entries 0 and 1 hold marks
                self.assertEqual(lines[at:at + 5], h.census(entries - used, used))
                r = h.run_image(path, "--check", timeout=120)
                self.assertEqual(r.rc, h.OK_RC, r.text)
                self.assertIn("Data clusters:       %d" % data_clusters, r.lines)
                self.assertIn("Used clusters:       %d" % in_use, r.lines)
                self.assertIn("Summary: clean", r.lines)
                r = h.run_image(path, "--json")
                boot = [t for t in r.lines if t.startswith('{"type":"boot_sector"')]
                self.assertIn('"fat_type":"%s"' % kind, boot[0])
                self.assertIn('"root_entry_count":%d' % v.root_entries, boot[0])

    def test_fat12_chains_cross_odd_and_even_entries(self):
        path = volume("floppy")
        chain = Image(path).chain(b"FRAGME~1DAT")
        self.assertEqual(len(chain), 10)
        # Links that jump over other files' clusters, from and to entries of
        # each parity (a 12-bit entry's nibbles lie apart for each).
        jumps = {(a & 1, b & 1) for a, b in zip(chain, chain[1:]) if b != a + 1}
        self.assertEqual(jumps, {(0, 0), (0, 1), (1, 0), (1, 1)}, chain)
        # Its size and chain agree, and -l names its first cluster.
        r = h.run_image(path, "-l", "-L")
        line = [t for t in r.lines if t.endswith("fragmented file.dat")][0]
        self.assertEqual(line.split(" ")[2:5], [str(9 * 512 + 100), "-----A", str(chain[0])])

    def test_the_plain_report_stays_fat32_only(self):
        for name in ("floppy", "esp"):
            with self.subTest(volume=name):
                path = volume(name)
                r = h.run_image(path)
                self.assertEqual(r.rc, h.ERROR_RC)
                self.assertTrue(any(t.startswith("Exception: Invalid System ID = ")
                                    for t in r.lines))
                kind = "FAT12" if name == "floppy" else "FAT16"
                self.assertIn("fatscope: hint: this is a %s volume, which the report without "
                              "options does not read; every option reads it, as in: fatscope -l "
                              "%s" % (kind, os.path.basename(path)), r.err_lines)


def damaged(name, case):
    src = volume(name)
    path = os.path.join(WORK, "%s-%s.img" % (name, case))
    shutil.copyfile(src, path)
    return path, Image(path)


class DamagedVolumes(unittest.TestCase):
    """Each damage confirmed by fsck.fat -n (exit 1), and --check exit 4."""

    def cases(self, name):
        def copies(v):
            v.set(3, v.get(3) ^ 0x0F0, copies=[1])
            return "FAT copies: 1 entry differs between FAT 1 and FAT 2, first at 3"

        def lost(v):
            free = next(c for c in range(2, 4000) if v.get(c) == 0)
            v.set(free, 0xFFF if v.fat12 else 0xFFFF)
            return "Lost clusters: lost chain from cluster %d: 1 cluster (%d bytes)" % (
                free, v.bps * v.spc)

        def size(v, short):
            n = len(v.chain(short))
            with open(v.path, "r+b") as f:
                f.seek(v.entry(short) + 28)
                f.write(struct.pack("<I", (n + 3) * v.bps * v.spc))
            base, ext = short[:8].decode().strip(), short[8:].decode().strip()
            return "Chains: /%s: file of %d bytes with %d cluster%s (%d needed)" % (
                base + ("." + ext if ext else ""), (n + 3) * v.bps * v.spc, n,
                "" if n == 1 else "s", n + 3)

        def cross(v, a, b):
            ca, cb = v.chain(a), v.chain(b)
            v.set(ca[-1], cb[-1])
            return "cross-linked at cluster %d" % cb[-1]

        def dirty(v):
            v.set(1, v.get(1) & 0x7FFF)
            return "Marks: dirty volume: FAT entry 1's clean-shutdown bit is clear"

        out = [("copies", copies), ("lost", lost)]
        if name == "floppy":
            out += [("size", lambda v: size(v, b"FRAG2   DAT")),
                    ("cross", lambda v: cross(v, b"SMALL00 BIN", b"FRAG2   DAT"))]
        else:
            out += [("size", lambda v: size(v, b"MAKEFILE   ")),
                    ("cross", lambda v: cross(v, b"MAKEFILE   ", b"README  TXT")),
                    ("dirty", dirty)]
        return out

    def test_damage_found_as_fsck_finds_it(self):
        for name in ("floppy", "fat16-2k"):
            for case, damage in self.cases(name):
                with self.subTest(volume=name, case=case):
                    path, v = damaged(name, case)
                    try:
                        expected = damage(v)
                        self.assertEqual(fsck_rc(path), 1)
                        r = h.run_image(path, "--check", timeout=120)
                        self.assertEqual(r.rc, 4, r.text)
                        self.assertTrue(any(expected in t for t in r.lines),
                                        (expected, r.lines[-12:]))
                    finally:
                        os.remove(path)


def disk(name, size, table, volumes):
    """A cached sparse disk image: an sfdisk `table`, then per (first sector,
    KiB, mkfs.fat options, label, directories) a volume holding those
    directories."""
    path = os.path.join(WORK, "%s-v%d.img" % (name, VERSION))
    if not os.path.exists(path):
        partial = path + ".partial"
        with open(partial, "wb") as f:
            f.truncate(size)
        h.sh(h.tool("sfdisk"), "-q", partial, input=table)
        for start, kb, options, label, dirs in volumes:
            h.sh(h.tool("mkfs.fat"), *options, "-n", label, "--offset", str(start), partial,
                 str(kb))
            mtools("mmd", "-i", "%s@@%d" % (partial, start * 512), *dirs)
        os.replace(partial, path)
    return path


class Disks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mbr = disk("three-widths", 120 << 20, b"label: dos\n"
                       b"start=2048, size=4096, type=1\nstart=8192, size=65536, type=6\n"
                       b"start=81920, size=163840, type=c\n",
                       [(2048, 2048, ["-F", "12"], "TWELVE", ["::/in twelve"]),
                        (8192, 32768, ["-F", "16"], "SIXTEEN", ["::/in sixteen"]),
                        (81920, 81920, ["-F", "32", "-s", "1"], "THIRTYTWO", ["::/in thirtytwo"])])
        cls.gpt = disk("gpt-esp", 80 << 20, b"label: gpt\nstart=2048, size=131072, "
                       b"type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system\"\n",
                       [(2048, 65536, ["-F", "16"], "ESP", ["::/EFI", "::/EFI/BOOT"])])

    def test_partitions_list_names_types_and_labels(self):
        r = h.run_image(self.mbr, "--partitions")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        text = "\n".join(r.lines)
        for kind, label in [("FAT12 (01)", "TWELVE"), ("FAT16 (06)", "SIXTEEN"),
                            ("FAT32 LBA (0C)", "THIRTYTWO")]:
            self.assertRegex(text, re.escape(kind) + r".*" + label)
        r = h.run_image(self.gpt, "--partitions")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertRegex("\n".join(r.lines), r"EFI System.*ESP")

    def test_each_width_read_by_number(self):
        for number, start in [(1, 2048), (2, 8192), (3, 81920)]:
            with self.subTest(partition=number):
                r = h.run_image(self.mbr, "-p", str(number))
                self.assertEqual(r.rc, h.OK_RC, r.err)
                body, _ = h.split_report(r, closing=False)
                _, dirs = mdir_tree("%s@@%d" % (self.mbr, start * 512))
                self.assertEqual(body[1:], expected_lines(dirs))
                r = h.run_image(self.mbr, "-p", str(number), "-L", "--check")
                self.assertEqual(r.rc, h.OK_RC, r.text)
        r = h.run_image(self.gpt, "-p", "1", "-L")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn("FAT type:            FAT16", r.lines)
        self.assertTrue(any(t.endswith("\\EFI\\BOOT") for t in r.lines), r.lines[-6:])
        # The plain -MBR report keeps its type test.
        r = h.run_image(self.mbr, "-MBR")
        self.assertIn("Exception: Invalid Partition Type = 0x01", r.lines)


if __name__ == "__main__":
    unittest.main()
