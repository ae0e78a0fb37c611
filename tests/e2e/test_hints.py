"""Hints for the common mistakes: after the report, on standard error, one
line each, and only when true. Standard output stays the report."""
import os
import struct
import unittest

import harness as h
from harness import fatimg

WORK = h.work_dir("hints")
PREFIX = "fatscope: hint: "
PARTITION_TABLE = PREFIX + "sector 0 holds a partition table; for a whole disk add -MBR"
GPT = PREFIX + "this disk has a GUID partition table; --partition N lists its entries and inspects entry N"


def other_kind(kind):
    return PREFIX + "this is %s volume; fatscope reads FAT32 only" % kind


def path(name):
    return os.path.join(WORK, name)


def sparse(name, size):
    with open(path(name), "wb") as f:
        f.truncate(size)
    return path(name)


def sector(fields, signature=True):
    """One 512-byte sector holding `fields` ({offset: bytes})."""
    s = bytearray(512)
    for offset, data in fields.items():
        s[offset:offset + len(data)] = data
    if signature:
        s[510:512] = b"\x55\xAA"
    return bytes(s)


def save(name, data, size=1 << 20):
    with open(path(name), "wb") as f:
        f.write(data)
        f.truncate(size)


def make_fixtures():
    mkfs, sfdisk = h.tool("mkfs.fat"), h.tool("sfdisk")
    # FAT32 inside a DOS partition table.
    disk = fatimg.Disk()
    disk.partition(0, h.small_volume(), lba=2048)
    disk.save(path("dos.img"))
    h.small_volume().save(path("fat32.img"))
    # FAT12 and FAT16 volumes, and FAT16 as partition 0 of a disk.
    h.sh(mkfs, "-F", "12", "-i", "12121212", sparse("fat12.img", 1440 << 10))
    h.sh(mkfs, "-F", "16", "-i", "16161616", sparse("fat16.img", 16 << 20))
    sparse("fat16-disk.img", 20 << 20)
    h.sh(sfdisk, path("fat16-disk.img"), input=b"label: dos\nstart=2048, type=6\n")
    h.sh(mkfs, "-F", "16", "--offset", "2048", path("fat16-disk.img"), str(16 << 10))
    # A GPT disk (its protective entry 0 has type EE).
    sparse("gpt.img", 8 << 20)
    h.sh(sfdisk, path("gpt.img"), input=b"label: gpt\nstart=2048, size=8192, "
         b"type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n")
    # exFAT and NTFS boot sectors: the file system name at byte 3.
    save("exfat.img", sector({0: b"\xEB\x76\x90", 3: b"EXFAT   "}))
    save("ntfs.img", sector({0: b"\xEB\x52\x90", 3: b"NTFS    ", 11: struct.pack("<H", 512)}))
    # ext4, whose first sector is empty.
    h.sh(h.tool("mkfs.ext4"), "-q", "-F", sparse("ext4.img", 8 << 20))
    # Near misses: each looks like one case above but isn't.
    save("exfat-unsigned.img", sector({3: b"EXFAT   "}, signature=False))
    save("fat16-no-fat.img", sector({11: struct.pack("<H", 512), 54: b"FAT16   "}))
    bad_flag = fatimg.Disk()
    bad_flag.entry(0, flag=0x12, type=0x0C, lba=2048, count=4096)
    bad_flag.save(path("bad-flag.img"), truncate=1 << 20)
    at_zero = fatimg.Disk()
    at_zero.entry(0, flag=0x80, type=0x0C, lba=0, count=4096)
    at_zero.save(path("at-zero.img"), truncate=1 << 20)
    ext_at_1024 = bytearray(2048)  # the magic without a superblock around it
    ext_at_1024[1080:1082] = b"\x53\xEF"
    save("ext-magic-only.img", bytes(ext_at_1024))
    truncated = h.small_volume()
    truncated.save(path("truncated.img"), truncate=truncated.cluster_offset(2))


class Hints(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        make_fixtures()

    def hints(self, *args):
        r = h.run(list(args), cwd=WORK)
        self.assertNotIn(b"hint", r.out)
        self.assertTrue(r.out.endswith(h.closing_bytes()), r.out[-200:])
        return [line for line in r.err_lines if line.startswith(PREFIX)], r

    def test_each_hint_where_it_holds(self):
        for args, hint in [(["dos.img"], PARTITION_TABLE),
                           (["fat12.img"], other_kind("a FAT12")),
                           (["fat16.img"], other_kind("a FAT16")),
                           (["fat16-disk.img", "-MBR"], other_kind("a FAT16")),
                           (["fat16-disk.img"], PARTITION_TABLE),
                           (["exfat.img"], other_kind("an exFAT")),
                           (["ntfs.img"], other_kind("an NTFS")),
                           (["gpt.img"], GPT),
                           (["gpt.img", "-MBR"], GPT),
                           (["ext4.img"], other_kind("an ext2/ext3/ext4"))]:
            with self.subTest(args):
                hints, r = self.hints(*args)
                self.assertEqual(hints, [hint])
                self.assertEqual(r.rc, h.ERROR_RC)
                # The failure first, then the hint.
                self.assertTrue(r.err_lines[0].startswith("fatscope: "), r.err)
                self.assertFalse(r.err_lines[0].startswith(PREFIX), r.err)

    def test_no_hint_where_it_does_not_hold(self):
        for args in (["dos.img", "-MBR"], ["fat32.img"], ["exfat-unsigned.img"],
                     ["fat16-no-fat.img"], ["bad-flag.img"], ["at-zero.img"],
                     ["ext-magic-only.img"], ["truncated.img"]):
            with self.subTest(args):
                hints, _ = self.hints(*args)
                self.assertEqual(hints, [])


if __name__ == "__main__":
    unittest.main()
