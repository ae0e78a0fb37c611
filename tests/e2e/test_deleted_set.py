"""One set of deleted files: the files --extract -D recovers, deleted folders'
contents included, are those that --map, --cluster -D and --sector -D see;
the map counts each of their clusters once, gives one figure on the
terminal, in JSON and in the SVG, and its states add up to the data
clusters. 10,000 deleted entries that each pass over most of a 1 GiB
volume cost each its own clusters, in bounded memory.
"""
import json
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness as h
from harness import fatimg

WORK = h.work_dir("deleted-set")
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
VFAT_SAMPLE = "/usr/share/forensics-samples/fs.vfat.xz"
EXFAT_SAMPLE = "/usr/share/forensics-samples/fs.exfat.xz"
SANITIZED = bool(os.environ.get("FATSCOPE_SANITIZED"))
STATES = ("free", "file", "directory", "deleted", "bad", "lost", "fat-differs", "cross-linked")


def path(name):
    return os.path.join(WORK, name)


def run(image, *args, timeout=60):
    return h.run_image(image, *args, timeout=timeout)


def mtools(*args):
    subprocess.run([h.tool(args[0])] + list(args[1:]), env=MTOOLS_ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def json_lines(result):
    return [json.loads(line) for line in result.out.decode("utf-8").split(h.eol().decode())
            if line]


def deleted_files(image, *part):
    """{path: [clusters]} of the deleted files, as the -D listing's runs
    give them (deleted folders entered), and the paths of deleted folders."""
    r = run(image, *part, "-L", "-D", "--json", "--runs", "--list-only")
    assert r.rc == h.OK_RC, r.err
    files, folders = {}, set()
    for e in json_lines(r):
        if e.get("type") != "entry" or not e.get("deleted"):
            continue
        if e["kind"] == "file":
            files[e["path"].replace("\\", "/")] = [
                c for first, n in e["runs"] for c in range(first, first + n)]
        elif e["kind"] == "dir":
            folders.add(e["path"].replace("\\", "/"))
    return files, folders


def map_totals(test, image, *part):
    """The map's totals as the terminal, the JSON and the SVG give them,
    checked to be one; with the data clusters."""
    r = run(image, *part, "--json", "--map")
    test.assertEqual(r.rc, h.OK_RC, r.err)
    grid = [e for e in json_lines(r) if e.get("type") == "map_grid"][0]
    totals = grid["clusters"]
    t = run(image, *part, "--map")
    test.assertEqual(t.rc, h.OK_RC, t.err)
    text = dict(m.groups() for m in (re.match(r"^. (\S.*?)\s+(\d+) clusters?$", l)
                                       for l in t.lines) if m)
    svg = path("map.svg")
    s = run(image, *part, "--map=" + h.tool_path(svg) if h.is_windows() else "--map=" + svg)
    test.assertEqual(s.rc, h.OK_RC, s.err)
    with open(svg, encoding="utf-8") as f:
        legend = dict(re.findall(r">([a-zA-Z ,-]+): ([\d,]+) clusters?<", f.read()))
    labels = {"deleted": "deleted, recoverable", "fat-differs": "FAT copies differ"}
    for state in STATES:
        label = labels.get(state, state)
        if label in text:
            test.assertEqual(int(text[label]), totals[state], state)
        if label in legend:
            test.assertEqual(int(legend[label].replace(",", "")), totals[state], state)
    test.assertIn("deleted, recoverable", text)
    # The states are the data clusters' (no cross-link or differing copy
    # on these volumes: those mark clusters counted already).
    test.assertEqual(totals["cross-linked"] + totals["fat-differs"], 0)
    test.assertEqual(sum(totals.values()), grid["data_clusters"])
    return totals


def owners_named(test, image, part, clusters):
    """Paths --cluster -D --json names as deleted holders of `clusters`."""
    args = list(part) + ["-D", "--json"]
    for c in clusters:
        args += ["--cluster", str(c)]
    r = run(image, *args)
    test.assertEqual(r.rc, h.OK_RC, r.err)
    return {o["path"].replace("\\", "/") for e in json_lines(r) for o in e.get("owners", [])
            if o.get("deleted")}


class OneSet:
    """The assertions every volume below gets: `image`, `part` (-p 1 or
    nothing) and `deleted_in_folders` (how many deleted files lie in
    deleted folders) are set by the subclass."""

    def test_extract_map_and_owners_see_one_set(self):
        files, folders = deleted_files(self.image, *self.part)
        in_folders = sorted(p for p in files if p.rsplit("/", 1)[0] in folders)
        self.assertEqual(len(in_folders), self.deleted_in_folders)
        # --extract -D recovers those same files.
        out = path("x-" + type(self).__name__)
        shutil.rmtree(out, ignore_errors=True)
        r = run(self.image, *self.part, "-D", "--extract", h.tool_path(out))
        self.assertEqual(r.rc, h.OK_RC, r.err)
        recovered = {l.split("\t")[0].replace("\\", "/") for l in r.lines
                     if l.split("\t")[-2:-1] == ["deleted"]}
        # Every one with clusters to take (an overwritten one has none).
        self.assertLessEqual({p for p, clusters in files.items() if clusters}, recovered)
        self.assertLessEqual(recovered, set(files))
        shutil.rmtree(out, ignore_errors=True)
        # The map counts each of their clusters once.
        union = {c for clusters in files.values() for c in clusters}
        self.assertEqual(map_totals(self, self.image, *self.part)["deleted"], len(union))
        # --cluster -D names each from its first cluster, --sector -D one
        # in a deleted folder from its first sector.
        firsts = {clusters[0] for clusters in files.values() if clusters}
        self.assertEqual(owners_named(self, self.image, self.part, sorted(firsts)),
                         {p for p, clusters in files.items() if clusters})
        inner = in_folders[0]
        info = run(self.image, *self.part, "-D", "--info", inner)
        self.assertEqual(info.rc, h.OK_RC, info.err)
        sector = [l.split()[1].split("-")[0] for l in info.lines if l.startswith("Sectors:")][0]
        r = run(self.image, *self.part, "-D", "--json", "--sector", sector)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn(inner, {o["path"].replace("\\", "/") for e in json_lines(r)
                              for o in e.get("owners", [])})
        # --badmap -D names it when that sector is damaged.
        mapfile = path("bad-%s.map" % type(self).__name__)
        with open(mapfile, "w") as f:
            f.write("# Rescue Logfile\n0x00000000 +\n0x%x 0x200 -\n" % (int(sector) * 512))
        r = run(self.image, *self.part, "-D", "--json", "--badmap", h.tool_path(mapfile))
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn(inner, {e["path"].replace("\\", "/") for e in json_lines(r)
                              if e.get("deleted")})


def camera_card():
    """FAT32 made by mkfs.fat, 300 photos copied in and most of them
    deleted, more copied over them, a folder removed with mdeltree: deleted
    files whose recovery takes the same free clusters, and a deleted folder."""
    image = path("card.img")
    if os.path.exists(image):
        return image
    with open(image, "wb") as f:
        f.truncate(96 << 20)
    subprocess.run([h.tool("mkfs.fat"), "-F", "32", "-s", "1", "-i", "0A0B0C0D", image],
                   check=True, stdout=subprocess.DEVNULL)
    host = tempfile.mkdtemp(prefix="fatscope-card-", dir=WORK)
    os.makedirs(os.path.join(host, "DCIM", "100CANON"))
    os.makedirs(os.path.join(host, "TRIP"))
    for i in range(300):
        where = "TRIP" if i % 10 == 0 else os.path.join("DCIM", "100CANON")
        with open(os.path.join(host, where, "IMG_%04d.JPG" % i), "wb") as f:
            f.write(bytes([i & 0xFF]) * (2000 + 997 * (i % 23)))
    mtools("mcopy", "-s", "-i", image, os.path.join(host, "DCIM"), os.path.join(host, "TRIP"), "::")
    mtools("mdel", "-i", image, *["::/DCIM/100CANON/IMG_%04d.JPG" % i
                                  for i in range(300) if i % 10 and i % 3])
    # FSInfo's next-free hint back to cluster 2: the new files fill the
    # holes, so that deleted files' recovery passes over them into the
    # clusters of other deleted files.
    with open(image, "r+b") as f:
        f.seek(512 + 492)
        f.write((2).to_bytes(4, "little"))
    for i in range(20):
        with open(os.path.join(host, "NEW_%02d.JPG" % i), "wb") as f:
            f.write(b"\x42" * (3000 + 1500 * i))
        mtools("mcopy", "-i", image, os.path.join(host, "NEW_%02d.JPG" % i), "::/DCIM/100CANON/")
    mtools("mdeltree", "-i", image, "::/TRIP")
    shutil.rmtree(host)
    return image


@unittest.skipUnless(shutil.which("mcopy") and shutil.which("mkfs.fat"), "mtools, dosfstools")
class CameraCard(OneSet, unittest.TestCase):
    part = ()
    # TRIP's first cluster holds 14 of its 30 entries: a deleted folder is
    # read from its first cluster alone.
    deleted_in_folders = 14

    @classmethod
    def setUpClass(cls):
        cls.image = camera_card()


@unittest.skipUnless(os.path.exists(VFAT_SAMPLE), "forensics-samples-vfat is not installed")
class ForensicsSample(OneSet, unittest.TestCase):
    part = ("-p", "1")
    deleted_in_folders = 16

    @classmethod
    def setUpClass(cls):
        cls.image = unxz(VFAT_SAMPLE, "vfat.img")


def overlapping():
    """512-byte clusters: ONE's recovery passes over KEEP's live chain
    (20-29) into TWO's clusters, and INNER, in the deleted folder OLD,
    takes two of ONE's too: 17 clusters claimed, 12 of them distinct."""
    image = path("overlap.img")
    v = fatimg.Volume(total_sectors=16384, sectors_per_cluster=1)
    v.root.file("KEEP.BIN", size=10 * 512, chain=list(range(20, 30)))
    v.root.raw(fatimg.entry(b"\xE5NE     BIN", cluster=15, size=10 * 512))
    v.root.raw(fatimg.entry(b"\xE5WO     BIN", cluster=30, size=3 * 512))
    v.root.raw(fatimg.entry(b"\xE5OLD       ", fatimg.ATTR_DIR, cluster=40))
    v.write_cluster(40, fatimg.entry(".", fatimg.ATTR_DIR, cluster=40) +
                    fatimg.entry("..", fatimg.ATTR_DIR, cluster=0) +
                    fatimg.entry("INNER.BIN", cluster=33, size=4 * 512))
    return v.save(image)


class Overlapping(OneSet, unittest.TestCase):
    part = ()
    deleted_in_folders = 1

    @classmethod
    def setUpClass(cls):
        cls.image = overlapping()

    def test_the_claims_overlap(self):
        files, _ = deleted_files(self.image)
        self.assertEqual(sum(map(len, files.values())), 17)
        self.assertEqual(len({c for clusters in files.values() for c in clusters}), 12)


def unxz(sample, name):
    image = path(name)
    if not os.path.exists(image):
        with lzma.open(sample) as f, open(image, "wb") as g:
            shutil.copyfileobj(f, g)
    return image


@unittest.skipUnless(os.path.exists(EXFAT_SAMPLE), "forensics-samples-exfat is not installed")
class ExFatSample(OneSet, unittest.TestCase):
    part = ("-p", "1")
    deleted_in_folders = 18

    @classmethod
    def setUpClass(cls):
        cls.image = unxz(EXFAT_SAMPLE, "exfat.img")


# 1 GiB of 4 KiB clusters: one free cluster before a live chain over most
# of the volume, and 10,000 deleted entries that start there and need one
# cluster more, found past the chain.
GAP = 400
CHAIN_END = 250000


def ten_thousand():
    image = path("d10k.img")
    if os.path.exists(image):
        return image
    v = fatimg.Volume(total_sectors=2 << 20, sectors_per_cluster=8)
    # The chain's file is short: --extract reads its size, not its chain.
    v.root.file("BIG.BIN", size=4096, chain=list(range(GAP + 1, CHAIN_END)))
    for i in range(10000):
        v.root.raw(fatimg.entry(b"\xE5" + b"D%06dBIN" % i, cluster=GAP, size=8192))
    v.save(image + ".part")
    os.rename(image + ".part", image)
    return image


def peak_kib(image, *args):
    """The Linux build's exit status and resident peak (KiB) on `image`."""
    out = path("peak.txt")
    with open(os.devnull, "wb") as null:
        rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, h.linux_binary(),
                             os.path.basename(image), *args], stdin=subprocess.DEVNULL,
                            stdout=null, stderr=null, cwd=os.path.dirname(image),
                            timeout=60).returncode
    with open(out) as f:
        return rc, int(f.read().split()[-1])


