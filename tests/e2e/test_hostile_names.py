"""Names and entries built to overrun the analyst's writers (-L, -D, -l,
--json, --body): long names of 20 full slots, JSON lines at their widest,
and names that hold path separators, lone surrogates, controls and the
body file's field and row separators. Every mode must end normally with the
whole name in its reversible form."""
import json
import os
import re
import unittest

import struct

import harness as h
import test_machine_readable as mr
from fatimg import entry, long_name_entries

WORK = h.work_dir("hostile-names")
EURO = "\u20ac"  # 3 bytes of UTF-8
FULL = EURO * 260  # every unit of 20 slots: 780 bytes of UTF-8


def json_entries(result):
    lines = result.out.decode("utf-8").split(h.eol().decode())[:-1]
    return [o for o in map(json.loads, lines) if o["type"] == "entry"]


def body_rows(result):
    return [row.split("|") for row in result.out.decode("utf-8").split(h.eol().decode())[:-1]]


class TwentySlots(unittest.TestCase):
    """A sound set of 20 slots decodes to 260 units, 780 bytes of UTF-8,
    past the 255 units Windows writes."""

    @classmethod
    def setUpClass(cls):
        v = h.small_volume()
        v.root.file("LONG~1.TXT", size=1, long_name=FULL)
        d = v.root.dir("DIR~1", long_name=FULL)
        d.file("INNER~1.TXT", size=2, long_name=FULL)
        d.raw(b"\xE5" + entry("ONE~1   TXT")[1:])  # a deleted entry, its slots before it
        cls.path = v.save(os.path.join(WORK, "twenty-slots.img"))

    def test_every_mode_shows_the_whole_name(self):
        for args in (["-L"], ["-l", "-L", "-D"]):
            with self.subTest(args=args):
                r = h.run_image(self.path, *args)
                self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
                text = r.out.decode("utf-8")
                self.assertIn(FULL + "\\" + FULL if args == ["-L"] else FULL, text)
        r = h.run_image(self.path, "--json", "-L", "-D")
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        paths = [o["path"] for o in json_entries(r)]
        self.assertIn("/" + FULL + "/" + FULL, paths)
        r = h.run_image(self.path, "--body", "-L", "-D")
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        rows = body_rows(r)
        self.assertIn("/" + FULL + "/" + FULL, [row[1] for row in rows])
        self.assertTrue(all(len(row) == 11 for row in rows), rows)


def widest(name=b"\x01"):
    """An entry whose JSON line is at its widest: every number at its most
    digits, every stamp invalid (written as an object of its fields)."""
    return struct.pack("<11sBBBHHHHHHHI", name.ljust(11), 0xE6, 0, 0xFF, 0xFFFF, 0xFFFF, 0xFFFF,
                       0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF)


class WidestJsonLines(unittest.TestCase):
    """400 JSON entry lines at their widest, a long name of one control unit
    each (6 bytes of JSON per byte, so the names leave no slack). The first
    entry's long name steers the lines so that one meets the end of the
    console's buffer within the bytes that a room counted short misses (its
    length differs with the line end, hence one per build)."""

    def test_every_line_is_written_whole(self):
        v = h.small_volume()
        v.root.file("FILL", size=0, long_name="f" * (79 if h.is_windows() else 131))
        e = widest()
        for _ in range(400):
            for s in long_name_entries("\x01", e[:11]):
                v.root.raw(s)
            v.root.raw(e)
        path = v.save(os.path.join(WORK, "widest-json.img"))
        r = h.run_image(path, "--json", "-L")
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        entries = json_entries(r)
        self.assertEqual(len(entries), 401)
        self.assertEqual(entries[-1]["write"], {"year": 2107, "month": 15, "day": 31, "hour": 31,
                                                "minute": 63, "second": 62})
        self.assertEqual(entries[-1]["creation"]["hundredths"], 255)


def unescape(text):
    """The stored name back from its shown form: %XX is the byte XX, a lone
    surrogate the 3 bytes UTF-8 would give it."""
    out, i, raw = bytearray(), 0, text.encode("utf-8")
    while i < len(raw):
        if raw[i:i + 1] == b"%" and re.fullmatch(rb"[0-9A-Fa-f]{2}", raw[i + 1:i + 3]):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return bytes(out).decode("utf-8", "surrogatepass")


def units(text):
    return text.encode("utf-16-le", "surrogatepass")


# Pairs of names stored apart that used to show alike: (short name bytes,
# long name or None), each shown as the name after it.
MERGING = [
    (b"SLASH~1    ", "a/b", "a%2Fb"),
    (b"BACK~1     ", "a\\b", "a%5Cb"),
    (b"LONE~1     ", units("x\ud800"), "x%ED%A0%80"),
    (b"FFFD~1     ", "x\ufffd", "x\ufffd"),
    (b"PCT~1      ", "%41", "%2541"),
    (b"PCT~2      ", "A", "A"),
    (b"PCT~3      ", "100%", "100%"),
    (b" LEAD   TXT", None, " LEAD.TXT"),
    (b"LEAD    TXT", None, "LEAD.TXT"),
    (b"CTRL\x01   \x02XT", None, "CTRL%01.%02XT"),
    (b"CTRL    XT ", None, "CTRL.XT"),
    (b"NUL\x00X   TXT", None, "NUL%00X.TXT"),
    (b"DOT.X   TXT", None, "DOT%2EX.TXT"),
    (b"DOT     XTX", None, "DOT.XTX"),
    (b"BAR|X   TXT", None, "BAR%7CX.TXT"),
]


