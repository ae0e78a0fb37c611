"""The listing options -L, -D, -l and --codepage on a crafted volume whose
entries test the rules one by one (long-name sets sound and broken, case
flags, 0x05 names, deleted files and directories), compared as whole
listings on both builds. The volumes mkfs.fat and mcopy make are compared
with mdir and fls in test_listing_options_real."""
import os
import unittest

import harness as h
from harness import fatimg
from fatimg import ATTR_DIR, ATTR_LABEL, EOC, entry, long_name_entries, short_name

WORK = h.work_dir("listing-options")
SEP = "\\" if h.is_windows() else "/"
STAMP = "2020-01-01 12:00:00"  # fatimg's default stamp
FREE_DIR = 900      # a deleted directory's cluster, free in the FAT
FREE_OTHER = 901    # free, but its "." entry names another cluster
USED = 800          # a live file's cluster


def deleted(data):
    return b"\xE5" + data[1:]


def listing(r):
    """The listing lines of a run, decoded from UTF-8: those after the
    census, up to the output's end (no closing lines in a pipe)."""
    lines = r.out.decode("utf-8").split(h.eol().decode())
    start = lines.index(h.CENSUS_HEADING) + h.CENSUS_LINES
    assert lines[-1] == "", lines[-3:]
    return lines[start:-1]


def crafted():
    v = fatimg.Volume(sectors_per_cluster=1, label=b"ANALYST    ")
    r = v.root
    r.label(stamp=(2026, 1, 15, 9, 30, 2))
    r.file("LONGFI~1.DAT", size=1234, cluster=100, long_name="long file name 1.data",
           stamp=(2021, 3, 4, 5, 6, 7))
    r.file("LOWER.TXT", size=5, cluster=101, case=0x18)
    r.file("MIXED.TXT", size=5, cluster=102, case=0x08)
    r.file("EXACTL~1", size=1, cluster=103, long_name="exactly13char")
    r.file("EXACTL~2", size=1, cluster=104, long_name="exactly 26 characters long")
    r.file("EMOJI~1.TXT", size=1, cluster=105, long_name="emoji \U0001F600.txt")
    r.file("LONE~1.TXT", size=1, cluster=106,
           long_name="lone".encode("utf-16-le") + b"\x00\xd8" + ".txt".encode("utf-16-le"))
    r.file("C1~1.TXT", size=1, cluster=107, long_name="c1\u0085x.txt")
    # Broken sets: the short name shows.
    for s in long_name_entries("a broken checksum", short_name("BROKENXXTXT")):
        r.raw(s)
    r.raw(entry("BROKEN~1TXT", size=1, cluster=108, date=STAMP_W[0], time=STAMP_W[1]))
    for s in long_name_entries("orphaned slots", short_name("OTHER   TXT")):
        r.raw(s)
    r.raw(entry("  ORPHAN.TXT"[2:], size=1, cluster=109, date=STAMP_W[0], time=STAMP_W[1]))
    order = long_name_entries("two slots, out of order", short_name("OUTOFO~1TXT"))
    for s in order[::-1]:
        r.raw(s)
    r.raw(entry("OUTOFO~1TXT", size=1, cluster=110, date=STAMP_W[0], time=STAMP_W[1]))
    r.file("TOOLONG.TXT", size=1, cluster=111, long_name="x" * (13 * 21))  # 21 slots
    r.raw(b"\x05" + entry("KANJI.TXT", size=1, cluster=112, date=STAMP_W[0],
                          time=STAMP_W[1])[1:])
    r.file("RHS.TXT", size=7, cluster=113, attr=0x27)
    r.file("BADSTAMP.TXT", size=1, cluster=114, date=(40 << 9) | (13 << 5) | 31, time=0xFFFF)
    # A deleted file whose slots are intact.
    for s in long_name_entries("doomed file.txt", short_name("DOOMED~1TXT")):
        r.raw(deleted(s))
    r.raw(deleted(entry("DOOMED~1TXT", size=9, cluster=115, date=STAMP_W[0],
                        time=STAMP_W[1])))
    # A deleted directory whose cluster is not reused: entered, and only once.
    v.write_cluster(FREE_DIR, entry(".", ATTR_DIR, FREE_DIR) + entry("..", ATTR_DIR, 0) +
                    entry("INSIDE.TXT", size=3, cluster=116, date=STAMP_W[0], time=STAMP_W[1]) +
                    deleted(entry("INNER.TXT", size=4, cluster=117, date=STAMP_W[0],
                                  time=STAMP_W[1])))
    r.raw(deleted(entry("GONE", ATTR_DIR, FREE_DIR, date=STAMP_W[0], time=STAMP_W[1])))
    r.raw(deleted(entry("AGAIN", ATTR_DIR, FREE_DIR, date=STAMP_W[0], time=STAMP_W[1])))
    # Deleted directories whose cluster was reused or holds another's entries.
    r.file("DATA.BIN", data=b"data", chain=[USED])
    r.raw(deleted(entry("REUSED", ATTR_DIR, USED, date=STAMP_W[0], time=STAMP_W[1])))
    v.write_cluster(FREE_OTHER, entry(".", ATTR_DIR, 5) + entry("..", ATTR_DIR, 0))
    r.raw(deleted(entry("OTHER", ATTR_DIR, FREE_OTHER, date=STAMP_W[0], time=STAMP_W[1])))
    sub = r.dir("SUBFOL~1", long_name="Sub Folder", chain=[700])
    sub.file("INNERF~1.TXT", size=2, cluster=118, long_name="inner file.txt")
    return v


