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
EMPTY = PREFIX + "the source is empty (0 bytes): a card reader without a card, or a truncated image"
DROP_MBR = (PREFIX + "sector 0 holds a FAT32 boot sector, not a master boot record; for a volume "
            "leave out -MBR")
# The first logical number as the tool's table of partitions has it.
FIRST_LOGICAL = 5
EXTENDED = (PREFIX + "this is an extended partition, whose sector 0 is an extended boot record; "
            "inspect the whole disk, with --partition %d and up for its logical partitions"
            % FIRST_LOGICAL)


def other_kind(kind):
    return PREFIX + "this is %s volume; fatscope reads FAT12, FAT16, FAT32 and exFAT only" % kind


def old_fat(kind, command):
    """FAT12, FAT16 and exFAT under the plain report: the run that reads them."""
    return (PREFIX + "this is %s %s volume, which the report without options does not read; "
            "every option reads it, as in: fatscope -l %s"
            % ("an" if kind == "exFAT" else "a", kind, command))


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
    # Cut after the root directory: every sector the report reads is left.
    truncated.save(path("cut-after-root.img"), truncate=truncated.cluster_offset(3))
    cut_disk = fatimg.Disk()
    cut_disk.partition(0, h.small_volume(), lba=2048)
    cut_disk.save(path("cut-disk.img"), truncate=2048 * 512 + truncated.cluster_offset(3))
    save("empty.img", b"", size=0)
    save("short.img", b"\0", size=511)
    # A FAT32 volume whose boot code's bytes make up an entry 0 beyond its
    # end (with a flag that no partition table has).
    past_end = h.small_volume()
    past_end.set_boot(446, struct.pack("<B3sB3sII", 0x12, b"\0\0\0", 0x0C, b"\0\0\0", 1 << 20,
                                       4096))
    past_end.save(path("fat32-entry-past-end.img"))
    h.sh(mkfs, "-F", "32", "-s", "1", "-i", "32323232", sparse("mkfs32.img", 34 << 20))
    # The device Linux makes for an extended partition: two sectors, an
    # extended boot record first (its logical partition lies beyond), for
    # a middle record and for the last one.
    save("ebr-node.img", fatimg.ebr([(0x0C, 2048, 4096), (0x05, 8192, 8192)]), size=1024)
    save("ebr-last-node.img", fatimg.ebr([(0x83, 2048, 4096)]), size=1024)
    # Near misses: the same record at the start of a whole disk (its
    # partition inside), two sectors of a disk whose master boot record has
    # a disk identifier, a second entry that is not a link, boot code.
    save("ebr-disk.img", fatimg.ebr([(0x0C, 2048, 4096)]), size=4 << 20)
    with_id = bytearray(fatimg.ebr([(0x0C, 2048, 4096), (0x05, 8192, 8192)]))
    with_id[440:444] = b"\x78\x56\x34\x12"
    save("mbr-cut.img", bytes(with_id), size=1024)
    save("two-primaries-cut.img", fatimg.ebr([(0x0C, 2048, 4096), (0x0C, 8192, 8192)]), size=1024)
    coded = bytearray(fatimg.ebr([(0x0C, 2048, 4096)]))
    coded[0:3] = b"\xFA\x33\xC0"
    save("ebr-with-code.img", bytes(coded), size=1024)
    # A FAT32 boot sector's name over a partition table; no jump.
    table = fatimg.Disk()
    table.entry(0, flag=0x80, type=0x0C, lba=2048, count=4096)
    table.patch(82, b"FAT32   ")
    table.save(path("fat32-name-over-table.img"), truncate=1 << 20)
    unjumped = h.small_volume()
    unjumped.set_boot(0, b"\0\0\0")
    unjumped.save(path("fat32-no-jump.img"))


