"""--check on exFAT files whose contiguous runs (no FAT chain) overlap: the
check owns such a run 64 clusters at a time, and must still name the first
cluster of each run that another file holds."""
import os
import re
import unittest

import harness as h
from exfat_cases import exfatimg

WORK = h.work_dir("exfat-overlap")


class ContiguousOverlap(unittest.TestCase):
    def test_first_cluster_held_is_named(self):
        v = exfatimg.Volume(size=16 << 20, cluster_size=4096, label="OVERLAP")
        bpc = 4096
        # In entry order (cluster c is bit c - 2, 64 bits a word): a.bin
        # holds 150-169; b.bin 100-199, from within one word to within
        # another, over a.bin; c.bin one cluster within both; d.bin 40-89
        # and e.bin 200-209 beside b.bin, meeting nothing; f.bin 258-321,
        # one whole word; g.bin 250-329, over it.
        v.root.file("a.bin", size=20 * bpc, cluster=150)
        v.root.file("b.bin", size=100 * bpc, cluster=100)
        v.root.file("c.bin", size=1 * bpc, cluster=164)
        v.root.file("d.bin", size=50 * bpc, cluster=40)
        v.root.file("e.bin", size=10 * bpc, cluster=200)
        v.root.file("f.bin", size=64 * bpc, cluster=258)
        v.root.file("g.bin", size=80 * bpc, cluster=250)
        image = v.save(os.path.join(WORK, "overlap.img"))
        r = h.run_image(image, "--check")
        self.assertEqual(r.rc, 4, r.text)
        crossed = sorted(int(m.group(1)) for l in r.lines
                         for m in [re.search(r"cross-linked at cluster (\d+)", l)] if m)
        self.assertEqual(crossed, [150, 164, 258], r.text)


if __name__ == "__main__":
    unittest.main()
