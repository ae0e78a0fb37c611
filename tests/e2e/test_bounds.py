"""Memory that stays within the FAT and 16 MiB, whatever the input: a
mapfile of millions of lines is merged as it is read (what lies past the
volume only counted), the holders of a range of clusters and the SVG map's
cells name paths as long as the tree is deep without holding one a holder,
and --check on a tree hundreds of thousands of levels deep costs a few
words a level. Peaks are measured on the Linux build outside ASan; both
builds give the same answers."""
import json
import os
import random
import subprocess
import unittest

import damaged_cases
import harness as h
from fatimg import ATTR_DIR, EOC, entry

LEAN = 16 << 20  # bytes a run may take above its FAT


def measured():
    return not h.is_windows() and not os.environ.get("FATSCOPE_SANITIZED")


def run_to_file(image, out, *args, timeout=300):
    """(exit status, peak resident bytes or None) of a run whose output goes
    to the file `out`."""
    if not measured():
        return h.run_image_to_file(image, out, *args, timeout=timeout).rc, None
    figures = out + ".peak"
    with open(out, "wb") as f:
        rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figures, h.linux_binary(),
                             os.path.basename(image)] + list(args), stdout=f,
                            stderr=subprocess.DEVNULL, cwd=os.path.dirname(image),
                            env=dict(os.environ, LC_ALL="C"), timeout=timeout).returncode
    with open(figures) as f:
        return rc, int(f.read().split()[-1]) << 10


def fat_bytes(image):
    with open(image, "rb") as f:
        boot = f.read(512)
    return int.from_bytes(boot[11:13], "little") * int.from_bytes(boot[36:40], "little")


class Lean:
    def assert_lean(self, image, peak):
        if peak is not None:
            self.assertLess(peak - fat_bytes(image), LEAN, "%.1f MiB" % (peak / 2**20))


# A FAT32 volume of 64 MiB in 512-byte clusters (a FAT of 504 KiB) with
# one file in clusters 3-2050.
MAP_SECTORS = (64 << 20) // 512


def map_volume(path):
    v = damaged_cases.fatimg.Volume(sectors_per_cluster=1, total_sectors=MAP_SECTORS, fats=2,
                                    label=b"BADMAP")
    v.root.file("DATA.BIN", size=2048 * 512, cluster=3, chain=list(range(3, 2051)))
    return v.save(path)