STAMP_W = (fatimg.dos_date(2020, 1, 1), fatimg.dos_time(12, 0, 0))


def details(size, attrs, cluster, path, stamp=STAMP, mark=""):
    return "%s %s %s %d %s%s" % (stamp, size, attrs, cluster, mark, path.replace("/", SEP))


# -l -L -D on the crafted volume.
EXPECTED = [
    details("<VOL>", "---V--", 0, "/ANALYST", stamp="2026-01-15 09:30:02"),
    details(1234, "-----A", 100, "/long file name 1.data", stamp="2021-03-04 05:06:06"),
    details(5, "-----A", 101, "/lower.txt"),
    details(5, "-----A", 102, "/mixed.TXT"),
    details(1, "-----A", 103, "/exactly13char"),
    details(1, "-----A", 104, "/exactly 26 characters long"),
    details(1, "-----A", 105, "/emoji \U0001F600.txt"),
    details(1, "-----A", 106, "/lone%ED%A0%80.txt"),
    details(1, "-----A", 107, "/c1\u0085x.txt"),
    details(1, "-----A", 108, "/BROKEN~1.TXT"),
    details(1, "-----A", 109, "/ORPHAN.TXT"),
    details(1, "-----A", 110, "/OUTOFO~1.TXT"),
    details(1, "-----A", 111, "/TOOLONG.TXT"),
    details(1, "-----A", 112, "/\u03c3ANJI.TXT"),
    details(7, "RHS--A", 113, "/RHS.TXT"),
    details(1, "-----A", 114, "/BADSTAMP.TXT", stamp="2020-13-31 31:63:62"),
    details(9, "-----A", 115, "/doomed file.txt", mark="*"),
    details("<DIR>", "----D-", FREE_DIR, "/_ONE", mark="*"),
    details(3, "-----A", 116, "/_ONE/INSIDE.TXT", mark="*"),
    details(4, "-----A", 117, "/_ONE/_NNER.TXT", mark="*"),
    details("<DIR>", "----D-", FREE_DIR, "/_GAIN", mark="*"),
    details(4, "-----A", USED, "/DATA.BIN"),
    details("<DIR>", "----D-", USED, "/_EUSED", mark="*"),
    details("<DIR>", "----D-", FREE_OTHER, "/_THER", mark="*"),
    details("<DIR>", "----D-", 700, "/Sub Folder"),
    details(2, "-----A", 118, "/Sub Folder/inner file.txt"),
]


class ListingOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = crafted().save(os.path.join(WORK, "crafted.img"))

    def run_listing(self, *args):
        r = h.run_image(self.image, *args)
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        return listing(r)

    def test_all_three(self):
        self.assertEqual(self.run_listing("-l", "-L", "-D"), EXPECTED)
        self.assertEqual(self.run_listing("--long", "--long-names", "--deleted"), EXPECTED)

    def test_each_option_alone(self):
        # -l alone: stored short names (code page 437, no case flags), no
        # deleted entries.
        short = self.run_listing("-l")
        self.assertIn(details(5, "-----A", 101, "/LOWER.TXT"), short)
        self.assertIn(details(1, "-----A", 105, "/EMOJI~1.TXT"), short)
        self.assertIn(details(1, "-----A", 112, "/\u03c3ANJI.TXT"), short)
        self.assertFalse([t for t in short if "*" in t])
        self.assertEqual(len(short), len(EXPECTED) - 7)
        # -D alone: the default columns, deleted entries with "_" first.
        marked = [t for t in self.run_listing("-D") if "*" in t]
        self.assertEqual([t[31:] for t in marked],
                         ["*\\_OOMED~1.TXT", "*\\_ONE", "*\\_ONE\\INSIDE.TXT",
                          "*\\_ONE\\_NNER.TXT", "*\\_GAIN", "*\\_EUSED", "*\\_THER"])
        self.assertEqual(marked[0][:31], "01/01/2020  12:00        9     ")
        # -L alone: long names in the default columns, sizes rounded as there.
        names = self.run_listing("-L")
        self.assertEqual(names[0], "15/01/2026  09:30       <VOL>  \\ANALYST")
        self.assertEqual(names[1], "04/03/2021  05:06     1.21 KB  \\long file name 1.data")
        self.assertEqual(names[-1], "01/01/2020  12:00        2     \\Sub Folder\\inner file.txt")

    def test_code_page(self):
        lines = self.run_listing("-l", "--codepage", "850")
        self.assertIn(details(1, "-----A", 112, "/\u00d5ANJI.TXT"), lines)
        self.assertEqual(self.run_listing("-l", "--codepage=437"), self.run_listing("-l"))
        for bad in ("1252", "x", "4370"):
            r = h.run_image(self.image, "--codepage", bad)
            self.assertEqual(r.rc, h.USAGE_RC)
            self.assertEqual(r.out, b"")
            self.assertEqual(r.err_lines[0],
                             "fatscope: code page '%s' is not supported (437, 850)" % bad)

    def test_behind_a_partition_table(self):
        disk = fatimg.Disk()
        disk.partition(0, crafted())
        path = disk.save(os.path.join(WORK, "crafted-disk.img"))
        for args in (["-MBR"], ["--partition", "1"]):
            r = h.run_image(path, *args, "-l", "-L", "-D")
            self.assertEqual(r.rc, h.OK_RC)
            self.assertEqual(listing(r), EXPECTED)

    def test_deleted_tree_leaves_live_entries_live(self):
        # A deleted directory holds a live-marked entry whose cluster is a live
        # directory's, listed after it: -D must neither enter it as deleted
        # nor turn the live one into a loop.
        v = fatimg.Volume(sectors_per_cluster=1)
        v.write_cluster(FREE_DIR, entry(".", ATTR_DIR, FREE_DIR) + entry("..", ATTR_DIR, 0) +
                        entry("SUB", ATTR_DIR, 750, date=STAMP_W[0], time=STAMP_W[1]))
        v.root.raw(deleted(entry("ONE", ATTR_DIR, FREE_DIR, date=STAMP_W[0], time=STAMP_W[1])))
        live = v.root.dir("LIVE", chain=[750])
        live.file("SECRET.TXT", size=2, cluster=119)
        image = v.save(os.path.join(WORK, "deleted-over-live.img"))
        r = h.run_image(image, "-l", "-L", "-D")
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        self.assertEqual(listing(r), [
            details("<DIR>", "----D-", FREE_DIR, "/_NE", mark="*"),
            details("<DIR>", "----D-", 750, "/_NE/SUB", mark="*"),
            details("<DIR>", "----D-", 750, "/LIVE"),
            details(2, "-----A", 119, "/LIVE/SECRET.TXT"),
        ])
        out = h.run_image(image, "--json", "-D").out.decode()
        secret = [line for line in out.splitlines() if "SECRET" in line]
        self.assertEqual(len(secret), 1)
        self.assertIn('"deleted":false', secret[0])
        body = h.run_image(image, "--body", "-D").out.decode()
        self.assertIn("|/LIVE/SECRET.TXT|", body)
        self.assertNotIn("SUB/SECRET", body)
    def test_list_only(self):
        # The listing alone, for awk and grep: the lines the whole report
        # ends with, and nothing before or after them.
        for args in (["-l", "-L", "-D"], ["-L"], ["-D"], ["-l", "--codepage", "850"], []):
            with self.subTest(args):
                alone = h.run_image(self.image, "--list-only", *args)
                self.assertEqual((alone.rc, alone.err), (h.OK_RC, b""))
                lines = alone.out.decode("utf-8").split(h.eol().decode())
                if args:
                    self.assertEqual(lines, self.run_listing(*args) + [""])
                else:
                    self.assertEqual(lines, h.split_report(h.run_image(self.image))[0] + [""])
        # Behind a partition table: no MBR or partition sections either.
        disk = fatimg.Disk()
        disk.partition(0, crafted())
        path = disk.save(os.path.join(WORK, "crafted-disk.img"))
        for args in (["-MBR"], ["-p", "1"]):
            with self.subTest(args):
                r = h.run_image(path, *args, "--list-only", "-l", "-L", "-D")
                self.assertEqual(r.rc, h.OK_RC)
                self.assertEqual(r.out.decode("utf-8").split(h.eol().decode()), EXPECTED + [""])
        # With --json only the entry lines; a failure still ends in the
        # error report.
        r = h.run_image(self.image, "--json", "--list-only", "-L")
        kinds = {line.split(b",", 1)[0] for line in r.out.split(h.eol())[:-1]}
        self.assertEqual((kinds, r.rc), ({b'{"type":"entry"'}, h.OK_RC))
        r = h.run_image(path, "--list-only", "-l")
        self.assertEqual(r.lines[0], "Exception: Invalid System ID = ")
        self.assertEqual((r.lines[-2:], r.rc), (["ParamStr(1): crafted-disk.img", ""], h.ERROR_RC))

    def test_list_only_with_a_mode_that_lists_nothing(self):
        for other in ("--check", "--partitions"):
            with self.subTest(other):
                r = h.run_image(self.image, "--list-only", other)
                self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
                self.assertEqual(r.err_lines[0],
                                 "fatscope: options '--list-only' and '%s' don't go together" % other)

    @unittest.skipIf(h.is_windows(), "a pseudo-terminal needs the Linux build")
    def test_terminal_masks_controls(self):
        cmd, env = h.tool_command([self.image, "-l", "-L"])
        out, rc = h.run_on_terminal(cmd, env=env)
        self.assertEqual(rc, h.OK_RC)
        text = out.decode("utf-8")
        self.assertIn(" 107 /c1?x.txt\r\n", text)
        self.assertIn(" 105 /emoji \U0001F600.txt\r\n", text)


if __name__ == "__main__":
    unittest.main()