class Hints(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        make_fixtures()

    def hints(self, *args):
        r = h.run(list(args), cwd=WORK)
        self.assertNotIn(b"hint", r.out)
        tail = h.closing_bytes() if h.ending(args) == h.CLOSING else h.eol()
        self.assertTrue(r.out.endswith(tail), r.out[-200:])
        return [line for line in r.err_lines if line.startswith(PREFIX)], r

    def test_each_hint_where_it_holds(self):
        for args, hint in [(["dos.img"], PARTITION_TABLE),
                           (["fat12.img"], old_fat("FAT12", "fat12.img")),
                           (["fat16.img"], old_fat("FAT16", "fat16.img")),
                           (["fat16-disk.img", "-MBR"], old_fat("FAT16", "-p 1 fat16-disk.img")),
                           (["fat16-disk.img"], PARTITION_TABLE),
                           (["exfat.img"], old_fat("exFAT", "exfat.img")),
                           (["ntfs.img"], other_kind("an NTFS")),
                           (["gpt.img"], GPT),
                           (["gpt.img", "-MBR"], GPT),
                           (["ext4.img"], other_kind("an ext2/ext3/ext4")),
                           (["empty.img"], EMPTY),
                           (["empty.img", "-MBR"], EMPTY),
                           (["-p", "1", "empty.img"], EMPTY),
                           (["fat32-entry-past-end.img", "-MBR"], DROP_MBR),
                           (["truncated.img", "-MBR"], DROP_MBR),
                           (["ebr-node.img"], EXTENDED),
                           (["ebr-node.img", "-MBR"], EXTENDED),
                           (["ebr-node.img", "-p", "4"], EXTENDED),
                           (["ebr-last-node.img", "-MBR"], EXTENDED),
                           # Not an extended partition's device: the table
                           # hint, which names -MBR, as before.
                           (["ebr-disk.img"], PARTITION_TABLE),
                           (["mbr-cut.img"], PARTITION_TABLE),
                           (["two-primaries-cut.img"], PARTITION_TABLE),
                           (["ebr-with-code.img"], PARTITION_TABLE)]:
            with self.subTest(args):
                hints, r = self.hints(*args)
                self.assertEqual(hints, [hint])
                self.assertEqual(r.rc, h.ERROR_RC)
                # The failure first, then the hint.
                self.assertTrue(r.err_lines[0].startswith("fatscope: "), r.err)
                self.assertFalse(r.err_lines[0].startswith(PREFIX), r.err)

    def test_a_hint_after_a_whole_report(self):
        # -MBR on volumes (an empty table, and mkfs.fat's boot code) whose
        # entry 0 reads as the volume itself: the report of "partition 0"
        # as ever, then the hint.
        for image in ("fat32.img", "mkfs32.img"):
            with self.subTest(image):
                hints, r = self.hints(image, "-MBR")
                self.assertEqual((hints, r.rc), ([DROP_MBR], h.OK_RC))
                self.assertEqual(r.err_lines, [DROP_MBR, ""])
                self.assertTrue(r.out.startswith(b"=== Master Boot Record ==="))
                self.assertIn(b"Go to partition 0 ...", r.out)

    def test_a_volume_cut_short(self):
        # Whether the report ends in a read error or is whole from the
        # sectors that are left, the hint tells what its exit status can't.
        held = h.small_volume().cluster_offset(3)
        for args, left, rc in [(["truncated.img"], h.small_volume().cluster_offset(2), h.ERROR_RC),
                               (["cut-after-root.img"], held, h.OK_RC),
                               (["cut-disk.img", "-MBR"], held, h.OK_RC),
                               (["cut-disk.img", "-p", "1"], held, h.OK_RC),
                               (["cut-after-root.img", "-l"], held, h.OK_RC)]:
            with self.subTest(args):
                hints, r = self.hints(*args)
                self.assertEqual(r.rc, rc)
                self.assertEqual(hints, [
                    PREFIX + "the volume's 2097152 bytes extend past the end of the source, which "
                    "holds %d of them: a truncated image? --check tells what is missing" % left])
        # --check says it as a finding (exit 4), and the hint as well.
        r = h.run(["--check", "cut-after-root.img"], cwd=WORK)
        self.assertEqual(r.rc, 4)
        self.assertIn(b"extend past the end of the source", r.out)

    def test_no_hint_where_it_does_not_hold(self):
        for args in (["dos.img", "-MBR"], ["fat32.img"], ["exfat-unsigned.img"],
                     ["fat16-no-fat.img"], ["bad-flag.img"], ["at-zero.img"],
                     ["ext-magic-only.img"], ["short.img"],
                     ["short.img", "-MBR"], ["mkfs32.img"],
                     ["fat32-no-jump.img", "-MBR"], ["fat32-name-over-table.img", "-MBR"]):
            with self.subTest(args):
                hints, _ = self.hints(*args)
                self.assertEqual(hints, [])


if __name__ == "__main__":
    unittest.main()
