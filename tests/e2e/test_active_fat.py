"""The active FAT copy: FAT32 with mirroring off names it in its extended
flags, exFAT with two FATs in its volume flags. The copies of each volume
here differ, so every mode that reads chains (--cat, --cluster, --check,
--map) shows which copy it read. The plain report reads FAT 1 whatever the
flags say. mtools follows FAT32's active copy too (mtype is the peer here);
fsck.fat and The Sleuth Kit read FAT 1, and fsck.exfat refuses a second FAT.
"""
import json
import os
import struct
import subprocess
import unittest

import harness as h
from exfat_cases import exfatimg
from harness import fatimg

WORK = h.work_dir("active-fat")
FINDINGS_RC = 4


def fat32_volume(name, ext_flags):
    """F.BIN's clusters 100, 101, 102 hold A, B and C in FAT 1; FAT 2 links
    100 to 200 (Z) to 102, frees 101 and marks 300 bad."""
    path = os.path.join(WORK, name)
    v = fatimg.Volume(total_sectors=3000, sectors_per_cluster=1)
    v.root.file("F.BIN", data=b"A" * 512 + b"B" * 512 + b"C" * 512, chain=[100, 101, 102])
    v.write_cluster(200, b"Z" * 512)
    v.set_boot("ext_flags", ext_flags)
    v.save(path)
    with open(path, "r+b") as f:
        for n, value in ((100, 200), (200, 102), (101, 0), (300, 0x0FFFFFF7)):
            f.seek((v.reserved + v.spf) * v.bps + 4 * n)
            f.write(struct.pack("<I", value))
    return path


def mkfs_volume(name):
    """A mkfs.fat volume whose X.BIN (A, B, C) runs on through Z in FAT 2,
    with FAT 2 named active."""
    path = os.path.join(WORK, name)
    src = os.path.join(WORK, "x.bin")
    with open(src, "wb") as f:
        f.write(b"A" * 512 + b"B" * 512 + b"C" * 512)
    with open(path, "wb") as f:
        f.truncate(40 << 20)
    h.sh(h.tool("mkfs.fat"), "-F", "32", "-S", "512", "-s", "1", path)
    h.sh(h.tool("mcopy"), "-i", path, src, "::X.BIN")
    with open(path, "r+b") as f:
        boot = f.read(512)
        bps, _, res, fats = struct.unpack_from("<HBHB", boot, 11)
        spf, = struct.unpack_from("<I", boot, 36)
        backup, = struct.unpack_from("<H", boot, 50)

        def entry(copy, n, value=None):
            f.seek((res + copy * spf) * bps + 4 * n)
            if value is None:
                return struct.unpack("<I", f.read(4))[0]
            f.write(struct.pack("<I", value))

        a = 3  # the root is cluster 2; X.BIN takes the next three
        b, z = entry(0, a), 100
        c = entry(0, b)
        f.seek((res + fats * spf + z - 2) * bps)
        f.write(b"Z" * 512)
        for n, value in ((a, z), (z, c), (b, 0)):
            entry(1, n, value)
        for sector in (0, backup):
            f.seek(sector * bps + 40)
            f.write(struct.pack("<H", 0x0081))
    return path


def exfat_volume(name, flags):
    """TexFAT: f.bin's chain is 40, 41, 42 (A, B, C) in FAT 1 and 40, 50, 42
    (Z at 50) in FAT 2; the bitmap agrees with FAT 2."""
    path = os.path.join(WORK, name)
    bpc = 4096
    v = exfatimg.Volume(size=8 << 20, cluster_size=bpc, fats=2, flags=flags)
    v.root.file("f.bin", data=b"A" * bpc + b"B" * bpc + b"C" * bpc, chain=[40, 41, 42])
    v.write_cluster(50, b"Z" * bpc)
    for n, value in ((40, 50), (50, 42), (41, 0)):
        v.set_fat(n, value, copy=1)
    v.set_bitmap(50, True)
    v.set_bitmap(41, False)
    v.save(path)
    return path


def json_rows(r):
    return [json.loads(line) for line in r.lines if line]


