"""Every mode reads a damaged chain as one chain: for each row of a table
of damage, --check names it, and --cluster, --info, --json --runs and
--cat all take the same clusters, in the same order. FAT32 rows: a link
with the reserved top bits set (read through, as the file system reads
it), a link to a free cluster, to 1, past the data region, a loop to the
first cluster and one to a later cluster, a cross-link. exFAT rows: a
data length past the clusters, a looping chain, a contiguous file past
the end of a cut image (--cat gives what the image holds, the chain
modes the whole run)."""
import json
import os
import random
import re
import sys
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import exfatimg  # noqa: E402
import fatimg  # noqa: E402

WORK = h.work_dir("chain-agree")
VERSION = 2  # bump when the volumes change
SIZE = 5000  # bytes of each FAT file: five clusters of 1 KiB


def data(seed, n):
    return random.Random(seed).randbytes(n)


# FAT32: (name, chain as built, FAT patches, clusters every mode takes,
# --check's line for it, --cat's exit status).
FAT_ROWS = [
    ("TOPBITS.BIN", [100, 101, 102, 103, 104], {100: 0x10000065}, [100, 101, 102, 103, 104],
     "FAT entry 100 has reserved top bits set (10000065)", h.OK_RC),
    ("FREE.BIN", [110, 111, 112, 113, 114], {112: 0}, [110, 111],
     "FREE.BIN: chain runs into free cluster 112", h.ERROR_RC),
    ("ONE.BIN", [120, 121, 122, 123, 124], {121: 1}, [120, 121],
     "ONE.BIN: chain links cluster 121 to 1, outside the data region", h.ERROR_RC),
    ("PAST.BIN", [130, 131, 132, 133, 134], {131: "past"}, [130, 131],
     "PAST.BIN: chain links cluster 131 to", h.ERROR_RC),
    ("LOOP.BIN", [140, 141, 142, 143, 144], {142: 140}, [140, 141, 142],
     "LOOP.BIN: chain loops back to cluster 140", h.ERROR_RC),
    ("TAIL.BIN", [170, 171, 172, 173, 174], {173: 171}, [170, 171, 172, 173],
     "TAIL.BIN: chain loops back to cluster 171", h.ERROR_RC),
    ("B.BIN", [160, 161, 162, 163, 164], {161: 152}, [160, 161, 152, 153, 154],
     "B.BIN: cross-linked at cluster 152, also in ", h.OK_RC),
]


def fat_volume():
    path = os.path.join(WORK, "fat32-v%d.img" % VERSION)
    if not os.path.exists(path):
        v = fatimg.Volume(sectors_per_cluster=2, total_sectors=16384)
        v.root.file("A.BIN", data(0, SIZE), chain=[150, 151, 152, 153, 154])
        for i, (name, chain, patches, _, _, _) in enumerate(FAT_ROWS):
            v.root.file(name, data(i + 1, SIZE), chain=chain)
            for n, value in patches.items():
                v.set_fat(n, v.cluster_total + 100 if value == "past" else value)
        v.save(path + ".part")
        os.replace(path + ".part", path)
        offsets = {"bpc": v.bytes_per_cluster, "at": v.cluster_offset(2)}
        with open(path + ".json", "w") as f:
            json.dump(offsets, f)
    with open(path + ".json") as f:
        return path, json.load(f)


# exFAT: (name, clusters the chain modes take, of them --cat's, data
# length, valid data length, --check's line or None, --cat's message).
EXFAT_ROWS = [
    ("LONG.BIN", [500], 1, 1 << 40, 3000, "LONG.BIN: file of 1099511627776 bytes with 1 cluster",
     "4096 of 1099511627776 bytes written"),
    ("LOOP.BIN", [510, 511], 2, 5 * 4096, 5 * 4096, "LOOP.BIN: chain loops back to cluster 510",
     "8192 of 20480 bytes written, 12288 missing: its chain loops"),
    ("CUT.BIN", list(range(512, 1024)), 256, 2 << 20, 2 << 20, None,
     "1048576 of 2097152 bytes written, 1048576 missing: a cluster lies past the end"),
]


def exfat_volume():
    """The volume, and the same cut 1 MiB into CUT.BIN's run."""
    path = os.path.join(WORK, "exfat-v%d.img" % VERSION)
    cut = os.path.join(WORK, "exfat-cut-v%d.img" % VERSION)
    if not os.path.exists(cut):
        v = exfatimg.Volume()
        v.root.file("LONG.BIN", data(11, 4096), size=1 << 40, valid=3000, chain=[500])
        v.root.file("LOOP.BIN", data(12, 8192), size=5 * 4096, chain=[510, 511])
        v.set_fat(511, 510)
        f = v.root.file("CUT.BIN", data(13, 2 << 20))
        v.save(path)
        assert v.first_cluster(f) == 512, v.first_cluster(f)
        v.save(cut + ".part", truncate=v.cluster_offset(512) + (1 << 20))
        with open(path + ".json", "w") as out:
            json.dump({"bpc": v.bpc, "at": v.cluster_offset(2)}, out)
        os.replace(cut + ".part", cut)
    with open(path + ".json") as f:
        return path, cut, json.load(f)


