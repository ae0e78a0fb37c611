"""The directory listing of crafted volumes: entry rules, names, sizes,
stamps, chains that leave the usual paths, and a very deep tree. Each case
compares the whole listing and what follows it."""
import os
import shutil
import subprocess
import unittest

import harness as h
from harness import fatimg
from fatimg import ATTR_DIR, ATTR_LABEL, EOC, dos_date, dos_time, entry
from harness import listing_line, size_text, split_report, stamp_text

WORK = h.work_dir("listing")

STAMP = (dos_date(2020, 1, 1), dos_time(12, 0, 0))  # fatimg's default stamp
DATE = stamp_text((1, 1, 2020), (12, 0))


def at(path, column=1):
    """The line of an entry with the default stamp."""
    return listing_line(DATE, column, path)


def raw(name11, attr=0x20, cluster=0, size=1, date=STAMP[0], time=STAMP[1]):
    """A 32-byte entry whose 11 name bytes are taken exactly as given."""
    assert len(name11) == 11
    return name11 + entry("X", attr, cluster, size, date, time)[11:]


def small(**kw):
    """512-byte sectors and clusters: 16 entries per cluster."""
    kw.setdefault("sectors_per_cluster", 1)
    return fatimg.Volume(**kw)


class Listing(unittest.TestCase):
    def listing(self, volume, name, truncate=None):
        path = volume.save(os.path.join(WORK, name + ".img"), truncate=truncate)
        r = h.run_image(path, timeout=300)
        lines, after = split_report(r)
        self.assertEqual(r.rc, h.ERROR_RC if after else h.OK_RC, r.err)
        return (lines, after), os.path.basename(path)

    def assertListing(self, volume, name, expected):
        (lines, after), _ = self.listing(volume, name)
        self.assertEqual(lines, expected)
        self.assertEqual(after, [])

    def test_end_mark_first_in_root(self):
        v = small()
        v.root.raw(b"\x00" + entry("HIDDEN.TXT")[1:])
        v.root.file("AFTER.TXT", data=b"x")
        self.assertListing(v, "root-end", [])

    def test_skipped_entries(self):
        v = small()
        r = v.root
        r.raw(b"\xE5" + entry("DELETED.TXT")[1:])
        r.raw(b"\x05" + entry("KANJI.TXT")[1:])
        r.raw(entry(".", ATTR_DIR, 2))
        r.raw(entry("..", ATTR_DIR, 0))
        # A deleted subdirectory whose cluster still holds an entry.
        v.write_cluster(25, entry("INSIDE.TXT", size=1))
        v.set_fat(25, EOC)
        r.raw(b"\xE5" + entry("GONE", ATTR_DIR, 25)[1:])
        r.file("LONGFI~1.TXT", data=b"x", long_name="Long file name.txt")
        r.dir("ATTR1F", attr=0x1F).file("INSIDE.TXT", data=b"x")
        r.dir("ATTR3F", attr=0x3F).file("INSIDE.TXT", data=b"x")
        r.file("ATTR0E", data=b"x", attr=0x0E)  # three low bits only: listed
        r.file("HIDSYS.TXT", data=b"x", attr=0x07)
        r.file("LAST.TXT", data=b"x")
        self.assertListing(v, "skipped", [
            at("\\LONGFI~1.TXT"), at("\\ATTR0E"), at("\\HIDSYS.TXT"), at("\\LAST.TXT"),
        ])

    def test_volume_label(self):
        v = small(label=b"FATSCOPE_LB")
        v.root.label(stamp=(2026, 1, 15, 9, 30, 0))
        v.root.raw(raw(b"SHORT      ", ATTR_LABEL, size=0))
        self.assertEqual(size_text(0).rjust(10), "      0   ")
        self.assertListing(v, "label", [
            listing_line(stamp_text((15, 1, 2026), (9, 30)), 0, "\\FATSCOPE._LB"),
            at("\\SHORT", "0   "),
        ])

    def test_name_rules(self):
        v = small()
        names = [
            (b"AB CD   TXT", "AB CD.TXT"),       # inner blank stays
            (b"MAKEFILE   ", "MAKEFILE"),        # empty extension: no dot
            (b"        EXT", ".EXT"),            # blank name field
            (b" LEAD   TXT", "LEAD.TXT"),        # leading blank trimmed
            (b"AB\x00CD   TXT", "AB"),           # NUL cuts the rest and the extension
            (b"ABCDEFGH\x00XT", "ABCDEFGH"),
            (b"ABCDEFGHE\x00T", "ABCDEFGH.E"),
            (b"\x01AB     T\x01 ", "AB.T"),      # control bytes at the ends count as blanks
            (b"A\x7FB     TXT", "A\x7FB.TXT"),   # inside they are printed as stored
            (b"\xE9T\xC9     \xC9\xE9 ", "\xE9T\xC9.\xC9\xE9"),
            (b"lower   txt", "lower.txt"),
        ]
        expected = []
        for name11, shown in names:
            v.root.raw(raw(name11))
            expected.append(at("\\" + shown))
        self.assertListing(v, "names", expected)

    def test_size_texts(self):
        v = small()
        sizes = [0, 1, 1024, 1025, 1152, 1048575, 1048576, 1048577, 1073741824, 1073741825,
                 4294967295]
        for i, size in enumerate(sizes):
            v.root.raw(raw(b"SIZE%02d  BIN" % i, size=size))
        self.assertListing(v, "sizes", [at("\\SIZE%02d.BIN" % i, size_text(size))
                                        for i, size in enumerate(sizes)])
        self.assertEqual([size_text(s) for s in (1152, 1048576, 1073741824, 4294967295)],
                         ["1.13 KB", "1024.00 KB", "1024.00 MB", "4.00 GB"])

    def test_stamps(self):
        v = small()
        stamps = [
            (dos_date(2007, 12, 31), dos_time(23, 59, 0), "31/12/2007  23:59"),
            (0, 0, "00/00/1980  00:00"),  # no carry-over from the entry before
            (dos_date(1981, 2, 29), 25 << 11, "29/02/1981  25:00"),
            (dos_date(1981, 2, 29), dos_time(10, 0), "29/02/1981  10:00"),
            (dos_date(2000, 2, 29), dos_time(6, 7), "29/02/2000  06:07"),
            (dos_date(2100, 2, 29), dos_time(6, 7), "29/02/2100  06:07"),
            (dos_date(2001, 4, 31), dos_time(6, 7), "31/04/2001  06:07"),
            (dos_date(2107, 12, 31), dos_time(23, 58, 58), "31/12/2107  23:58"),
            (dos_date(1990, 6, 15), 10 << 11 | 60 << 5, "15/06/1990  10:60"),
            (dos_date(1990, 6, 15), 10 << 11 | 59 << 5 | 30, "15/06/1990  10:59"),
            (dos_date(1990, 13, 0), 0xFFFF, "00/13/1990  31:63"),
        ]
        for i, (date, time, _) in enumerate(stamps):
            v.root.raw(raw(b"STAMP%02d TXT" % i, date=date, time=time))
        self.assertListing(v, "stamps", [listing_line(text, 1, "\\STAMP%02d.TXT" % i)
                                         for i, (_, _, text) in enumerate(stamps)])

    def test_end_mark_in_first_of_several_clusters(self):
        v = small()
        d = v.root.dir("MULTI", chain=[10, 11, 12])
        d.file("ONE.TXT", data=b"x")
        v.write_cluster(11, entry("LATER.TXT", size=1) * 16)
        v.write_cluster(12, entry("LAST.TXT", size=1))
        v.root.file("NEXT.TXT", data=b"x")
        self.assertListing(v, "end-first", [at("\\MULTI", "<DIR>"), at("\\MULTI\\ONE.TXT"),
                                            at("\\NEXT.TXT")])

    def test_entry_at_cluster_end_then_next_cluster_of_chain(self):
        v = small()
        # Two dot entries and 14 files fill cluster 20; the chain goes on at
        # cluster 15, not at the cluster after 20 on the volume.
        d = v.root.dir("SPLIT", chain=[20, 15])
        names = ["F%02d.TXT" % i for i in range(17)]
        for n in names:
            d.file(n, size=1, cluster=0)
        v.write_cluster(21, entry("WRONG.TXT", size=1))
        self.assertListing(v, "split", [at("\\SPLIT", "<DIR>")] +
                           [at("\\SPLIT\\" + n) for n in names])

    def test_entries_cut_by_cluster_ends_across_runs(self):
        # 48-byte clusters hold an entry and a half; the chains run in
        # pieces of consecutive clusters, read a piece at a time.
        v = fatimg.Volume(bytes_per_sector=48, sectors_per_cluster=1, reserved=16, fats=1,
                          total_sectors=400, fsinfo=False)
        v.root.chain = [2, 3, 4, 9, 10, 11, 30]
        for i in range(4):
            v.root.file("F%d.TXT" % i, size=1, cluster=0)
        d = v.root.dir("SUB", chain=[40, 41, 50], dots=False)
        for n in ("A", "B", "C"):
            d.file(n + ".TXT", size=1, cluster=0)
        for i in range(4, 9):
            v.root.file("F%d.TXT" % i, size=1, cluster=0)
        self.assertListing(v, "cut-entries", [at("\\F%d.TXT" % i) for i in range(4)] +
                           [at("\\SUB", "<DIR>")] + [at("\\SUB\\%s.TXT" % n) for n in "ABC"] +
                           [at("\\F%d.TXT" % i) for i in range(4, 9)])

    def test_chain_through_free_entry_reads_cluster_0(self):
        v = small()
        d = v.root.dir("FREE", chain=[30])
        for i in range(14):
            d.file("F%02d.TXT" % i, size=1, cluster=0)
        v.set_fat(30, 0)
        # Cluster 0 is the block just before cluster 2: the end of the last
        # FAT copy. FAT entry 0 (0x0FFFFFF8) then ends the chain.
        v.write_cluster(0, raw(b"FROMZEROTXT"))
        self.assertEqual(v.cluster_offset(0), (v.first_data_sector - 2) * 512)
        self.assertListing(v, "free-link", [at("\\FREE", "<DIR>")] +
                           [at("\\FREE\\F%02d.TXT" % i) for i in range(14)] +
                           [at("\\FREE\\FROMZERO.TXT")])

    def test_looping_chains_end_after_one_pass(self):
        v = small()
        for i in range(16):  # the root cluster full, linked to itself
            v.root.raw(raw(b"ROOT%02d  TXT" % i))
        v.set_fat(2, 2)
        self.assertListing(v, "root-loop", [at("\\ROOT%02d.TXT" % i) for i in range(16)])

        v = small()
        d = v.root.dir("LOOP", chain=[40, 41])
        names = ["L%02d.TXT" % i for i in range(30)]
        for n in names:
            d.file(n, size=1, cluster=0)
        v.set_fat(41, 40)
        self.assertListing(v, "dir-loop", [at("\\LOOP", "<DIR>")] +
                           [at("\\LOOP\\" + n) for n in names])

    def test_directories_that_lead_back(self):
        v = small()
        v.root.chain = [2, 50]
        v.root.raw(raw(b"ROOTSELF   ", ATTR_DIR, 2, 0))
        d = v.root.dir("SUB", chain=[60])
        d.raw(raw(b"ME         ", ATTR_DIR, 60, 0))
        d.raw(raw(b"UP         ", ATTR_DIR, 2, 0))
        d.raw(raw(b"UPSECOND   ", ATTR_DIR, 50, 0))  # the root's second cluster
        d.file("AFTER.TXT", data=b"x")
        v.root.file("LAST.TXT", data=b"x")
        self.assertListing(v, "lead-back", [
            at("\\ROOTSELF", "<LOOP>"),
            at("\\SUB", "<DIR>"),
            at("\\SUB\\ME", "<LOOP>"),
            at("\\SUB\\UP", "<LOOP>"),
            at("\\SUB\\UPSECOND", "<LOOP>"),
            at("\\SUB\\AFTER.TXT"),
            at("\\LAST.TXT"),
        ])

    def test_siblings_sharing_clusters_list_each_cluster_once(self):
        v = small()
        a = v.root.dir("A", chain=[70, 71])
        for i in range(14):
            a.file("A%02d.TXT" % i, size=1, cluster=0)
        a.file("SHARED.TXT", size=1, cluster=0)  # first entry of cluster 71
        v.root.raw(raw(b"B          ", ATTR_DIR, 70, 0))  # the same chain
        b2 = v.root.dir("C", chain=[72])  # merges into A's second cluster
        for i in range(14):
            b2.file("C%02d.TXT" % i, size=1, cluster=0)
        v.set_fat(72, 71)
        # B's chain was listed as A's; C's ends where it joins A's.
        self.assertListing(v, "siblings", [at("\\A", "<DIR>")] +
                           [at("\\A\\A%02d.TXT" % i) for i in range(14)] +
                           [at("\\A\\SHARED.TXT"), at("\\B", "<LOOP>"), at("\\C", "<DIR>")] +
                           [at("\\C\\C%02d.TXT" % i) for i in range(14)])

    def test_first_cluster_not_below_cluster_count(self):
        v = small()
        d = v.root.dir("REAL", chain=[80])
        d.file("INSIDE.TXT", data=b"x")
        v.root.raw(raw(b"TOPBITS    ", ATTR_DIR, 0x10000000 | 80, 0))
        v.root.raw(raw(b"ALLTOP     ", ATTR_DIR, 0xF0000000 | 80, 0))
        count = v.spf * 512 // 4
        v.root.raw(raw(b"PASTFAT    ", ATTR_DIR, count, 0))
        self.assertListing(v, "top-bits", [
            at("\\REAL", "<DIR>"), at("\\REAL\\INSIDE.TXT"),
            at("\\TOPBITS", "<DIR>"), at("\\ALLTOP", "<DIR>"), at("\\PASTFAT", "<DIR>"),
        ])

    def test_end_marks_end_chains_of_the_largest_fat(self):
        # 2^28 entries (mkfs.fat's largest layout): the end marks' numbers are
        # entries of the table, and still end every chain. The FATs are
        # sparse, the data region 64 clusters.
        v = fatimg.Volume(sectors_per_fat=1 << 21, total_sectors=32 + (2 << 21) + 64 * 8)
        sub = v.root.dir("SUB", chain=[5, 6])
        sub.file("INNER.TXT", data=b"x", chain=[9])
        v.root.file("TOP.TXT", data=b"hello", chain=[10])
        v.set_fat(10, 0x0FFFFFF8)
        v.set_fat(6, 0x0FFFFFF7)  # the bad mark ends a chain too
        expected = [at("\\SUB", "<DIR>"), at("\\SUB\\INNER.TXT"), at("\\TOP.TXT", 5)]
        self.assertListing(v, "largest-fat", expected)
        r = h.run_image(os.path.join(WORK, "largest-fat.img"), "-L", timeout=300)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertEqual(split_report(r, closing=False)[0], expected)
        os.remove(os.path.join(WORK, "largest-fat.img"))

    def test_directory_cluster_past_end_of_image(self):
        v = small()
        v.root.file("FIRST.TXT", data=b"x")
        ok = v.root.dir("OK", chain=[90])
        ok.file("IN.TXT", data=b"x")
        bad = v.root.dir("BAD", chain=[100, 101])
        bad.file("NEVER.TXT", size=1, cluster=0)
        v.root.file("LAST.TXT", data=b"x")
        (lines, after), name = self.listing(v, "past-end", truncate=v.cluster_offset(101))
        self.assertEqual(lines, [at("\\FIRST.TXT"), at("\\OK", "<DIR>"), at("\\OK\\IN.TXT"),
                                 at("\\BAD", "<DIR>")])
        self.assertEqual(h.compare(after, h.error_report("Stream read error", name)), [])

    def test_sectors_per_cluster_0_finishes(self):
        v = small()
        v.root.file("A.TXT", data=b"x")
        v.set_fat(2, 3)
        v.set_fat(3, 2)
        v.set_boot("sectors_per_cluster", 0)
        self.assertListing(v, "spc0", [])

    def test_5000_levels(self):
        levels = 5000
        v = small(total_sectors=8192)
        first = 100
        # Built flat, one cluster per level: entries ".", ".." and the next
        # level's "D"; the last level holds END.TXT.
        v.root.raw(raw(b"D          ", ATTR_DIR, first, 0))
        for i in range(levels):
            c = first + i
            body = entry(".", ATTR_DIR, c) + entry("..", ATTR_DIR, c - 1 if i else 0)
            body += (raw(b"D          ", ATTR_DIR, c + 1, 0) if i + 1 < levels
                     else raw(b"END     TXT", size=5))
            v.write_cluster(c, body)
            v.set_fat(c, EOC)
        (lines, after), _ = self.listing(v, "deep")
        self.assertEqual(after, [])
        self.assertEqual(len(lines), levels + 1)
        self.assertEqual(lines[0], at("\\D", "<DIR>"))
        self.assertEqual(lines[-2], at("\\D" * levels, "<DIR>"))
        self.assertEqual(lines[-1], at("\\D" * levels + "\\END.TXT", "5   "))

    def test_cross_linked_levels_finish(self):
        # Every level's 16 entries name the next level: 16^8 paths if each
        # were walked. The walk stops entering once it has read as many
        # directory bytes as the image holds.
        v = small(total_sectors=2048)
        levels, first = 8, 200
        for i in range(16):
            v.root.raw(raw(b"D%02d        " % i, ATTR_DIR, first, 0))
        for level in range(levels):
            c = first + level
            v.write_cluster(c, b"".join(raw(b"D%02d        " % i, ATTR_DIR, c + 1, 0)
                                        if level + 1 < levels else raw(b"F%02d        " % i)
                                        for i in range(16)))
            v.set_fat(c, EOC)
        (lines, after), _ = self.listing(v, "cross-linked")
        self.assertEqual(after, [])
        self.assertEqual(lines[:levels + 1],
                         [at("\\D00" * n, "<DIR>") for n in range(1, levels + 1)] +
                         [at("\\D00" * levels + "\\F00")])
        entered = sum(1 for t in lines if "<DIR>" in t)
        self.assertLessEqual(entered * 512, 2048 * 512)
        self.assertIn("<LOOP>", lines[-1])

    @unittest.skipIf(h.is_windows(), "the terminal case runs the Linux build on a pty")
    def test_control_bytes_masked_only_on_a_terminal(self):
        # C0 controls, and the UTF-8 forms of C1 controls (C2 80 to C2 9F,
        # CSI C2 9B among them): one "?" each. C2 before a byte outside
        # 80-9F, and 80-9F after another byte, are no controls.
        v = small()
        v.root.raw(raw(b"A\x01\x1BB    T\x7FT"))
        v.root.raw(raw(b"\xC2\x9B2J    \xC2\x80\xC2"))
        v.root.raw(raw(b"\xC2\x9F\xC2\xA0\xC3\x9B\x9B\xC2   "))
        v.root.dir("D\x02E\xC2\x9BH", chain=[110]).file("F.TXT", data=b"x")
        (lines, _), name = self.listing(v, "control")
        self.assertEqual(lines, [at("\\A\x01\x1BB.T\x7FT"), at("\\\xC2\x9B2J.\xC2\x80\xC2"),
                                 at("\\\xC2\x9F\xC2\xA0\xC3\x9B\x9B\xC2"),
                                 at("\\D\x02E\xC2\x9BH", "<DIR>"),
                                 at("\\D\x02E\xC2\x9BH\\F.TXT")])

        out, _ = h.run_on_terminal([h.linux_binary(), name], cwd=WORK,
                                   env=dict(os.environ, LC_ALL="C"))
        text = out.decode("latin-1")
        for expected in ("  \\A??B.T?T\r", "  \\?2J.?\xC2\r", "  \\?\xC2\xA0\xC3\x9B\x9B\xC2\r",
                         "  \\D?E?H\r", "  \\D?E?H\\F.TXT\r"):
            self.assertIn(expected, text)
        self.assertNotIn("\x01", text)
        self.assertNotIn("\xC2\x9B", text)