class ActiveCopy(unittest.TestCase):
    def answers(self, img, name, clusters):
        """What each mode saw: the file's bytes, --cluster's state of each
        of `clusters`, the check's codes and bad count, the map's states."""
        cat = h.run_image(img, "--cat", name)
        self.assertEqual(cat.rc, h.OK_RC, cat.err)
        states = {}
        for c in clusters:
            r = h.run_image(img, "--json", "--cluster", str(c))
            row = json_rows(r)[0]
            states[c] = row["owners"][0]["kind"] if row["owners"] else row["state"]
        check = json_rows(h.run_image(img, "--json", "--check"))
        codes = sorted(f["code"] for f in check if f["type"] == "finding")
        bad = [f for f in check if f["type"] == "layout"][0]["bad"]
        cells = {c["first_cluster"]: c["state"]
                 for c in json_rows(h.run_image(img, "--json", "--map"))
                 if c["type"] == "map_cell"}
        return cat.out, states, codes, bad, {c: cells[c] for c in clusters}

    def test_fat32_reads_the_copy_its_flags_name(self):
        azc = b"A" * 512 + b"Z" * 512 + b"C" * 512
        abc = b"A" * 512 + b"B" * 512 + b"C" * 512
        fat1 = {101: "file", 200: "free", 300: "free"}
        cases = [
            # ext flags, bytes, --cluster, findings, bad clusters, map
            (0x0081, azc, {101: "free", 200: "file", 300: "bad"}, [], 1,
             {101: "free", 200: "file", 300: "bad"}),
            (0x0080, abc, fat1, [], 0, {101: "file", 200: "free", 300: "free"}),
            # Mirroring on: bits 0-3 name nothing, and FAT 2 is compared.
            (0x0001, abc, fat1, ["fat-copies-differ"], 0,
             {101: "fat-differs", 200: "fat-differs", 300: "fat-differs"}),
            (0x008F, abc, fat1, ["fat-active-copy-missing"], 0,
             {101: "file", 200: "free", 300: "free"}),
        ]
        for flags, data, states, codes, bad, cells in cases:
            with self.subTest(ext_flags=hex(flags)):
                img = fat32_volume("fat32-%04x.img" % flags, flags)
                got = self.answers(img, "F.BIN", sorted(states))
                self.assertEqual(got, (data, states, codes, bad, cells))

    def test_fat32_plain_report_reads_fat_1(self):
        img = fat32_volume("fat32-plain.img", 0x0081)
        r = h.run_image(img)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        at = r.lines.index("=== Clusters ===")
        self.assertEqual(r.lines[at + 1:at + 4], ["Free: 3066", "Used: 6", "Bad:  0"])
        # Another mode's census counts FAT 2: 101 free, 200 used, 300 bad.
        census = [row for row in json_rows(h.run_image(img, "--json"))
                  if row["type"] == "census"][0]
        self.assertEqual((census["free"], census["used"], census["bad"]), (3065, 6, 1))

    def test_fat32_agrees_with_mtools(self):
        img = mkfs_volume("mkfs-fat2.img")
        want = b"A" * 512 + b"Z" * 512 + b"C" * 512
        peer = subprocess.run([h.tool("mtype"), "-i", img, "::X.BIN"], capture_output=True,
                              env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        self.assertEqual(peer.stdout, want)
        r = h.run_image(img, "--cat", "X.BIN")
        self.assertEqual((r.rc, r.out), (h.OK_RC, want))

    def test_exfat_reads_the_fat_its_flags_name(self):
        abc, azc = (b"".join(bytes([c]) * 4096 for c in s) for s in (b"ABC", b"AZC"))
        cases = [
            # volume flags, bytes, --cluster, findings, map
            (0x01, azc, {41: "free", 50: "file"}, ["fat-copies-differ"],
             {41: "free", 50: "file"}),
            # FAT 1 active: its chain runs through 41, which the bitmap calls
            # free, and 50 is a lost cluster.
            (0x00, abc, {41: "file", 50: "lost"},
             ["exfat-owned-free", "exfat-used-not-owned", "fat-copies-differ"],
             {41: "file", 50: "lost"}),
        ]
        for flags, data, states, codes, cells in cases:
            with self.subTest(volume_flags=flags):
                img = exfat_volume("exfat-%d.img" % flags, flags)
                got = self.answers(img, "f.bin", sorted(states))
                self.assertEqual(got, (data, states, codes, 0, cells))


if __name__ == "__main__":
    unittest.main()
