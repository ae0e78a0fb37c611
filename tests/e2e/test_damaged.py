"""Damaged volumes: every run must end with a whole report (the listing or
the error report, then the closing lines), whatever the volume claims."""
import collections
import itertools
import os
import unittest

import damaged_cases
import harness
from harness import listing_line

EOL = harness.eol()


def rung_lines(prefix, date, levels):
    """A ladder of `levels` directories, each of 16 entries R00 to R15 that
    all name the next one, listed from `prefix` with each cluster entered
    once: down the R00 entries, then the rest of each level as loops."""
    out = [listing_line(date, "<DIR>", prefix + "\\R00" * k) for k in range(1, levels + 1)]
    for depth in range(levels - 1, -1, -1):
        out += [listing_line(date, "<LOOP>", "%s\\R%02d" % (prefix + "\\R00" * depth, i))
                for i in range(1, 16)]
    return out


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
        self.assertTrue(result.out.endswith(harness.closing_bytes()), result.out[-300:])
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

    def test_cross_linked_directories_list_each_cluster_once(self):
        # B shares A's cluster; every rung's 16 entries name the next rung.
        _, result = self.run_case("cross_linked")
        lines = result.lines
        body = lines[lines.index("Bad:  0") + 2:-len(harness.CLOSING)]
        date = damaged_cases.DATE
        self.assertEqual(body[:3], [
            listing_line(date, "<DIR>", "\\A"), listing_line(date, 1, "\\A\\X.TXT"),
            listing_line(date, "<LOOP>", "\\B")])
        self.assertEqual(body[3:], rung_lines("", "00/00/1980  00:00", 9))

    def test_chain_through_aliases_reads_the_image_once(self):
        # Nothing to list; today's build held the chain's 384 MiB at once.
        case, result = self.run_case("aliasing_chain")
        expected = case.tail + harness.CLOSING
        self.assertEqual(result.lines[-len(expected):], expected)

    def test_tree_of_forty_thousand_32_byte_levels(self):
        date = damaged_cases.DATE
        depth = damaged_cases.DEPTH_32
        expected = (listing_line(date, "<DIR>", "\\" * (level + 1)) for level in range(depth))
        self.assertListingInFile("deep_32_byte_clusters", itertools.chain(expected, [
            listing_line(date, 7, "\\" * (depth + 1) + "BOTTOM.TXT")]))

    def test_deep_fan_out_lists_each_entry_once(self):
        # One line per entry stored: the 10,001 blank directories, then
        # the 8 levels of 16.
        date = damaged_cases.DATE
        deep = damaged_cases.FAN_DEPTH + 1
        expected = (listing_line(date, "<DIR>", "\\" * (n + 1)) for n in range(deep))
        self.assertListingInFile("deep_fan_out", itertools.chain(expected, rung_lines(
            "\\" * deep, date, damaged_cases.FAN_LEVELS)))

    def assertListingInFile(self, name, expected):
        """Compares the listing of a case whose report is too large to hold
        (written to a file, read back a line at a time) with the lines that
        `expected` yields."""
        case = self.cases[name]
        path = case.image(self.work)
        out = path + ".out"
        try:
            result = harness.run_image_to_file(path, out, *case.args, timeout=300)
            self.assertEqual(result.rc, harness.OK_RC, result.err)
            lines = harness.file_lines(out)
            for line in lines:
                if line == "Bad:  0":
                    break
            self.assertEqual(next(lines), "")
            tail = collections.deque()
            count = 0
            for got in lines:
                tail.append(got)
                if len(tail) <= len(harness.CLOSING):
                    continue
                got = tail.popleft()
                want = next(expected, None)
                if got != want:
                    self.fail("line %d: %r..., expected %r..." % (count, got[:80],
                                                                   (want or "")[:80]))
                count += 1
            self.assertIsNone(next(expected, None), "%d lines listed" % count)
            self.assertEqual(list(tail), harness.CLOSING)
        finally:
            if os.path.exists(out):
                os.remove(out)

    def listing_of(self, name):
        """The listing lines of a case's whole report, as bytes: the lines
        between the census and the closing lines."""
        _, result = self.run_case(name, timeout=300)
        out = result.out
        census_end = EOL + b"Bad:  0" + EOL + EOL
        start = out.index(census_end) + len(census_end)
        return out[start:-len(harness.closing_bytes())].split(EOL)

    def test_directory_of_two_million_entries(self):
        body = self.listing_of("big_directory")
        digits = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        first = damaged_cases._base36(0, digits).decode("latin-1")
        last = damaged_cases._base36(damaged_cases.BIG_ENTRIES - 1, digits).decode("latin-1")

        def file_line(name):
            return listing_line(damaged_cases.DATE, 1, "\\BIG\\" + name).encode("latin-1")

        self.assertEqual(len(body), 1 + damaged_cases.BIG_ENTRIES)
        self.assertEqual(body[0], listing_line(damaged_cases.DATE, "<DIR>", "\\BIG").encode())
        self.assertEqual(body[1], file_line(first))
        self.assertEqual(body[-1], file_line(last))
        self.assertEqual(set(body[2:-1]), {file_line("F")})

    def test_tree_of_five_thousand_levels(self):
        body = self.listing_of("deep_tree")
        date = damaged_cases.DATE
        expected, path = [], "\\"
        for level in range(damaged_cases.DEPTH):
            name = "LEVEL%03d" % (level % 1000)
            expected.append(listing_line(date, "<DIR>", path + name))
            path += name + "\\"
        expected.append(listing_line(date, 7, path + "BOTTOM.TXT"))
        self.assertEqual(len(body), len(expected))
        for i, (got, want) in enumerate(zip(body, expected)):
            if got != want.encode():
                self.fail("line %d: %r..." % (i, got[:120]))

    def test_control_bytes_in_names_as_stored_when_redirected(self):
        _, result = self.run_case("control_names")
        date = damaged_cases.DATE
        lines = [b"Bad:  0", b"", listing_line(date, "<DIR>", "\\CTRL").encode()]
        for i, (_, name) in enumerate(damaged_cases.CONTROL_NAMES):
            path = "\\CTRL\\" + name.decode("latin-1")
            lines.append(listing_line(date, i, path).encode("latin-1"))
        expected = EOL.join(lines)
        self.assertTrue(result.out.endswith(expected + harness.closing_bytes()),
                        result.out[-400:])


if __name__ == "__main__":
    unittest.main()
