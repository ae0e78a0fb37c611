"""One model on every format: on FAT12, FAT16 and FAT32 volumes made with
mkfs.fat and mcopy and on an exFAT volume made with mkfs.exfat (filled
through exfat-fuse, or crafted by exfatimg where FUSE can't run), every
file of two clusters or more is answered alike by each mode: --cat equals
icat, --info's runs cover the sectors istat lists, --sector of its second
cluster's first sector names that cluster, --cluster names the file, a
mapfile of that sector makes --badmap name it, and --map --json counts no
lost cluster (exFAT's bitmap, up-case table and root are system clusters).
Where the boot region, the FAT and the heap lie on exFAT comes from its own
geometry, and --check counts its fragmented files."""
import json
import os
import re
import struct
import subprocess
import tempfile
import unittest

import harness as h
from exfat_cases import exfatimg

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8")
VERSION = 1  # bump when the volumes change

# (name, mkfs.fat width, image MiB, sectors per cluster)
FAT_VOLUMES = [("fat12", 12, 4, 2), ("fat16", 16, 24, 4), ("fat32", 32, 80, 1)]
# Files of the FAT volumes: (name, bytes). GAP.BIN is deleted once
# KEEP.BIN follows it, so that FRAG.BIN, copied last, fills its hole first
# and goes on past KEEP.BIN (FAT12/16; mcopy allocates after the last
# cluster on FAT32, whose files stay in one piece).
FAT_FILES = [("TWO.BIN", 3000), ("DIR/DEEP.BIN", 9000), ("GAP.BIN", 2500), ("KEEP.BIN", 100),
             ("FRAG.BIN", 12000)]


def peer(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                          check=True, timeout=300).stdout


