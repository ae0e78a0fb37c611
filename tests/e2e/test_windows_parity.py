"""The Windows build under wine against the Linux build, on the same
volumes in one test run: byte for byte the same output, but for the
line ends (CR LF and LF) and the system's error texts. And the user's locale through the Win32 calls."""
import os
import re
import subprocess
import unittest

import harness as h
from harness import fatimg
from fatimg import ATTR_DIR, dos_date, dos_time, entry

LINUX = h.linux_binary()
SYSTEM_TEXT = re.compile(rb"^LastError: [^\r\n]*$", re.M)


def stamp_volume():
    """Stamps that convert and stamps that don't, sizes at the unit edges."""
    v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=1, label=b"STAMPS")
    d = v.root.dir("EDGES", stamp=(2107, 12, 31, 23, 58, 58))
    words = [(dos_date(1984, 2, 29), dos_time(12, 0)),   # a leap day
             (dos_date(1981, 2, 29), dos_time(12, 0)),   # not a leap year
             (dos_date(2100, 2, 29), dos_time(12, 0)),   # nor is 2100
             (dos_date(1990, 4, 31), dos_time(1, 2)),
             (dos_date(1990, 13, 1), dos_time(1, 2)),
             (dos_date(1990, 1, 1), dos_time(24, 0)),
             (dos_date(1990, 1, 1), dos_time(23, 60)),
             (dos_date(1990, 1, 1), 0x1F),                # 62 seconds
             (0, 0)]
    for i, (date, time) in enumerate(words):
        d.raw(entry("S%d.TXT" % i, size=1 << (3 * i), date=date, time=time))
    for i, size in enumerate([1024, 1025, 1152, 1048576, 1048577, 1073741824, 1073741825,
                              0xFFFFFFFF]):
        d.raw(entry("Z%d.BIN" % i, size=size, date=dos_date(2001, 1, 1)))
    d.raw(entry("SUB", attr=ATTR_DIR, cluster=0x0FFFFFF0, date=dos_date(2002, 2, 2)))
    return v


@unittest.skipUnless(h.is_windows(), "compares the Windows build with the Linux build")
class SameReportAsLinux(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.access(LINUX, os.X_OK):
            raise unittest.SkipTest("the Linux build is not built at " + LINUX)
        cls.work = h.work_dir("windows_parity")
        fatimg.demo_disk().save(os.path.join(cls.work, "demo.img"))
        stamp_volume().save(os.path.join(cls.work, "stamps.img"))
        big = fatimg.Volume(bytes_per_sector=4096, sectors_per_cluster=2, total_sectors=4096,
                            label=b"BIGSECTOR")
        big.root.dir("A").dir("B").file("C.DAT", data=b"c" * 5000)
        big.save(os.path.join(cls.work, "big-sectors.img"))
        # Cut inside the root directory's cluster: the listing fails.
        cut = stamp_volume()
        cut.save(os.path.join(cls.work, "cut.img"), truncate=cut.cluster_offset(2) + 100)

    def linux(self, args, stdin):
        env = dict(os.environ, LC_ALL="C")
        p = subprocess.run([LINUX] + args, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=self.work, env=env, timeout=60)
        return p.stdout, p.returncode

    def test_reports_match(self):
        for args, stdin in [(["demo.img", "-MBR"], b"\n"), (["demo.img"], b"\n"),
                            (["stamps.img"], b"\n"), (["big-sectors.img", "/mbr"], b"\n"),
                            (["big-sectors.img"], b""), (["cut.img"], b"\n")]:
            with self.subTest(args):
                expected, code = self.linux(args, stdin)
                r = h.run(args, stdin=stdin, cwd=self.work)
                self.assertEqual(r.rc, code)
                self.assertIn(b"Pulsa [ENTER]", r.out)
                # CR LF against LF: the same bytes once line ends are alike.
                self.assertTrue(r.out.endswith(b"\r\n") and b"\r\n" not in expected)
                self.assertEqual(SYSTEM_TEXT.sub(b"LastError: ?", h.normalised(r.out)).split(b"\n"),
                                 SYSTEM_TEXT.sub(b"LastError: ?", expected).split(b"\n"))


@unittest.skipUnless(h.is_windows(), "wine's locale tables, whatever the host has installed")
class UserLocale(unittest.TestCase):

    def test_separators_of_the_user_locale(self):
        work = h.work_dir("windows_locale")
        fatimg.demo_volume().save(os.path.join(work, "demo.img"))
        r = h.run(["demo.img"], cwd=work, env_extra={"LC_ALL": "de_DE.UTF-8"})
        # Date separator ".", decimal separator ",", time separator ":".
        stamp = h.stamp_text((31, 12, 2007), (23, 59), date_sep=".")
        self.assertIn(h.listing_line(stamp, "1,13 KB", "\\DOCS\\REPORT.TXT"), r.lines)
        self.assertIn(h.listing_line(stamp, "<DIR>", "\\DOCS"), r.lines)


if __name__ == "__main__":
    unittest.main()