class BadMapBounds(Lean, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = h.work_dir("bounds_badmap")
        cls.img = map_volume(os.path.join(cls.work, "badmap.img"))
        with open(cls.img, "rb") as f:
            boot = f.read(512)
        reserved = int.from_bytes(boot[14:16], "little")
        spf = int.from_bytes(boot[36:40], "little")
        cls.data = reserved + 2 * spf  # the sector of cluster 2

    def answer(self, name, *args):
        out = os.path.join(self.work, name + ".out")
        rc, peak = run_to_file(self.img, out, "--json", "--badmap", name, *args)
        with open(out, "rb") as f:
            lines = [json.loads(l) for l in f.read().splitlines()]
        return rc, peak, lines

    def write(self, name, lines):
        with open(os.path.join(self.work, name), "w") as f:
            f.writelines(lines)

    def test_millions_of_lines_are_merged_as_they_are_read(self):
        file_first = self.data + 1
        # 3,000,000 consecutive sectors from the file's first on: one range,
        # most of it past the volume.
        self.write("run.list", ("%d\n" % s for s in range(file_first, file_first + 3000000)))
        # 2,000,000 ddrescue blocks from the file's first sector on, every
        # other one bad: 1,000,000 separate ranges, 1,024 in the file, some
        # 63,000 in free clusters and the rest past the volume, only counted.
        volume_end = MAP_SECTORS * 512
        blocks = ["# Mapfile\n0x00000000  ?  1\n"]
        pos, halves_past = file_first * 512, 0
        for i in range(2000000):
            size = 512 if i < 2048 else 511
            blocks.append("0x%X 0x%X %s\n" % (pos, size, "+-"[i % 2]))
            if i % 2:
                halves_past += max(0, pos + size - max(pos, volume_end))
            pos += size
        self.write("halves.map", blocks)
        cases = [
            ("run.list", 2048 * 512, (file_first + 3000000) * 512 - volume_end),
            ("halves.map", 1024 * 512, halves_past),
        ]
        for name, file_bytes, past in cases:
            with self.subTest(map=name):
                rc, peak, lines = self.answer(name)
                self.assertEqual(rc, h.OK_RC)
                files = [l for l in lines if l["type"] == "damaged"]
                self.assertEqual([(f["path"], f["bytes"]) for f in files],
                                 [("/DATA.BIN", file_bytes)])
                elsewhere = [l for l in lines if l["type"] == "damaged_elsewhere"][0]
                self.assertEqual(elsewhere["past_volume_bytes"], past)
                self.assert_lean(self.img, peak)

    def test_a_map_in_any_order_gives_the_answer_of_the_same_map_in_order(self):
        rng = random.Random(7)
        volume_end = MAP_SECTORS * 512
        blocks = []
        for _ in range(60000):
            # Inside the volume and past it, overlapping each other.
            start = rng.randrange(0, volume_end + (8 << 20))
            blocks.append((start, rng.choice((1, 100, 512, 5000))))
        blocks.append((volume_end - 10, 20))  # across the volume's end
        self.write("sorted.map", ["0 +\n"] + ["%d %d -\n" % b for b in sorted(blocks)])
        rng.shuffle(blocks)
        self.write("shuffled.map", ["0 +\n"] + ["%d %d -\n" % b for b in blocks])
        answers = [self.answer(name)[::2] for name in ("sorted.map", "shuffled.map")]
        self.assertEqual(answers[0][0], h.OK_RC)
        self.assertEqual(answers[0], answers[1])
        elsewhere = [l for l in answers[0][1] if l["type"] == "damaged_elsewhere"][0]
        past = set()
        for start, size in blocks:
            past.update(range(max(start, volume_end), start + size))
        self.assertEqual(elsewhere["past_volume_bytes"], len(past))

    def test_more_separate_ranges_than_it_holds_is_refused(self):
        # 2^18 + 1 separate damaged bytes inside the volume, every other byte.
        self.write("bytes.map", ["0 +\n"] + ["%d 1 -\n" % (2 * i) for i in range(2**18 + 1)])
        r = h.run_image(self.img, "--badmap", "bytes.map")
        self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
        self.assertIn(b"bytes.map: more than 262144 separate damaged ranges inside the volume",
                      r.err)
        # As many as it holds are answered.
        self.write("most.map", ["0 +\n"] + ["%d 1 -\n" % (2 * i) for i in range(2**18)])
        rc, peak, lines = self.answer("most.map")
        self.assertEqual(rc, h.OK_RC)
        self.assert_lean(self.img, peak)


DEPTH, HOLDERS = 2000, 2048


def deep_holders(path):
    """DEPTH nested directories LEVEL000... (a path of 18 KB at the bottom)
    whose last holds HOLDERS files of one cluster each."""
    bottom_clusters = HOLDERS * 32 // 512
    first_bottom = 3 + DEPTH
    first_file = first_bottom + bottom_clusters
    v = damaged_cases.fatimg.Volume(sectors_per_cluster=1, reserved=32, fats=1,
                                    total_sectors=70000 + 600, fsinfo=False, label=b"DEEPHOLD")
    w = damaged_cases._words()
    v.root.raw(entry(damaged_cases.deep_level_name(0), ATTR_DIR, cluster=3, **w))
    for level in range(DEPTH):
        c = 3 + level
        if level + 1 < DEPTH:
            v.write_cluster(c, entry(damaged_cases.deep_level_name(level + 1), ATTR_DIR,
                                     cluster=c + 1, **w))
            v.set_fat(c, EOC)
        else:
            v.write_cluster(c, entry("FILES", ATTR_DIR, cluster=first_bottom, **w))
            v.set_fat(c, EOC)
    for k in range(bottom_clusters):
        c = first_bottom + k
        v.write_cluster(c, b"".join(entry("F%04d.BIN" % n, 0x20, cluster=first_file + n,
                                          size=512, **w) for n in range(16 * k, 16 * k + 16)))
        v.set_fat(c, c + 1 if k + 1 < bottom_clusters else EOC)
    for n in range(HOLDERS):
        v.set_fat(first_file + n, EOC)
    v.save(path)
    return first_file


class DeepPaths(Lean, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = h.work_dir("bounds_paths")
        cls.img = os.path.join(cls.work, "holders.img")
        cls.first = deep_holders(cls.img)
        cls.dir = "".join("/" + damaged_cases.deep_level_name(n) for n in range(DEPTH)) + "/FILES"

    def test_the_holders_of_a_range_name_their_paths_with_none_held(self):
        out = os.path.join(self.work, "range.out")
        last = self.first + HOLDERS - 1
        rc, peak = run_to_file(self.img, out, "--cluster", "%d-%d" % (self.first, last))
        self.assertEqual(rc, h.OK_RC)
        held = [l for l in h.file_lines(out) if l.startswith("  ") and "/FILES/" in l]
        os.remove(out)
        self.assertEqual(len(held), HOLDERS)
        self.assertEqual(held[-1], "  %d-%d (1)  %s/F%04d.BIN, its cluster 1 of 1" % (
            last, last, self.dir, HOLDERS - 1))
        self.assert_lean(self.img, peak)

    def test_the_svg_map_writes_each_cells_owners_as_it_goes(self):
        svg = os.path.join(self.work, "holders.svg")
        out = os.path.join(self.work, "map.out")
        rc, peak = run_to_file(self.img, out, "--map=holders.svg")
        self.assertEqual(rc, h.OK_RC)
        with open(svg, "rb") as f:
            text = f.read()
        os.remove(svg)
        # Every holder is named in a cell's title, by its whole path.
        for n in (0, HOLDERS // 2, HOLDERS - 1):
            self.assertIn(("%s/F%04d.BIN" % (self.dir, n)).encode(), text)
        self.assertTrue(text.endswith(b"</svg>\n"))
        self.assert_lean(self.img, peak)


class DeepCheck(Lean, unittest.TestCase):
    # 240,000 levels of 512-byte clusters, none with "." or "..": the walk,
    # the names of the open levels and the deepest finding's path.
    def test_check_on_a_tree_240000_levels_deep(self):
        work = h.work_dir("bounds_check")
        img = os.path.join(work, "deep240k.img")
        damaged_cases.deep_blank_tree(img, 240000, 512)
        out = os.path.join(work, "check.out")
        rc, peak = run_to_file(img, out, "--check", timeout=600)
        os.remove(out)
        self.assertEqual(rc, 4)
        self.assert_lean(img, peak)


if __name__ == "__main__":
    unittest.main()
