"""The boot sector section: volumes formatted by mkfs.fat and crafted boot
sectors, each report compared whole."""
import os
import re
import subprocess
import unittest

import harness as h
from harness import CLOSING, fatimg

WORK = h.work_dir("boot_sector")
STAMP = r"\d\d\D\d\d\D\d{4}  \d\d\D\d\d"


def empty_volume_report(v, **summary):
    return [h.empty_volume_report(v, **summary), CLOSING]


class MkfsVolumes(unittest.TestCase):
    # sector size, sectors per cluster, MiB, serial, label (None: mkfs.fat's default)
    CASES = [
        (512, 1, 64, 0xDEADBEEF, "MY LABEL"),
        (512, 8, 600, 0x00000001, "ABCDEFGHIJK"),
        (4096, 1, 320, 0x0000ABCD, "BIGSECT"),
        (1024, 4, 300, 0xFFFFFFFF, "K1"),
        (512, 64, 2300, 0x80000000, None),
    ]

    def test_mkfs_volumes(self):
        mkfs, minfo = h.tool("mkfs.fat"), h.tool("minfo")
        for bps, spc, mib, serial, label in self.CASES:
            with self.subTest(bps=bps, spc=spc, label=label):
                img = os.path.join(WORK, "mkfs-%d-%d.img" % (bps, spc))
                if os.path.exists(img):
                    os.remove(img)
                with open(img, "wb") as f:
                    f.truncate(mib << 20)
                args = [mkfs, "-F", "32", "-S", str(bps), "-s", str(spc), "-i", "%08X" % serial]
                if label:
                    args += ["-n", label]
                h.sh(*(args + [img]))
                info = h.sh(minfo, "-i", img, "::")
                field = lambda name: int(re.search(name + r"\s*[:=]\s*(\d+)", info).group(1))
                spf, reserved, fats = field("Big fatlen"), field(r"reserved \(boot\) sectors"), field("fats")
                self.assertEqual((field("sector size"), field("cluster size")), (bps, spc))
                with open(img, "rb") as f:
                    sector = f.read(512)
                summary = dict(oem="mkfs.fat", label=label or "NO NAME", serial=serial, bps=bps,
                               spc=spc, reserved=reserved, fats=fats, spf=spf, root=2)
                clusters = spf * bps // 4
                listing = []
                if label:
                    name = label if len(label) <= 8 else label[:8] + "." + label[8:]
                    listing = [re.compile(STAMP + r"        0     \\" + re.escape(name))]
                h.report(self, h.run_image(img), [h.boot_section(sector, summary),
                                                 h.census(clusters - 3, 3), listing, CLOSING])


