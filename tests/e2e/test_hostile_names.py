"""Names and entries built to overrun the analyst's writers (-L, -D, -l,
--json, --body): long names of 20 full slots, JSON lines at their widest,
and names that hold path separators, lone surrogates, controls and the
body file's field and row separators. Every mode must end normally with the
whole name in its reversible form."""
import json
import os
import unittest

import struct

import harness as h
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
