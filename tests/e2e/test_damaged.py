"""Damaged volumes: every run must end with a whole report (the listing or
the error report, then the closing lines), whatever the volume claims."""
import re
import unittest

import damaged_cases
import harness

CLOSING = harness.closing_bytes()
EOL = harness.eol()


class DamagedVolumes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = harness.work_dir("damaged")
        cls.cases = {c.name: c for c in damaged_cases.cases()}

    def run_case(self, name, timeout=120):
        case = self.cases[name]
        path = case.image(self.work)
        result = harness.run_image(path, *case.args, timeout=timeout)
        self.assertEqual(result.rc, harness.ERROR_RC if case.error else harness.OK_RC, result.err)
        self.assertTrue(result.out.endswith(CLOSING), result.out[-300:])
        return case, result

    def test_report_tails(self):
        # The listing is exactly what follows the census ("" first), or the
        # error report follows the last section printed.
        before_error = {
            "fats_255": ["Root cluster:        2", ""],
            "fat_gigabytes": ["Root cluster:        2", ""],
            "partition_past_end": ["Go to partition 0 ...", ""],
        }
        for name, case in self.cases.items():
            if case.big or not (case.tail or case.error):
                continue
            with self.subTest(case=name):
                _, result = self.run_case(name)
                expected = list(case.tail)
                if case.error:
                    expected = before_error[name] + harness.error_report(
                        case.error, name + ".img")
                expected += harness.CLOSING
                lines = result.lines
                problems = harness.compare(lines[-len(expected):], expected)
                self.assertEqual(problems, [], "\n".join(lines[-len(expected) - 5:]))
                if case.error:
                    self.assertNotIn("=== Clusters ===", lines)

    def test_cross_linked_directories_list_each_once_then_stop(self):
        _, result = self.run_case("cross_linked")
        lines = result.lines
        start = lines.index("Bad:  0") + 2
        body = lines[start:-3]
        date = damaged_cases.DATE
        self.assertEqual(body[:4], [
            date + "       <DIR>  \\A", date + "        1     \\A\\X.TXT",
            date + "       <DIR>  \\B", date + "        1     \\B\\X.TXT"])
        rung = re.compile(r"00/00/1980  00:00  +(<DIR>|<LOOP>)  (\\R\d\d)+")
        rungs = body[4:]
        self.assertTrue(all(rung.fullmatch(line) for line in rungs), rungs[:5])
        # Listed naively the rungs give 16^8 lines; the walk stops entering
        # once it has read as many directory bytes as the image holds.
        self.assertLess(len(rungs), 20000)
        self.assertTrue(rungs[-1].endswith("\\R15") and "<LOOP>" in rungs[-1], rungs[-1])
        self.assertIn("\\R00" * 9, "\n".join(rungs))  # the ladder's full depth

    def test_directory_of_two_million_entries(self):
        _, result = self.run_case("big_directory", timeout=300)
        out = result.out
        census_end = EOL + b"Bad:  0" + EOL + EOL
        start = out.index(census_end) + len(census_end)
        body = out[start:-len(CLOSING)].split(EOL)
        date = damaged_cases.DATE.encode()
        first = damaged_cases._base36(0, b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")
        last = damaged_cases._base36(damaged_cases.BIG_ENTRIES - 1,
                                     b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")
        self.assertEqual(len(body), 1 + damaged_cases.BIG_ENTRIES)
        self.assertEqual(body[0], date + b"       <DIR>  \\BIG")
        self.assertEqual(body[1], date + b"        1     \\BIG\\" + first)
        self.assertEqual(body[-1], date + b"        1     \\BIG\\" + last)
        self.assertEqual(set(body[2:-1]), {date + b"        1     \\BIG\\F"})

    def test_tree_of_five_thousand_levels(self):
        _, result = self.run_case("deep_tree", timeout=300)
        out = result.out
        census_end = EOL + b"Bad:  0" + EOL + EOL
        start = out.index(census_end) + len(census_end)
        body = out[start:-len(CLOSING)].split(EOL)
        date = damaged_cases.DATE
        expected, path = [], "\\"
        for level in range(damaged_cases.DEPTH):
            name = "LEVEL%03d" % (level % 1000)
            expected.append("%s       <DIR>  %s%s" % (date, path, name))
            path += name + "\\"
        expected.append("%s        7     %sBOTTOM.TXT" % (date, path))
        self.assertEqual(len(body), len(expected))
        for i, (got, want) in enumerate(zip(body, expected)):
            if got != want.encode():
                self.fail("line %d: %r..." % (i, got[:120]))

    def test_control_bytes_in_names_as_stored_when_redirected(self):
        _, result = self.run_case("control_names")
        date = damaged_cases.DATE.encode()
        lines = [b"Bad:  0", b"", date + b"       <DIR>  \\CTRL"]
        for i, (_, name) in enumerate(damaged_cases.CONTROL_NAMES):
            lines.append(date + b"  " + (b"%d   " % i).rjust(10) + b"  \\CTRL\\" + name)
        expected = EOL.join(lines)
        self.assertTrue(result.out.endswith(expected + CLOSING), result.out[-400:])


if __name__ == "__main__":
    unittest.main()