LOCALES = os.path.join(WORK, "locales")


def make_locales():
    """de_DE ("." between the date's fields, "," before decimals) and fi_FI
    ("." between the time's too), compiled into a folder of this suite for
    LOCPATH; None where localedef or its sources are missing."""
    if not shutil.which("localedef") or not os.path.isdir("/usr/share/i18n/locales"):
        return None
    for name in ("de_DE", "fi_FI"):
        if not os.path.isdir(os.path.join(LOCALES, name + ".UTF-8")):
            os.makedirs(LOCALES, exist_ok=True)
            subprocess.run(["localedef", "-i", name, "-f", "UTF-8",
                            os.path.join(LOCALES, name + ".UTF-8")], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return LOCALES


@unittest.skipIf(h.is_windows(), "POSIX locales")
class LocaleSeparators(unittest.TestCase):
    """The listing's date, time and decimal separators come from the user's
    LC_TIME and LC_NUMERIC, each as LC_ALL, the category's own variable or
    LANG names it."""

    def test_each_separator_from_its_category(self):
        locales = make_locales()
        if locales is None:
            self.skipTest("localedef and the locale sources (Debian package locales)")
        v = small()
        v.root.file("HALF.BIN", data=b"x" * 1536)
        path = v.save(os.path.join(WORK, "locale.img"))
        base = {k: v for k, v in os.environ.items() if not (k.startswith("LC_") or k == "LANG")}
        base.update(LOCPATH=locales, TZ="UTC")
        de, fi = "de_DE.UTF-8", "fi_FI.UTF-8"
        cases = [
            ({}, "01/01/2020  12:00", "1.50 KB"),
            ({"LANG": "C.UTF-8"}, "01/01/2020  12:00", "1.50 KB"),
            ({"LC_ALL": de}, "01.01.2020  12:00", "1,50 KB"),
            ({"LANG": de}, "01.01.2020  12:00", "1,50 KB"),
            ({"LANG": de, "LC_ALL": "C"}, "01/01/2020  12:00", "1.50 KB"),
            ({"LC_TIME": de}, "01.01.2020  12:00", "1.50 KB"),
            ({"LC_NUMERIC": de}, "01/01/2020  12:00", "1,50 KB"),
            ({"LC_ALL": fi}, "01.01.2020  12.00", "1,50 KB"),
            # Another category naming a locale that does not exist leaves
            # the two read alone.
            ({"LC_TIME": de, "LC_CTYPE": "xx_XX.UTF-8"}, "01.01.2020  12:00", "1.50 KB"),
            ({"LC_ALL": "xx_XX.UTF-8"}, "01/01/2020  12:00", "1.50 KB"),
        ]
        for extra, stamp, size in cases:
            with self.subTest(**extra):
                p = subprocess.run([h.linux_binary(), os.path.basename(path)],
                                   cwd=WORK, env=dict(base, **extra), input=b"\n",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertIn(listing_line(stamp, size, "\\HALF.BIN").encode(), p.stdout)


if __name__ == "__main__":
    unittest.main()