def pattern(name, size):
    seed = sum(name.encode())
    return bytes((seed + i * 7 + i // 251) & 0xFF for i in range(size))


class Geometry:
    """Sectors of the data region (the heap), from the boot sector."""

    def __init__(self, img):
        with open(img, "rb") as f:
            b = f.read(512)
        if b[3:11] == b"EXFAT   ":
            self.bps = 1 << b[108]
            self.spc = 1 << b[109]
            self.fat_offset, self.fat_length, self.data = struct.unpack_from("<III", b, 80)
            self.kind = "exfat"
        else:
            self.bps, self.spc, reserved, fats, root = struct.unpack_from("<HBHBH", b, 11)
            spf = struct.unpack_from("<H", b, 22)[0] or struct.unpack_from("<I", b, 36)[0]
            self.data = reserved + fats * spf + (root * 32 + self.bps - 1) // self.bps
            self.kind = "fat"

    def sectors(self, runs):
        out = []
        for first, count in runs:
            at = self.data + (first - 2) * self.spc
            out.extend(range(at, at + count * self.spc))
        return out


def make_fat(work, name, width, mib, spc):
    img = os.path.join(work, name + ".img")
    if os.path.exists(img):
        return img
    part = img + ".part"
    with open(part, "wb") as f:
        f.truncate(mib << 20)
    peer(h.tool("mkfs.fat"), "-F", str(width), "-s", str(spc), "-S", "512", "-i", "12345678",
         part)
    peer(h.tool("mmd"), "-i", part, "::DIR")
    src = tempfile.mkdtemp(dir=work)
    for rel, size in FAT_FILES:
        if rel == "FRAG.BIN":
            peer(h.tool("mdel"), "-i", part, "::GAP.BIN")
        path = os.path.join(src, rel.replace("/", "_"))
        with open(path, "wb") as f:
            f.write(pattern(rel, size))
        peer(h.tool("mcopy"), "-i", part, path, "::" + rel)
    os.replace(part, img)
    return img


def fill_exfat(mnt):
    os.makedirs(os.path.join(mnt, "DIR"))
    for rel, size in (("TWO.BIN", 9000), ("DIR/DEEP.BIN", 20000)):
        with open(os.path.join(mnt, rel), "wb") as f:
            f.write(pattern(rel, size))
    # Written in turns, flushed each time: both files' clusters alternate.
    with open(os.path.join(mnt, "FRAG1.BIN"), "wb") as a, \
            open(os.path.join(mnt, "FRAG2.BIN"), "wb") as b:
        for i in range(4):
            for f, c in ((a, b"1"), (b, b"2")):
                f.write(c * 5000)
                f.flush()
                os.fsync(f.fileno())


def crafted_exfat():
    v = exfatimg.Volume(size=32 << 20, cluster_size=4096, label="CARD")
    d = v.root.dir("DIR")
    v.root.file("TWO.BIN", data=pattern("TWO.BIN", 9000))
    d.file("DEEP.BIN", data=pattern("DIR/DEEP.BIN", 20000))
    v.root.file("FRAG1.BIN", data=b"1" * 20000, chain=[60, 62, 64, 66, 68])
    v.root.file("FRAG2.BIN", data=b"2" * 20000, chain=[61, 63, 65, 67, 69])
    return v


def make_exfat(work):
    img = os.path.join(work, "exfat.img")
    if not os.path.exists(img):
        part = img + ".part"
        exfatimg.real_or_crafted(part, 64 << 20, fill_exfat, crafted_exfat, cluster_size=4096,
                                 label="CARD")
        os.replace(part, img)
    return img


def fls_files(img):
    """{path: inode} of the live regular files fls lists."""
    out = {}
    for line in peer(h.tool("fls"), "-r", "-p", img).decode().splitlines():
        m = re.fullmatch(r"r/r (\d+):\t(.*)", line)
        if m and not m.group(2).startswith("$") and "(Volume Label Entry)" not in m.group(2):
            out["/" + m.group(2)] = int(m.group(1))
    return out


def istat_sectors(img, inode):
    out = peer(h.tool("istat"), img, str(inode)).decode()
    # FAT lines are padded with 0 past the size; no file holds sector 0.
    return [int(x) for x in out.split("Sectors:", 1)[1].split() if int(x)]


class Volumes:
    _made = None

    @classmethod
    def get(cls):
        if cls._made is None:
            work = h.work_dir("where-formats-%d" % VERSION)
            made = {name: make_fat(work, name, width, mib, spc)
                    for name, width, mib, spc in FAT_VOLUMES}
            made["exfat"] = make_exfat(work)
            cls._made = (work, made)
        return cls._made


def objects(test, img, *args, rc=None):
    r = h.run_image(img, "--json", *args)
    test.assertEqual(r.rc, h.OK_RC if rc is None else rc, r.err[-400:])
    return [json.loads(x) for x in r.out.decode("utf-8").split(h.eol().decode()) if x]


class EveryModeNamesTheFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name in ("fls", "istat", "icat", "mkfs.fat", "mcopy"):
            h.tool(name)
        cls.work, cls.volumes = Volumes.get()

    def files(self, img):
        """[(path, inode, runs)] of the files of two clusters or more."""
        out = []
        for path, inode in sorted(fls_files(img).items()):
            info = objects(self, img, "--info", path)[0]
            if info["clusters"] >= 2:
                out.append((path, inode, info["runs"]))
        return out

    def test_cat_info_sector_cluster_and_badmap_agree_with_the_peers(self):
        for name, img in sorted(self.volumes.items()):
            g = Geometry(img)
            files = self.files(img)
            with self.subTest(volume=name):
                self.assertGreaterEqual(len(files), 3, files)
                if name != "fat32":
                    self.assertTrue(any(len(runs) > 1 for _, _, runs in files),
                                    "a fragmented file on %s" % name)
            for path, inode, runs in files:
                with self.subTest(volume=name, file=path):
                    r = h.run_image(img, "--cat", path)
                    self.assertEqual(r.rc, h.OK_RC, r.err)
                    self.assertEqual(r.out, peer(h.tool("icat"), img, str(inode)))
                    # istat lists the sectors of the clusters the size needs.
                    mine = g.sectors(runs)
                    theirs = istat_sectors(img, inode)
                    self.assertEqual(mine[:len(theirs)], theirs)
                    # The second cluster in file order.
                    second = runs[0][0] + 1 if runs[0][1] > 1 else runs[1][0]
                    sector = g.sectors([(second, 1)])[0]
                    place, held = objects(self, img, "--sector", str(sector))
                    self.assertEqual((place["region"], place["cluster"], place["offset"]),
                                     ("cluster", second, 0))
                    self.assertEqual([o["path"] for o in held["owners"]], [path])
                    held = objects(self, img, "--cluster", str(second))[0]
                    self.assertEqual(held["state"], "used")
                    self.assertEqual([(o["path"], o["index"]) for o in held["owners"]],
                                     [(path, 2)])
                    bad = os.path.join(self.work, name + ".bad")
                    with open(bad, "w") as f:
                        f.write("%d\n" % sector)
                    damaged = [o for o in objects(self, img, "--badmap", os.path.basename(bad))
                               if o["type"] == "damaged"]
                    self.assertEqual([(o["path"], o["kind"]) for o in damaged],
                                     [(path, "file")])

    def test_map_counts_no_lost_cluster_and_every_fragmented_file(self):
        for name, img in sorted(self.volumes.items()):
            with self.subTest(volume=name):
                rows = objects(self, img, "--map")
                grid = [o for o in rows if o["type"] == "map_grid"][0]
                self.assertEqual(grid["clusters"].get("lost", 0), 0, grid)
                self.assertGreater(grid["clusters"]["file"], 0, grid)
                fragmented = sum(len(runs) > 1 for _, _, runs in self.files(img))
                self.assertEqual(grid["fragmented_files"], fragmented)
                # A clean volume: the check finds nothing and counts the same.
                layout = [o for o in objects(self, img, "--check") if o["type"] == "layout"][0]
                self.assertEqual((layout["fragmented_files"], layout["lost"]), (fragmented, 0))


class ExFatRegions(unittest.TestCase):
    """The boot region, the FAT and the heap where the boot sector puts
    them, in --sector and in the map's layout, with one set of keys."""

    @classmethod
    def setUpClass(cls):
        cls.work, volumes = Volumes.get()
        cls.img = volumes["exfat"]
        cls.g = Geometry(cls.img)

    def test_sector_names_each_region(self):
        g = self.g
        cases = [(0, {"region": "boot_sector"}), (1, {"region": "boot_region"}),
                 (11, {"region": "boot_region"}), (12, {"region": "backup_boot"}),
                 (g.fat_offset, {"region": "fat", "copy": 1, "first_entry": 0,
                                 "last_entry": g.bps // 4 - 1}),
                 (g.data, {"region": "cluster", "cluster": 2, "offset": 0})]
        for sector, want in cases:
            with self.subTest(sector=sector):
                got = objects(self, self.img, "--sector", str(sector))[0]
                self.assertEqual({k: got.get(k) for k in want}, want)
        text = h.run_image(self.img, "--sector", "0")
        self.assertIn("Sector 0 (%d bytes, byte 0): the boot sector" % g.bps, text.lines)

    def test_map_layout_uses_the_same_keys_and_geometry(self):
        layout = objects(self, self.img, "--map")[0]
        regions = {(r["region"], r.get("copy")): r for r in layout["regions"]}
        self.assertEqual(regions[("boot_sector", None)]["first_sector"], 0)
        self.assertEqual(regions[("backup_boot", None)]["first_sector"], 12)
        self.assertEqual(regions[("fat", 1)]["first_sector"], self.g.fat_offset)
        self.assertEqual(regions[("cluster", None)]["first_sector"], self.g.data)
        alignment = objects(self, self.img, "--map")[1]
        self.assertEqual(alignment["fat_starts"], [self.g.fat_offset * self.g.bps])
        self.assertEqual(alignment["data_start"], self.g.data * self.g.bps)

    def test_fat_alignment_of_a_64_gib_card(self):
        # mkfs.exfat's own layout: the FAT at 1 MiB, the heap at 3 MiB.
        img = os.path.join(self.work, "card64.img")
        if not os.path.exists(img):
            with open(img + ".part", "wb") as f:
                f.truncate(64 << 30)
            peer(h.tool("mkfs.exfat"), img + ".part")
            os.replace(img + ".part", img)
        g = Geometry(img)
        rows = objects(self, img, "--map")
        alignment = [o for o in rows if o["type"] == "map_alignment"][0]
        self.assertEqual(alignment["fat_starts"], [g.fat_offset * g.bps])
        self.assertEqual(alignment["fats_aligned_4kib"], g.fat_offset * g.bps % 4096 == 0)
        self.assertEqual(alignment["data_start"], g.data * g.bps)
        grid = [o for o in rows if o["type"] == "map_grid"][0]
        self.assertEqual(grid["clusters"]["lost"], 0)

    def test_system_clusters_are_held_not_lost(self):
        # The bitmap, the up-case table and the root hold the heap's first
        # clusters; a damaged bitmap sector names the bitmap.
        runs = [o for o in objects(self, self.img, "--cluster", "2-8")
                if o["type"] == "cluster_run" and "owner" in o]
        names = {o["owner"].get("name", o["owner"].get("path")): o for o in runs}
        self.assertNotIn("lost", [o["owner"]["kind"] for o in runs])
        self.assertLessEqual({"allocation_bitmap", "upcase_table", "/"}, set(names))
        bitmap = names["allocation_bitmap"]["first"]
        bad = os.path.join(self.work, "bitmap.bad")
        with open(bad, "w") as f:
            f.write("%d\n" % self.g.sectors([(bitmap, 1)])[0])
        damaged = [o for o in objects(self, self.img, "--badmap", os.path.basename(bad))
                   if o["type"] == "damaged"]
        self.assertEqual([(o["kind"], o.get("name")) for o in damaged],
                         [("system", "allocation_bitmap")])
        text = h.run_image(self.img, "--cluster", str(bitmap))
        self.assertIn("  Held by:    the allocation bitmap (system), its cluster 1 of 1",
                      text.lines)


if __name__ == "__main__":
    unittest.main()
