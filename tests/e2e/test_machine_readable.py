"""--json and --body: JSON Lines that Python's json module and jq both read,
entries equal to the text listing's, a body file equal to `fls -r -m /`'s
that mactime reads alike, reversible escapes of bytes that are not UTF-8,
stamps that do not convert, damaged volumes and the end of the run."""
import json
import os
import re
import subprocess
import unittest

import damaged_cases
import harness as h
import test_listing_options_real as real
from fatimg import dos_date, dos_time, entry

ENV = real.ENV


def json_lines(test, result):
    """The objects of a --json run, each line checked with json and jq."""
    text = result.out.decode("utf-8")
    test.assertFalse("Pulsa" in text or "\r\n\r\n" in text, text[-200:])
    lines = text.split(h.eol().decode())
    test.assertEqual(lines[-1], "", "the last line ends")
    objects = [json.loads(line) for line in lines[:-1]]
    for o in objects:
        test.assertIn("type", o)
    jq = subprocess.run([h.tool("jq"), "-c", "."], input=result.out, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
    test.assertEqual(jq.returncode, 0, jq.stderr)
    test.assertEqual(len(jq.stdout.splitlines()), len(objects))
    return objects


def fls_body(path):
    p = subprocess.run([h.tool("fls"), "-r", "-m", "/", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=ENV)
    if p.returncode != 0:
        return None
    # fls adds virtual files of its own ($MBR, $FAT1, $FAT2, $OrphanFiles).
    return [r for r in p.stdout.decode("utf-8", "replace").splitlines()
            if not r.split("|")[1].startswith("/$")]


def mactime(test, rows):
    body = os.path.join(h.work_dir("machine-readable"), "timeline.body")
    with open(body, "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    p = subprocess.run([h.tool("mactime"), "-b", body, "-z", "UTC", "-d"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    test.assertEqual((p.returncode, p.stderr), (0, b""))
    return p.stdout.decode("utf-8", "replace").splitlines()


class RealVolume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = real.image()

    def body(self, *args):
        r = h.run_image(self.path, "--body", *args)
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        return r.out.decode("utf-8").split(h.eol().decode())[:-1]

    def test_body_rows_equal_fls_deleted_entries_included(self):
        fls = fls_body(self.path)
        if fls is None:
            self.skipTest("fls can't read the volume")
        mine = self.body("-L", "-D", "--codepage", "850")
        self.assertEqual(len(mine), len(fls))
        for m, f in zip(mine, fls):
            m, f = m.split("|"), f.split("|")
            # fls shows short names outside ASCII as "^".
            if "^" in f[1]:
                self.assertEqual(len(m[1]), len(f[1]), (m, f))
                m[1] = f[1]
            self.assertEqual(m, f)
        self.assertTrue(any(r.split("|")[1].endswith(" (deleted)") for r in mine))

    def test_mactime_gives_the_same_timeline(self):
        fls = fls_body(self.path)
        if fls is None:
            self.skipTest("fls can't read the volume")
        mine = self.body("-L", "-D")
        # Names aside (the "^" of fls), row by row the same timeline.
        names = {m.split("|")[1]: f.split("|")[1] for m, f in zip(mine, fls)}
        ours = mactime(self, ["|".join(r.split("|")[:1] + [names[r.split("|")[1]]] +
                                       r.split("|")[2:]) for r in mine])
        self.assertEqual(ours, mactime(self, fls))
        self.assertGreater(len(ours), len(mine))

    def test_body_without_long_names_gives_short_names(self):
        names = [r.split("|")[1] for r in self.body()]
        self.assertIn("/LONGFI~1.DAT", names)
        self.assertFalse(any(n.endswith(" (deleted)") for n in names))
        self.assertTrue(all(n.startswith("/") and "\\" not in n for n in names))

    def test_json_entries_equal_the_text_listing(self):
        for args in (["-L", "-D", "--codepage", "850"], []):
            r = h.run_image(self.path, "--json", *args)
            self.assertEqual(r.rc, h.OK_RC, r.err)
            objects = json_lines(self, r)
            self.assertEqual([o["type"] for o in objects[:2]], ["boot_sector", "census"])
            mine = [(o["deleted"], o["path"][1:], o["write"].replace("T", " "),
                     None if o["kind"] == "dir" else o["size"])
                    for o in objects if o["type"] == "entry" and o["kind"] != "label"]
            text = real.ours(self.path, *(args or ["--codepage", "437"]))
            self.assertEqual(mine, text)

    def test_json_entries_match_mdir(self):
        out = subprocess.run([h.tool("mdir"), "-/", "-a", "-i", self.path, "::"], env=ENV,
                             check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
        # mdir: "NAME EXT SIZE-or-<DIR> YYYY-MM-DD H:MM long name", per directory.
        row = re.compile(r"^(\S+) +(?:(\S{1,3}) +)?(\d+|<DIR>) +(\d{4}-\d\d-\d\d) +(\d+):(\d\d)"
                         r"  ?(.*)$")
        mdir, where = set(), ""
        for text in out.splitlines():
            if text.startswith("Directory for ::"):
                where = text[len("Directory for ::"):].rstrip("/") + "/"
                continue
            m = row.match(text)
            if not m or text[:1] == ".":
                continue
            base, ext, size, day, hour, minute, long_name = m.groups()
            mdir.add((where + (long_name.strip() or base + ("." + ext if ext else "")),
                      None if size == "<DIR>" else int(size),
                      "%s %02d:%s" % (day, int(hour), minute)))
        r = h.run_image(self.path, "--json", "-L", "--codepage", "850")
        mine = {(o["path"], None if o["kind"] == "dir" else o["size"],
                 o["write"][:16].replace("T", " "))
                for o in json_lines(self, r) if o["type"] == "entry" and o["kind"] != "label"}
        self.assertEqual(mine, mdir)


class CraftedValues(unittest.TestCase):
    """Bytes that are not UTF-8 and stamps that do not convert."""

    @classmethod
    def setUpClass(cls):
        v = h.small_volume(label=b"BAD\xff\xfeLBL  ")
        v.root.label(b"BAD\xff\xfeLBL  ")
        v.root.file("GOOD.TXT", b"abc", stamp=(2021, 2, 3, 4, 5, 6))
        v.root.raw(entry("ODD.TXT", size=7, date=dos_date(2021, 2, 30), time=dos_time(25, 0, 0),
                         cdate=dos_date(2021, 2, 3), ctime=dos_time(4, 5, 6), adate=0))
        cls.path = os.path.join(h.work_dir("machine-readable"), "crafted.img")
        v.save(cls.path)

    def test_json_escapes_bytes_reversibly_and_keeps_stored_fields(self):
        r = h.run_image(self.path, "--json")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn(rb'"volume_label":"BAD\udcff\udcfeLBL"', r.out)
        objects = json_lines(self, r)
        boot = objects[0]
        self.assertEqual(boot["volume_label"].encode("utf-8", "surrogateescape"),
                         b"BAD\xff\xfeLBL")
        entries = {o["short_name"]: o for o in objects if o["type"] == "entry"}
        good, odd = entries["GOOD.TXT"], entries["ODD.TXT"]
        self.assertEqual((good["write"], good["access"], good["size"]),
                         ("2021-02-03T04:05:06", "2021-02-03", 3))
        self.assertEqual(odd["write"], {"year": 2021, "month": 2, "day": 30, "hour": 25,
                                        "minute": 0, "second": 0})
        self.assertEqual((odd["creation"], odd["access"]),
                         ("2021-02-03T04:05:06", {"year": 1980, "month": 0, "day": 0}))

    def test_body_writes_0_for_stamps_that_do_not_convert(self):
        r = h.run_image(self.path, "--body")
        self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
        rows = {row.split("|")[1]: row.split("|")
                for row in r.out.decode("utf-8", "replace").split(h.eol().decode())[:-1]}
        self.assertEqual(rows["/ODD.TXT"][6:], ["7", "0", "0", "0", "1612325106"])
        self.assertEqual(rows["/GOOD.TXT"][6:],
                         ["3", "1612310400", "1612325106", "0", "1612325106"])


class DamagedAndEnd(unittest.TestCase):
    def test_damaged_volumes_give_json_that_parses(self):
        work = h.work_dir("damaged")
        for case in damaged_cases.cases():
            if case.big or "--body" in case.args:
                continue
            with self.subTest(case.name):
                path = case.image(work)
                r = h.run_image(path, "--json", *case.args)
                self.assertEqual(r.rc, h.ERROR_RC if case.error else h.OK_RC, r.err)
                objects = json_lines(self, r)
                if case.error:
                    error = [o for o in objects if o["type"] == "error"]
                    self.assertEqual([o["message"] for o in error], [case.error])
                    self.assertEqual(objects[-len(error) - len(
                        [o for o in objects if o["type"] == "hint"]):][0]["type"], "error")
                    self.assertIn(b"fatscope: " + case.error.encode(), r.err)

    def test_failure_missing_source_and_hints(self):
        r = h.run(["no-such.img", "--json"])
        self.assertEqual(r.rc, h.ERROR_RC)
        objects = json_lines(self, r)
        self.assertEqual(objects[0]["type"], "error")
        self.assertEqual(objects[0]["argument"], "no-such.img")
        r = h.run(["no-such.img", "--body"])
        self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
        self.assertTrue(r.err.startswith(b"fatscope: "), r.err)

    def test_check_as_json_keeps_its_exit_status(self):
        v = h.small_volume()
        v.root.file("A.TXT", b"x")
        path = os.path.join(h.work_dir("machine-readable"), "check.img")
        v.save(path)
        with open(path, "r+b") as f:  # the FAT copies now differ
            f.seek((32 + v.spf) * 512 + 4 * 9)
            f.write(b"\xff\xff\xff\x0f")
        text = h.run_image(path, "--check")
        r = h.run_image(path, "--check", "--json")
        self.assertEqual((r.rc, text.rc), (4, 4))
        objects = json_lines(self, r)
        self.assertEqual(objects[0]["type"], "layout")
        self.assertEqual(objects[-1]["type"], "summary")
        self.assertFalse(objects[-1]["clean"])
        self.assertEqual(objects[-1]["findings"],
                         len([o for o in objects if o["type"] == "finding"]))

    def test_options_that_clash(self):
        for args in (["--json", "--body"], ["--body", "--check"], ["--partitions", "--body"]):
            with self.subTest(args):
                r = h.run(["x.img"] + args)
                self.assertEqual((r.rc, r.out), (h.USAGE_RC, b""))
                self.assertIn(b"don't go together", r.err)


if __name__ == "__main__":
    unittest.main()
