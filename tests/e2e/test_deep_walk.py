"""Trees hundreds of thousands of levels deep: the walk's memory per open
level stays a few words, so the whole walk fits in 16 MiB above the FAT.

The listing of such a tree prints terabytes (every line carries its whole
path), so these run walk_probe, which walks the tree as the listing does,
with the listing's filter, and prints its peak memory before and after the
walk."""
import os
import re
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


if __name__ == "__main__":
    unittest.main()
