"""Trees hundreds of thousands of levels deep: the walk's memory per open
level stays a few words, so the whole walk fits in 16 MiB above the FAT.

The listing of such a tree prints terabytes (every line carries its whole
path), so these run walk_probe, which walks the tree as the listing does,
with the listing's filter, and prints its peak memory before and after the
walk."""
import os
import re
import subprocess
import unittest

import damaged_cases
import harness

LEAN = 16 << 20  # bytes the walk may add to what the FAT already took
CASES = [
    # (levels, bytes per sector = bytes per cluster)
    (400000, 32),
    (80000, 512),
]


def probe_command(image):
    if harness.is_windows():
        exe = os.path.join(os.path.dirname(os.environ["FATSCOPE_EXE"]), "walk_probe.exe")
        return [exe, harness.tool_path(image)]
    return [os.path.join(os.path.dirname(harness.linux_binary()), "walk_probe"), image]


class DeepTrees(unittest.TestCase):
    def test_memory_stays_within_the_bound_at_any_depth(self):
        work = harness.work_dir("deep_walk")
        for levels, sector in CASES:
            with self.subTest(levels=levels, cluster_bytes=sector):
                image = os.path.join(work, "deep%d_%d.img" % (levels, sector))
                if not os.path.exists(image):
                    damaged_cases.deep_blank_tree(image + ".part", levels, sector)
                    os.rename(image + ".part", image)
                cmd = probe_command(image)
                if harness.is_windows():
                    result = harness.run_wine(cmd, timeout=1200)
                else:
                    result = harness.sh(*cmd, timeout=600)
                out = result.out.decode() if hasattr(result, "out") else result
                m = re.match(r"entries (\d+) directories (\d+) peak-before (\d+) peak-after (\d+)",
                             out)
                self.assertIsNotNone(m, out)
                entries, directories, before, after = map(int, m.groups())
                # Every level's entry and the file at the bottom; every level entered.
                self.assertEqual((entries, directories), (levels + 1, levels))
                self.assertLess(after - before, LEAN, "%.1f MiB" % ((after - before) / 2**20))


CHECK_LEVELS = 60000


class DeepCheck(unittest.TestCase):
    # --check keeps where each finding's entry lies, not its path, and
    # builds a path only for a line it prints: 120,000 findings 60,000
    # levels deep cost it the levels, not 100 paths of 540 KB (62 MiB).
    def test_check_memory_stays_within_the_bound_at_any_depth(self):
        work = harness.work_dir("deep_walk")
        image = os.path.join(work, "deep_named%d.img" % CHECK_LEVELS)
        if not os.path.exists(image):
            damaged_cases.deep_named_tree(image + ".part", CHECK_LEVELS)
            os.rename(image + ".part", image)
        out = os.path.join(work, "deep_named.out")
        peak = None
        if harness.is_windows():
            result = harness.run_image_to_file(image, out, "--check", timeout=600)
        else:
            figures = os.path.join(work, "deep_named.peak")
            with open(out, "wb") as f:
                rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figures,
                                     harness.linux_binary(), image, "--check"], stdout=f,
                                    timeout=600).returncode
            result = harness.Result(b"", b"", rc)
            with open(figures) as f:
                peak = int(f.read().split()[-1]) << 10
        self.assertEqual(result.rc, 4)
        try:
            eol = harness.eol().decode()
            with open(out, encoding="latin-1", newline="") as f:
                lines = [next(f) for _ in range(24)]
            # The first finding of its kind: the bottom directory has no "." entry.
            path = "".join("/" + damaged_cases.deep_level_name(n) for n in range(CHECK_LEVELS))
            entries = [line for line in lines if line.startswith("Entries: ")]
            self.assertEqual(entries[0], "Entries: %s: \".\" entry missing or wrong%s" % (path, eol))
        finally:
            os.remove(out)
        # ASan's shadow memory and quarantine dwarf what is measured here.
        if peak is not None and not os.environ.get("FATSCOPE_SANITIZED"):
            fat = (CHECK_LEVELS + 8) * 4
            self.assertLess(peak - fat, LEAN, "%.1f MiB" % (peak / 2**20))


if __name__ == "__main__":
    unittest.main()