class TenThousandDeleted(unittest.TestCase):
    # Each run ends within 10 s on the release build; the sanitizers and
    # wine run the same code several times slower.
    TIMEOUT = 60 if SANITIZED or h.is_windows() else 10

    @classmethod
    def setUpClass(cls):
        cls.image = ten_thousand()

    def test_map_cluster_and_extract_each_deleted_file_costs_its_own_clusters(self):
        r = run(self.image, "--json", "--map", timeout=self.TIMEOUT)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        grid = [e for e in json_lines(r) if e.get("type") == "map_grid"][0]
        self.assertEqual(grid["clusters"]["deleted"], 2)  # GAP and CHAIN_END, once each
        r = run(self.image, "-D", "--json", "--cluster", str(GAP), timeout=self.TIMEOUT)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertEqual(r.out.count(b'"deleted":true'), 10000)
        if h.is_windows():
            return  # wine takes minutes to make 10,000 host files, whatever the tool does
        out = path("x10k")
        shutil.rmtree(out, ignore_errors=True)
        r = run(self.image, "-D", "--extract", h.tool_path(out), timeout=self.TIMEOUT)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertIn(b"10000 skipped", r.err)
        shutil.rmtree(out, ignore_errors=True)

    @unittest.skipIf(h.is_windows(), "peak memory is measured on the Linux build")
    @unittest.skipIf(SANITIZED, "ASan's shadow memory is past the bound")
    def test_peak_memory_within_the_fat_and_16_mib(self):
        fat_kib = (CHAIN_END + 20000) * 4 // 1024  # at least the FAT's 1 MiB
        out = path("x10k-peak")
        for args in (["--map"], ["-D", "--cluster", "2"], ["-D", "--extract", out]):
            shutil.rmtree(out, ignore_errors=True)
            rc, kib = peak_kib(self.image, *args)
            self.assertEqual(rc, h.OK_RC, args)
            self.assertLess(kib, fat_kib + 16 * 1024, args)
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