class CraftedBootSectors(unittest.TestCase):

    def check(self, name, v, expected_after_dump=None, **summary):
        img = v.save(os.path.join(WORK, name + ".img"))
        sector = v.boot_sector()
        if expected_after_dump is None:
            expected = empty_volume_report(v, **summary)
        else:
            expected = [h.boot_section(sector), expected_after_dump, CLOSING]
        h.report(self, h.run_image(img), expected)

    def test_passing_fields(self):
        # name, volume arguments, boot patches, summary values expected
        cases = [
            ("plain", {}, [], {}),
            ("sysid-nul", {"system_id": b"FAT32\0\0\0"}, [], {"system_id": "FAT32"}),
            ("sysid-lead", {"system_id": b"  FAT32 "}, [], {}),
            ("sysid-nul-cut", {"system_id": b"FAT32\0XY"}, [], {"system_id": "FAT32"}),
            ("serial-order", {}, [(67, b"\xCD\xAB\x34\x12")], {"serial": 0x1234ABCD}),
            ("label-inner", {"label": b"NO NAME    "}, [], {"label": "NO NAME"}),
            ("label-ctl", {"label": b"\x01 A  B \t\0ZZ"}, [], {"label": "A  B"}),
            ("oem-full", {"oem": b"ABCDEFGH"}, [], {"oem": "ABCDEFGH"}),
            ("oem-empty", {"oem": b"\0\0\0\0\0\0\0\0"}, [], {"oem": ""}),
        ]
        for name, kw, patches, summary in cases:
            with self.subTest(name):
                v = h.small_volume(**kw)
                for off, data in patches:
                    v.set_boot(off, data)
                self.check(name, v, **summary)

    def test_dump_lines(self):
        # A few dump lines as literals, beside the parsed check of the rest.
        img = h.small_volume().save(os.path.join(WORK, "dump.img"))
        lines = h.run_image(img).lines
        self.assertEqual(lines[1], "00000000:  EB 58 90 4D 53 57 49 4E  34 2E 31 00 02 08 20 00  |.X.MSWIN4.1.....|")
        self.assertEqual(lines[5], "00000040:  80 00 29 CD AB 34 12 4E  4F 20 4E 41 4D 45 20 20  |.....4.NO.NAME..|")
        self.assertEqual(lines[32], "000001F0:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 55 AA  |..............U.|")

    def test_cluster_sizes(self):
        # Larger clusters on the same small layout: the FAT size stays.
        for spc, bpc in [(64, 32768), (128, 65536), (0, 0)]:
            with self.subTest(spc=spc):
                v = h.small_volume()
                v.set_boot("sectors_per_cluster", spc)
                self.check("spc-%d" % spc, v, spc=spc, bpc=bpc)

    def test_big_fat_printed_whole(self):
        # 70000 sectors per FAT: above 16 bits, 128 entries per sector.
        v = fatimg.Volume(total_sectors=70000 * 2 + 64 + 8, sectors_per_cluster=1,
                          sectors_per_fat=70000)
        img = v.save(os.path.join(WORK, "bigfat.img"))
        h.report(self, h.run_image(img), empty_volume_report(v))

    def test_zero_bytes_per_sector(self):
        v = h.small_volume()
        v.set_boot("bytes_per_sector", 0)
        self.check("bps-0", v, [h.summary_lines(**dict(h.volume_summary(v), bps=0, bpc=0, clusters=0)),
                                "", h.census(0, 0)])

    def test_rejected(self):
        # name, boot patches, message after "Exception: "
        cases = [
            ("sig-00", [("signature", b"\0\0")], "Invalid Boot Sector signature = 00"),
            ("sig-aa55", [("signature", b"\xAA\x55")], "Invalid Boot Sector signature = AA55"),
            ("sig-0102", [("signature", b"\x01\x02")], "Invalid Boot Sector signature = 102"),
            ("sig-0012", [("signature", b"\x00\x12")], "Invalid Boot Sector signature = 12"),
            ("sysid-lower", [("system_id", b"fat32   ")], "Invalid System ID = fat32"),
            ("sysid-fat16", [("system_id", b"FAT16   ")], "Invalid System ID = FAT16"),
            ("sysid-blank", [("system_id", b"        ")], "Invalid System ID = "),
            ("sysid-inner", [("system_id", b"FAT 32  ")], "Invalid System ID = FAT 32"),
        ]
        for name, patches, message in cases:
            with self.subTest(name):
                v = h.small_volume()
                for field, data in patches:
                    v.set_boot(field, data)
                self.check(name, v, h.error_report(message, name + ".img"))

    @unittest.skipIf(h.is_windows(), "a pseudo-terminal is a Linux device")
    def test_control_bytes_on_a_terminal(self):
        # On a terminal the bytes 0x00-0x1F and 0x7F of texts read from disk
        # show as "?", and so does each UTF-8 C1 control (C2 80 to C2 9F);
        # redirected output keeps them; other bytes from 0x80 up never change.
        v = h.small_volume(label=b"A\x01B\x7fC\xe9D\xc2\x9b", oem=b"OK\x1b\xc2\x80\xc2\xa0")
        img = v.save(os.path.join(WORK, "ctl-tty.img"))
        piped = h.run_image(img).lines
        self.assertIn("Volume label:        A\x01B\x7fC\xe9D\xc2\x9b", piped)
        self.assertIn("OEM ID:              OK\x1b\xc2\x80\xc2\xa0", piped)
        out, rc = h.run_on_terminal([h.linux_binary(), os.path.basename(img)], cwd=WORK)
        lines = h.terminal_lines(out)
        self.assertIn("Volume label:        A?B?C\xe9D?", lines)
        self.assertIn("OEM ID:              OK??\xc2\xa0", lines)
        self.assertEqual(rc, 0)
        # The System ID in the failure's message, "CSI 2 J" in it.
        v = h.small_volume(system_id=b"FAT\xc2\x9b2J")
        img = v.save(os.path.join(WORK, "ctl-sysid-tty.img"))
        self.assertIn("Exception: Invalid System ID = FAT\xc2\x9b2J", h.run_image(img).lines)
        out, rc = h.run_on_terminal([h.linux_binary(), os.path.basename(img)], cwd=WORK)
        self.assertIn("Exception: Invalid System ID = FAT?2J", h.terminal_lines(out))
        self.assertEqual(rc, h.ERROR_RC)

    def test_short_source(self):
        for size in (0, 511):
            with self.subTest(size=size):
                img = h.small_volume().save(os.path.join(WORK, "short-%d.img" % size), truncate=size)
                h.report(self, h.run_image(img),
                         [h.error_report("Stream read error", os.path.basename(img)), CLOSING])


if __name__ == "__main__":
    unittest.main()
