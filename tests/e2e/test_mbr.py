"""The master boot record sections: disk images partitioned by sfdisk and
formatted by mkfs.fat, and crafted tables, each report compared whole."""
import json
import os
import re
import unittest

import harness as h
from harness import CLOSING, fatimg

WORK = h.work_dir("mbr")
STAMP = r"\d\d\D\d\d\D\d{4}  \d\d\D\d\d"
NO_ENTRY = (0, 0, False)


def read_at(path, offset, n=512):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(n)


class RealDisks(unittest.TestCase):
    # MiB, partition start, sfdisk type, bootable, sectors per cluster, label
    CASES = [
        (300, 2048, "c", True, 8, "REAL DISK"),
        (200, 63, "b", False, 1, "OLDSTYLE"),
    ]

    def test_sfdisk_and_mkfs(self):
        sfdisk, mkfs, minfo = h.tool("sfdisk"), h.tool("mkfs.fat"), h.tool("minfo")
        for mib, start, ptype, boot, spc, label in self.CASES:
            with self.subTest(start=start, type=ptype):
                img = os.path.join(WORK, "real-%d.img" % start)
                if os.path.exists(img):
                    os.remove(img)
                with open(img, "wb") as f:
                    f.truncate(mib << 20)
                table = "label: dos\nstart=%d, type=%s%s\n" % (start, ptype, ", bootable" if boot else "")
                h.sh(sfdisk, "-q", img, input=table.encode())
                part = json.loads(h.sh(sfdisk, "-J", img))["partitiontable"]["partitions"][0]
                size = part["size"]
                h.sh(mkfs, "-F", "32", "-s", str(spc), "-n", label, "-i", "0BADF00D",
                     "--offset", str(start), img, str(size // 2))
                info = h.sh(minfo, "-i", "%s@@%d" % (img, start * 512), "::")
                field = lambda name: int(re.search(name + r"\s*[:=]\s*(\d+)", info).group(1))
                summary = dict(oem="mkfs.fat", label=label, serial=0x0BADF00D, spc=spc,
                               reserved=field(r"reserved \(boot\) sectors"), fats=field("fats"),
                               spf=field("Big fatlen"))
                mbr = read_at(img, 0)
                expected = [
                    h.mbr_sections(mbr, [(start, size, boot), NO_ENTRY, NO_ENTRY, NO_ENTRY]),
                    h.boot_section(read_at(img, start * 512), summary, ptype=int(ptype, 16)),
                    h.census(summary["spf"] * 128 - 3, 3),
                    re.compile(STAMP + r"        0     \\" + re.escape(label[:8] + "." + label[8:]
                                                                       if len(label) > 8 else label)),
                    CLOSING]
                h.report(self, h.run_image(img, "-MBR"), expected)


class CraftedTables(unittest.TestCase):

    def run_disk(self, name, disk):
        img = disk.save(os.path.join(WORK, name + ".img"))
        return img, read_at(img, 0), h.run_image(img, "/mbr")

    def test_signatures(self):
        for sig, text in [(b"\0\0", "00"), (b"\x12\x34", "1234"), (b"\x01\x02", "102"),
                          (b"\xAA\x55", "AA55"), (b"\x55\x00", "5500")]:
            with self.subTest(text):
                d = fatimg.Disk()
                d.partition(0, h.small_volume(), lba=2048)
                d.patch(510, sig)
                img, mbr, r = self.run_disk("sig-" + text, d)
                h.report(self, r, ["=== Master Boot Record ===", h.Dump(mbr), "",
                                   h.error_report("Invalid MBR signature = " + text, "sig-%s.img" % text),
                                   CLOSING])

    def test_entry_lines(self):
        # Boot flags, two active entries, all-ones fields, an empty entry;
        # entry 0 always leads on to its volume.
        v = h.small_volume(label=b"FLAGS")
        d = fatimg.Disk()
        d.partition(0, v, lba=2048)
        d.entry(1, flag=0x81, type=0x07, lba=0xFFFFFFFF, count=0xFFFFFFFF)
        d.entry(3, flag=0x80, type=0xEE, lba=0x12345678, count=1024000)
        _, mbr, r = self.run_disk("flags", d)
        entries = [(2048, 4096, True), (0xFFFFFFFF, 0xFFFFFFFF, False), NO_ENTRY, (0x12345678, 1024000, True)]
        self.assertEqual(r.lines[34:39], [
            "=== Table ===",
            "00000000:  80 FE FF FF 0C FE FF FF  00 08 00 00 00 10 00 00  |................|",
            "00000010:  81 FE FF FF 07 FE FF FF  FF FF FF FF FF FF FF FF  |................|",
            "00000020:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|",
            "00000030:  80 FE FF FF EE FE FF FF  78 56 34 12 00 A0 0F 00  |........xV4.....|"])
        self.assertEqual(r.lines[40:46], ["=== Partitions ===", "[0] 00000800/00001000 A",
                                          "[1] FFFFFFFF/FFFFFFFF", "[2] 00000000/00000000",
                                          "[3] 12345678/000FA000 A", ""])
        h.report(self, r, [h.mbr_sections(mbr, entries), h.empty_volume_report(v, ptype=0x0C), CLOSING])

        d = fatimg.Disk()
        d.partition(0, v, lba=2048)
        d.patch(446, b"\x01")
        d.entry(1, flag=0x00, type=0x0C, lba=1, count=2)
        d.entry(2, flag=0x7F)
        _, mbr, r = self.run_disk("flags-off", d)
        entries = [(2048, 4096, False), (1, 2, False), NO_ENTRY, NO_ENTRY]
        h.report(self, r, [h.mbr_sections(mbr, entries), h.empty_volume_report(v, ptype=0x0C), CLOSING])

    def test_partition_types(self):
        # 0x0B and 0x0C pass whatever the System ID says; no other type does.
        for ptype in (0x0B, 0x0C):
            with self.subTest(type=ptype):
                v = h.small_volume(system_id=b"FAT16   ")
                d = fatimg.Disk()
                d.partition(0, v, lba=2048, type=ptype)
                _, mbr, r = self.run_disk("type-%02X" % ptype, d)
                h.report(self, r, [h.mbr_sections(mbr, [(2048, 4096, True)] + [NO_ENTRY] * 3),
                                   h.empty_volume_report(v, ptype=ptype, system_id="FAT16"), CLOSING])
        for ptype in (0x07, 0xEE, 0x0E, 0x1C, 0x01):
            with self.subTest(type=ptype):
                v = h.small_volume()
                d = fatimg.Disk()
                d.partition(0, v, lba=2048, type=ptype)
                name = "type-%02X" % ptype
                _, mbr, r = self.run_disk(name, d)
                h.report(self, r, [h.mbr_sections(mbr, [(2048, 4096, True)] + [NO_ENTRY] * 3),
                                   h.boot_section(v.boot_sector()),
                                   h.error_report("Invalid Partition Type = 0x%02X" % ptype, name + ".img"),
                                   CLOSING])

    def test_entry_0_empty(self):
        # Entry 1 holds the volume, but entry 0 leads back to sector 0,
        # which is then judged by its System ID (boot code bytes 82-89).
        d = fatimg.Disk()
        d.partition(1, h.small_volume(), lba=2048)
        _, mbr, r = self.run_disk("entry0-empty", d)
        h.report(self, r, [h.mbr_sections(mbr, [NO_ENTRY, (2048, 4096, True), NO_ENTRY, NO_ENTRY]),
                           h.boot_section(mbr),
                           h.error_report("Invalid System ID = ", "entry0-empty.img"), CLOSING])
        # Boot code that happens to read FAT32 there passes as a boot sector.
        d = fatimg.Disk(boot_code=bytes(82) + b"FAT32   ")
        d.partition(1, h.small_volume(), lba=2048)
        _, mbr, r = self.run_disk("entry0-fat32", d)
        h.report(self, r, [h.mbr_sections(mbr, [NO_ENTRY, (2048, 4096, True), NO_ENTRY, NO_ENTRY]),
                           h.boot_section(mbr, dict(oem="", label="", serial=0, bps=0, spc=0,
                                                    reserved=0, fats=0, spf=0, root=0)),
                           h.census(0, 0), CLOSING])

    def test_short_sources(self):
        d = fatimg.Disk()
        d.partition(0, h.small_volume(), lba=2048)
        for size in (0, 100, 511):
            with self.subTest(size=size):
                img = d.save(os.path.join(WORK, "short-%d.img" % size), truncate=size)
                h.report(self, h.run_image(img, "-MBR"),
                         [h.error_report("Stream read error", os.path.basename(img)), CLOSING])
        # The table points past the end of the source: the boot sector read
        # fails, also 2 TiB into a small image.
        img = d.save(os.path.join(WORK, "short-part.img"), truncate=2048 * 512 + 511)
        h.report(self, h.run_image(img, "-MBR"),
                 [h.mbr_sections(read_at(img, 0), [(2048, 4096, True)] + [NO_ENTRY] * 3),
                  h.error_report("Stream read error", "short-part.img"), CLOSING])
        far = fatimg.Disk()
        far.entry(0, flag=0x80, type=0x0C, lba=0xFFFFFFFF, count=1)
        img = far.save(os.path.join(WORK, "short-far.img"))
        h.report(self, h.run_image(img, "-MBR"),
                 [h.mbr_sections(read_at(img, 0), [(0xFFFFFFFF, 1, True)] + [NO_ENTRY] * 3),
                  h.error_report("Stream read error", "short-far.img"), CLOSING])

    def test_partition_beyond_4_gib(self):
        # Sector 8,388,608 is byte 4 GiB: the offset must be formed at 64 bits.
        for lba in (8388608, 8388608 + 2048):
            with self.subTest(lba=lba):
                v = h.small_volume(label=b"FAR")
                d = fatimg.Disk()
                d.partition(0, v, lba=lba)
                if lba % 8388608:  # a decoy where a 32-bit offset would land
                    d.put((lba * 512) % (1 << 32), h.small_volume(label=b"DECOY"))
                _, mbr, r = self.run_disk("far-%X" % lba, d)
                h.report(self, r, [h.mbr_sections(mbr, [(lba, 4096, True)] + [NO_ENTRY] * 3),
                                   h.empty_volume_report(v, ptype=0x0C), CLOSING])


if __name__ == "__main__":
    unittest.main()