def expand(runs):
    return [c for first, count in runs for c in range(first, first + count)]


def info_clusters(image, name):
    """--info's chain line as cluster numbers."""
    r = h.run_image(image, "--info", name)
    line = next((l for l in r.lines if l.startswith("Chain:")), None)
    assert line is not None, r.text
    runs = []
    for a, b in re.findall(r"(\d+)(?:-(\d+))? \(\d+\)", line):
        runs.append((int(a), int(b or a) - int(a) + 1))
    return expand(runs)


def json_runs(image, name):
    r = h.run_image(image, "--json", "--runs")
    for line in r.out.decode("utf-8").split(h.eol().decode()):
        if line and '"entry"' in line:
            e = json.loads(line)
            if e.get("path") == "/" + name:
                assert e["run_count"] == len(e["runs"]), e
                return expand(e["runs"])
    raise AssertionError("no entry /%s in --json" % name)


def cluster_owners(image, lo, hi, name):
    """The clusters --cluster names as `name`'s, by its place in the chain."""
    r = h.run_image(image, "--cluster", "%d-%d" % (lo, hi))
    owned = {}
    pattern = re.compile(r"^\s+(\d+)-(\d+) \(\d+\)\s+\S*[/\\]%s, its clusters? (\d+)(?:-\d+)? of (\d+)$"
                         % re.escape(name))
    for line in r.lines:
        m = pattern.match(line)
        if m:
            first, last, index = int(m.group(1)), int(m.group(2)), int(m.group(3))
            for i, c in enumerate(range(first, last + 1)):
                owned[index + i] = c
    return [owned[i] for i in sorted(owned)]


def cluster_bytes(image, geometry, clusters):
    bpc, at = geometry["bpc"], geometry["at"]
    with open(image, "rb") as f:
        out = b""
        for c in clusters:
            f.seek(at + (c - 2) * bpc)
            out += f.read(bpc)
    return out


class FatChainsAgree(unittest.TestCase):
    def test_every_mode_takes_the_same_clusters(self):
        image, geometry = fat_volume()
        check = h.run_image(image, "--check")
        self.assertEqual(check.rc, 4, check.text)
        for name, _, _, clusters, finding, cat_rc in FAT_ROWS:
            with self.subTest(name):
                self.assertIn(finding, check.text)
                self.assertEqual(info_clusters(image, name), clusters)
                self.assertEqual(json_runs(image, name), clusters)
                self.assertEqual(cluster_owners(image, 100, 180, name), clusters)
                cat = h.run_image(image, "--cat", name)
                self.assertEqual(cat.rc, cat_rc, cat.err)
                self.assertEqual(cat.out, cluster_bytes(image, geometry, clusters)[:SIZE])
                if cat_rc != h.OK_RC:
                    self.assertIn("%d of %d bytes written" % (len(clusters) * 1024, SIZE),
                                  cat.err.decode())

    def test_top_bits_are_the_only_finding_on_their_chain(self):
        image, _ = fat_volume()
        check = h.run_image(image, "--check")
        self.assertEqual([l for l in check.lines if "TOPBITS" in l or "cluster 100" in l], [])
        self.assertEqual([l for l in check.lines if "reserved top bits" in l],
                         ["Marks: FAT entry 100 has reserved top bits set (10000065)"])


class ExFatChainsAgree(unittest.TestCase):
    def test_every_mode_takes_the_same_clusters(self):
        image, cut, geometry = exfat_volume()
        for source in (image, cut):
            check = h.run_image(source, "--check")
            for name, clusters, cat_clusters, size, valid, finding, message in EXFAT_ROWS:
                whole = source == image
                if whole and name == "CUT.BIN":
                    cat_clusters = len(clusters)
                with self.subTest(name, cut=not whole):
                    if finding:
                        self.assertIn(finding, check.text)
                    self.assertEqual(info_clusters(source, name), clusters)
                    self.assertEqual(json_runs(source, name), clusters)
                    self.assertEqual(cluster_owners(source, 500, 1100, name), clusters)
                    cat = h.run_image(source, "--cat", name, timeout=30)
                    held = cluster_bytes(image, geometry, clusters[:cat_clusters])[:size]
                    expected = held[:valid] + bytes(len(held) - min(valid, len(held)))
                    self.assertEqual(len(cat.out), len(expected))
                    self.assertTrue(cat.out == expected, name)
                    if whole and name == "CUT.BIN":
                        self.assertEqual(cat.rc, h.OK_RC, cat.err)
                    else:
                        self.assertEqual(cat.rc, h.ERROR_RC, cat.err)
                        self.assertIn(message, cat.err.decode())


if __name__ == "__main__":
    unittest.main()