class NamesThatMerge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        v = h.small_volume()
        d = v.root.dir("D")
        for short, long, _ in MERGING:
            e = entry(short, size=1)
            if long is not None:
                for s in long_name_entries(long, short):
                    d.raw(s)
            d.raw(e)
        d.file("PIPE~1.TXT", size=2, long_name="a|b\r\nc.txt")
        d.file("RLO~1.EXE", size=3, long_name="invoice\u202etxt.exe")
        cls.path = v.save(os.path.join(WORK, "merging.img"))
        cls.shown = [shown for _, _, shown in MERGING] + ["a%7Cb%0D%0Ac.txt", "invoice\u202etxt.exe"]

    def test_every_listing_shows_each_name_apart_and_reversibly(self):
        expected = ["D"] + ["D/" + s for s in self.shown]
        r = h.run_image(self.path, "-l", "-L")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        text = r.out.decode("utf-8").split(h.eol().decode())
        sep = "\\" if h.is_windows() else "/"
        start = text.index(h.CENSUS_HEADING) + h.CENSUS_LINES
        paths = [line.split(" ", 5)[5][1:] for line in text[start:-1]]
        self.assertEqual(paths, [p.replace("/", sep) for p in expected])
        r = h.run_image(self.path, "--json", "-L")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertNotIn(b"\\ud8", r.out)
        self.assertEqual([o["path"] for o in json_entries(r)], ["/" + p for p in expected])
        r = h.run_image(self.path, "--body", "-L")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        rows = body_rows(r)
        # mactime decodes %XX in every field: each escape's "%" is %25 there.
        self.assertEqual([row[1] for row in rows],
                         ["/" + re.sub(r"%(?=[0-9A-Fa-f]{2})", "%25", p) for p in expected])
        self.assertTrue(all(len(row) == 11 for row in rows), rows)
        # Each shown name reads back as the name stored.
        for (short, long, _), shown in zip(MERGING, self.shown):
            if long is not None:
                stored = long if isinstance(long, str) else long.decode("utf-16-le", "surrogatepass")
                self.assertEqual(unescape(shown), stored)

    def test_mactime_reads_every_row_and_shows_the_listings_form(self):
        r = h.run_image(self.path, "--body", "-L")
        rows = r.out.decode("utf-8").split(h.eol().decode())[:-1]
        timeline = mr.mactime(self, rows)
        for name in ("a%7Cb%0D%0Ac.txt", "invoice\u202etxt.exe"):
            self.assertTrue(any('"/D/%s"' % name in line for line in timeline), name)

    def test_default_listing_is_unchanged(self):
        base = h.run_image(self.path)
        self.assertEqual(base.rc, h.OK_RC)
        self.assertIn(b"\\D\\LEAD.TXT", base.out)
        self.assertEqual(base.out.count(b"\\D\\LEAD.TXT"), 2)  # " LEAD" trimmed as stored

    @unittest.skipIf(h.is_windows(), "a pseudo-terminal needs the Linux build")
    def test_terminal_masks_bidirectional_controls(self):
        cmd, env = h.tool_command([self.path, "-L"])
        out, rc = h.run_on_terminal(cmd, env=env)
        self.assertEqual(rc, h.OK_RC)
        self.assertIn("\\D\\invoice?txt.exe\r\n", out.decode("utf-8"))
        self.assertNotIn("\u202e", out.decode("utf-8"))


class MachineReadablePaths(unittest.TestCase):
    def test_findings_name_entries_by_their_json_path(self):
        v = h.small_volume()
        d = v.root.dir("SUB")
        d.file("F2.BIN", size=8192, chain=[20, 21])
        d.file("F3.BIN", size=8192, chain=[22, 21])  # shares cluster 21
        path = v.save(os.path.join(WORK, "cross-link.img"))
        r = h.run_image(path, "--check", "--json")
        self.assertEqual(r.rc, 4, r.err)
        lines = r.out.decode("utf-8").split(h.eol().decode())[:-1]
        found = [o for o in map(json.loads, lines) if o["type"] == "finding"]
        paths = {p for o in found for p in (o.get("path"), o.get("other_path")) if p}
        self.assertEqual(paths, {"/SUB/F2.BIN", "/SUB/F3.BIN"})
        entries = {o["path"] for o in json_entries(h.run_image(path, "--json"))}
        self.assertLessEqual(paths, entries)

    def test_empty_mbr_entries_are_empty(self):
        disk = h.fatimg.Disk()
        disk.partition(0, h.small_volume())
        path = disk.save(os.path.join(WORK, "one-partition.img"))
        r = h.run_image(path, "-MBR", "--json")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        lines = r.out.decode("utf-8").split(h.eol().decode())[:-1]
        names = [o["type_name"] for o in map(json.loads, lines) if o["type"] == "mbr_entry"]
        self.assertEqual(names, ["FAT32 LBA", "Empty", "Empty", "Empty"])


if __name__ == "__main__":
    unittest.main()
