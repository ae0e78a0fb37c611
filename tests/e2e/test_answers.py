"""Answers that must not mislead: the last clusters of a full FAT12 and FAT16,
a run beyond the plain report without SOURCE, the body file's creation second
on FAT, --info of a deleted entry, the hints for entry 0 of another kind and
for -p on a bare volume, the map's letter for recoverable data, and the source
in the error report of every run but the plain one."""
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import unittest

import harness as h
from harness import fatimg

WORK = h.work_dir("answers")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
VFAT_SAMPLE = "/usr/share/forensics-samples/fs.vfat.xz"


def path(name):
    return os.path.join(WORK, name)


def sparse(name, size):
    with open(path(name), "wb") as f:
        f.truncate(size)
    return path(name)


def mtools(*args):
    subprocess.run([h.tool(args[0])] + list(args[1:]), env=MTOOLS_ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def put_file(image, name, size):
    host = os.path.join(WORK, "host-" + os.path.basename(image))
    with open(host, "wb") as f:
        f.write(bytes((i * 13) & 0xFF for i in range(size)))
    os.utime(host, (1500000000, 1500000000))
    mtools("mcopy", "-m", "-i", image, host, "::" + name)
    os.remove(host)


def run(*args, stdin=b"\n"):
    return h.run(list(args), stdin=stdin, cwd=WORK)


# FAT12 of 4,084 clusters (2-0xFF5) and FAT16 of 65,524 (2-0xFFF5), one
# 512-byte sector a cluster, unaligned so that mkfs.fat gives the count the
# size asks for: (image sectors, mkfs.fat width, last cluster).
FULL = {"full12.img": (4141, "12", 0xFF5), "full16.img": (66069, "16", 0xFFF5)}


class LastClustersOfFat1216(unittest.TestCase):
    """A file through the last clusters, whose numbers are those of the seven
    values below the bad mark: links there, as fsck.fat reads them."""

    @classmethod
    def setUpClass(cls):
        for name, (sectors, width, last) in FULL.items():
            sparse(name, sectors * 512)
            h.sh(h.tool("mkfs.fat"), "-a", "-F", width, "-s", "1", "-S", "512", "-r", "512",
                 "-R", "1", "-i", "0A0B0C0D", path(name))
            put_file(path(name), "ALL.BIN", (last - 1) * 512)

    def test_check_is_clean_where_fsck_is(self):
        for name in FULL:
            with self.subTest(name):
                fsck = subprocess.run([h.tool("fsck.fat"), "-n", path(name)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(fsck.returncode, 0, fsck.stdout)
                r = run("--check", name)
                self.assertEqual(r.rc, h.OK_RC, r.text)
                self.assertIn("Lost clusters:       0", r.lines)
                self.assertEqual(r.lines[-2], "Summary: clean")

    def test_cluster_and_map_give_the_file(self):
        for name, (_, _, last) in FULL.items():
            with self.subTest(name):
                r = run("--cluster", "%d-%d" % (last - 6, last), name)
                self.assertEqual(r.rc, h.OK_RC, r.text)
                self.assertIn("  %d-%d (7)  /ALL.BIN, its clusters %d-%d of %d"
                              % (last - 6, last, last - 7, last - 1, last - 1), r.lines)
                m = run("--map", name)
                self.assertEqual(m.rc, h.OK_RC, m.text)
                self.assertRegex(m.text, r"\nL lost +0 clusters")


class NoSourceBeyondThePlainReport(unittest.TestCase):
    """Every option but -MBR needs a SOURCE: none opens the menu, and with
    standard input at its end none exits 0."""

    def test_each_option_refuses(self):
        for args, option in [(["--check"], "--check"), (["--json"], "--json"),
                             (["--map"], "--map"), (["--map=x.svg"], "--map"),
                             (["--body"], "--body"), (["-L"], "-L"), (["-D"], "-D"),
                             (["-l"], "-l"), (["--list-only"], "--list-only"),
                             (["--codepage", "850"], "--codepage"),
                             (["--codepage=850"], "--codepage"), (["-p", "1"], "-p"),
                             (["-MBR", "--check", "--json"], "--check"),
                             (["--", "-L"], "-L")]:
            with self.subTest(args):
                r = run(*args, stdin=b"")
                if args[0] == "--":  # "-L" is the source there
                    self.assertEqual(r.rc, h.ERROR_RC)
                    continue
                self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
                self.assertEqual(r.err_lines[:2], ["fatscope: option '%s' needs a SOURCE" % option,
                                                   "Try 'fatscope --help'."])


class BodyCreationSecond(unittest.TestCase):
    """The creation stamp's fine byte (10 ms units, 0-199) holds a whole
    second from 100 on: crtime as fls gives it."""

    @classmethod
    def setUpClass(cls):
        image = sparse("tenths.img", 4 << 20)
        h.sh(h.tool("mkfs.fat"), "-F", "12", "-i", "0B0C0D0E", image)
        stamps = (0, 99, 100, 150, 199)
        for i in range(len(stamps)):
            put_file(image, "T%d.BIN" % i, 100)
        # The root region's first entries are T0-T4: their fine bytes set,
        # their creation stamps made the write stamps.
        with open(image, "r+b") as f:
            boot = f.read(512)
            bps, reserved = struct.unpack_from("<HxH", boot, 11)
            root = (reserved + boot[16] * struct.unpack_from("<H", boot, 22)[0]) * bps
            for i, tenths in enumerate(stamps):
                f.seek(root + 32 * i)
                entry = bytearray(f.read(32))
                assert entry[0:2] == b"T%d" % i, entry
                entry[13] = tenths
                entry[14:18] = entry[22:26]
                f.seek(root + 32 * i)
                f.write(entry)

    @staticmethod
    def stamps(rows):
        """{path: (mtime, crtime)} of body-file rows."""
        return {r.split("|")[1]: (r.split("|")[8], r.split("|")[10]) for r in rows if r}

    def test_crtime_holds_the_fine_bytes_second(self):
        r = run("--body", "tenths.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        ours = self.stamps(r.lines)
        # 100 units are one second: fls adds it from 101 on only.
        for i, second in enumerate((0, 0, 1, 1, 1)):
            mtime, crtime = ours["/T%d.BIN" % i]
            self.assertEqual(int(crtime) - int(mtime), second, i)

    @unittest.skipUnless(os.path.exists(VFAT_SAMPLE), "forensics-samples-vfat is not installed")
    def test_crtime_as_fls_gives_it_on_the_sample(self):
        with lzma.open(VFAT_SAMPLE) as f, open(path("vfat.img"), "wb") as g:
            shutil.copyfileobj(f, g)
        fls = subprocess.run([h.tool("fls"), "-o", "2048", "-r", "-m", "/", path("vfat.img")],
                             stdout=subprocess.PIPE, check=True)
        # fls's virtual files ($MBR, $FAT1, $OrphanFiles ...) aside.
        theirs = {name: stamps for name, stamps in
                  self.stamps(fls.stdout.decode("utf-8", "replace").splitlines()).items()
                  if not name.startswith("/$")}
        r = run("--body", "-L", "-D", "-p", "1", "vfat.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        ours = self.stamps(r.lines)
        self.assertEqual(sorted(ours), sorted(theirs))
        self.assertEqual(len(ours), 42)
        for name, (_, crtime) in ours.items():
            self.assertEqual(crtime, theirs[name][1], name)


class InfoOfADeletedEntry(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        image = sparse("deleted.img", 4 << 20)
        h.sh(h.tool("mkfs.fat"), "-F", "12", "-i", "0C0D0E0F", image)
        put_file(image, "A long name.txt", 3000)
        put_file(image, "SHORT.TXT", 100)
        mtools("mdel", "-i", image, "::A long name.txt")
        mtools("mdel", "-i", image, "::SHORT.TXT")

    def test_names_and_checksums_as_the_listing_recovers_them(self):
        r = run("--info", "A long name.txt", "-D", "deleted.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn("Short name:     ALONGN~1.TXT", r.lines)
        self.assertIn("Long name:      A long name.txt", r.lines)
        slots = [line for line in r.lines if line.startswith("Long-name slot")]
        self.assertTrue(slots)
        for line in slots:
            self.assertIn("(right)", line)
        j = run("--info", "A long name.txt", "-D", "--json", "deleted.img")
        info = json.loads(j.lines[0])
        self.assertEqual((info["short_name"], info["long_name"]), ("ALONGN~1.TXT", "A long name.txt"))
        self.assertTrue(all(s["checksum_right"] for s in info["slots"]))
        # No slots: the lost first byte is "_", as the listings show it.
        r = run("--info", "_HORT.TXT", "-D", "deleted.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn("Short name:     _HORT.TXT", r.lines)
        self.assertFalse([line for line in r.lines if line.startswith("Long name")])


PREFIX = "fatscope: hint: "


class HintsForEntryZero(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # exFAT in a Linux entry (type 0x83), as fs.exfat of the forensics
        # samples holds it.
        exfat = sparse("exfat-vol.img", 8 << 20)
        h.sh(h.tool("mkfs.exfat"), exfat)
        disk = fatimg.Disk()
        disk.entry(0, flag=0x00, type=0x83, lba=2048, count=(8 << 20) // 512)
        disk.save(path("exfat-83.img"), truncate=(2048 << 9) + (8 << 20))
        with open(exfat, "rb") as f, open(path("exfat-83.img"), "r+b") as g:
            g.seek(2048 << 9)
            shutil.copyfileobj(f, g)
        # btrfs in entry 0: its magic 64 KiB + 64 bytes into the partition.
        btrfs = fatimg.Disk()
        btrfs.entry(0, flag=0x00, type=0x83, lba=2048, count=4096)
        btrfs.save(path("btrfs.img"), truncate=(2048 + 4096) << 9)
        with open(path("btrfs.img"), "r+b") as f:
            f.seek((2048 << 9) + (64 << 10) + 64)
            f.write(b"_BHRfS_M")
        # Another kind of file system in entry 0, one with no name of ours.
        other = fatimg.Disk()
        other.entry(0, flag=0x00, type=0x8E, lba=2048, count=4096)
        other.save(path("lvm.img"), truncate=(2048 + 4096) << 9)
        h.small_volume().save(path("bare.img"))

    def hints(self, *args):
        r = run(*args)
        return [line for line in r.err_lines if line.startswith(PREFIX)], r

    def test_each_hint(self):
        for args, hint in [
                (["exfat-83.img", "-MBR"],
                 "this is an exFAT volume, which the report without options does not read; every "
                 "option reads it, as in: fatscope -l -p 1 exfat-83.img"),
                (["btrfs.img", "-MBR"],
                 "this is a btrfs volume; fatscope reads FAT12, FAT16, FAT32 and exFAT only"),
                (["lvm.img", "-MBR"],
                 "partition entry 0 is of type 0x8E and holds no FAT volume; --partitions lists "
                 "the disk's partitions"),
                (["bare.img", "-p", "1"],
                 "sector 0 holds a FAT32 boot sector, not a master boot record; for a volume "
                 "leave out -p"),
                (["bare.img", "-p", "1", "-MBR"],
                 "sector 0 holds a FAT32 boot sector, not a master boot record; for a volume "
                 "leave out -MBR and -p")]:
            with self.subTest(args):
                hints, r = self.hints(*args)
                self.assertEqual(r.rc, h.ERROR_RC)
                self.assertEqual(hints, [PREFIX + hint])
        # What the exFAT hint names works.
        r = run("-l", "-p", "1", "exfat-83.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)


class MapLetters(unittest.TestCase):

    def test_recoverable_data_has_a_letter_of_its_own(self):
        image = sparse("map-deleted.img", 4 << 20)
        h.sh(h.tool("mkfs.fat"), "-F", "12", "-i", "0D0E0F10", image)
        put_file(image, "GONE.BIN", 600 << 10)
        mtools("mdel", "-i", image, "::GONE.BIN")
        r = run("--map", "map-deleted.img")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        grid = r.text.split("=== Cluster map ===")[1]
        self.assertRegex(grid, r"\nu deleted, recoverable +\d+ clusters")
        self.assertIn("u", "".join(grid.splitlines()[2:18]))
        letters = re.findall(r"^(\S) [a-zA-Z]", grid, re.M)
        self.assertEqual(len(letters), len(set(letters)), letters)
        # Apart from the layout's reserved sectors, `r`.
        self.assertNotIn("r", letters)


class SourceInTheErrorReport(unittest.TestCase):

    def test_param_str_names_the_source_beyond_the_plain_report(self):
        for args, shown in [(["-MBR", "missing.img"], "-MBR"), (["missing.img", "-MBR"], "missing.img"),
                            (["-p", "1", "missing.img"], "missing.img"),
                            (["-l", "missing.img"], "missing.img"),
                            (["--check", "missing.img"], "missing.img")]:
            with self.subTest(args):
                r = run(*args)
                self.assertEqual(r.rc, h.ERROR_RC)
                self.assertIn("ParamStr(1): " + shown, r.lines)
        for args in (["--json", "missing.img"], ["--json", "--info", "X", "missing.img"],
                     ["--json", "--partitions", "missing.img"]):
            with self.subTest(args):
                r = run(*args)
                self.assertEqual(json.loads(r.lines[0])["argument"], "missing.img")


if __name__ == "__main__":
    unittest.main()
