"""One name for one entry in every mode: --cluster, --badmap, --info,
--map --json, --check (text and JSON) and the --extract manifest name an
entry by the same string, its long name when it has one, else its short
name as -L shows it, "/" between the names, %XX for the bytes that can't
be shown. Three odd entries whose short names trim to the sound A.TXT's
stay three names, and each cross-link finding names the sound entry as
the other holder. On exFAT the whole name shows, past 255 bytes, a lone
surrogate as its escapes."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness as h
from exfat_cases import exfatimg
from fatimg import ATTR_DIR, EOC, entry, long_name_entries

WORK = h.work_dir("one-name")
SECTOR = 512

# Each entry of the FAT volume: the name every mode gives it, the first
# cluster it alone holds, and a path --info is asked with (None: none that
# the command line types alike on both builds).
FAT_ENTRIES = [
    ("/Documents/Report for March.txt", 60, "/DOCS/REPORT~1.TXT"),
    ("/\u00c9TE.TXT", 70, None),  # short name byte 0x90: "É" in code page 437
    ("/A.TXT", 40, "/a.txt"),
    ("/ A.TXT", 50, "/ A.TXT"),  # a leading blank
    ("/A%01.TXT", 51, "/A%01.TXT"),  # a control byte after the A
    ("/%01A.TXT", 52, "/%01a.TXT"),  # and before it
]
# A long name of 255 units, 257 bytes of UTF-8, with a lone surrogate.
EXFAT_NAME = "n" * 253 + "\ud800" + "x"
EXFAT_SHOWN = "/" + "n" * 253 + "%ED%A0%80x"


def fat_volume(path):
    v = h.small_volume()
    d = v.root.dir("DOCS", long_name="Documents")
    d.file("REPORT~1.TXT", size=5000, chain=[60, 62], long_name="Report for March.txt")
    v.root.file(b"\x90TE     TXT", size=100, chain=[70, 71])  # one cluster too many
    v.root.file("A.TXT", size=8000, chain=[40, 41])
    # Each runs into A.TXT's second cluster: a cross-link of its own.
    for name, first in ((b" A      TXT", 50), (b"A\x01      TXT", 51), (b"\x01A      TXT", 52)):
        v.root.file(name, size=8000, chain=[first, 41])
    v.save(path)
    return path, {first: v.cluster_offset(first) // SECTOR for _, first, _ in FAT_ENTRIES}


def exfat_volume(path):
    v = exfatimg.Volume(size=16 << 20, cluster_size=4096, label="NAMES")
    f = v.root.file(EXFAT_NAME, data=b"x" * 5000, name_hash=0)  # a finding names it
    v.save(path)
    first = v.first_cluster(f)
    return path, first, v.cluster_offset(first) // SECTOR


def text_lines(r):
    return r.out.decode("utf-8").split(h.eol().decode())


def json_lines(r):
    return [json.loads(line) for line in text_lines(r) if line]


class Names:
    """What each mode calls the entries, {first cluster: name}, or for the
    check and the manifest the names they print."""

    def __init__(self, test, img):
        self.test, self.img = test, img

    def run(self, *args, rc=h.OK_RC):
        r = h.run_image(self.img, *args)
        self.test.assertEqual(r.rc, rc, r.err)
        return r

    def cluster_text(self, clusters):
        args = [a for c in clusters for a in ("--cluster", str(c))]
        got, at = {}, None
        for line in text_lines(self.run(*args)):
            m = re.match(r"Cluster (\d+)$", line)
            if m:
                at = int(m.group(1))
            m = re.match(r"  Held by:    (.*), its cluster 1 of \d+$", line)
            if m:
                got[at] = m.group(1)
        return got

    def cluster_json(self, clusters):
        args = [a for c in clusters for a in ("--cluster", str(c))]
        return {o["cluster"]: o["owners"][0]["path"]
                for o in json_lines(self.run("--json", *args)) if o["type"] == "cluster"}

    def badmap(self, sectors, json_form):
        listing = os.path.join(os.path.dirname(self.img), "bad.list")
        with open(listing, "w") as f:
            f.write("".join("%d\n" % s for s in sectors))
        if json_form:
            return {o["first_cluster"]: o["path"] for o in
                    json_lines(self.run("--json", "--badmap", "bad.list"))
                    if o["type"] == "damaged"}
        return set(m.group(1) for line in text_lines(self.run("--badmap", "bad.list"))
                   for m in [re.match(r"  (.*): \d+ bytes affected", line)] if m)

    def info(self, typed):
        text = [line for line in text_lines(self.run("--info", typed)) if line.startswith("Path:")]
        obj = json_lines(self.run("--json", "--info", typed))[0]
        return text[0][len("Path:"):].strip(), obj["path"]

    def map_owners(self, clusters):
        cells = [o for o in json_lines(self.run("--json", "--map")) if o["type"] == "map_cell"]
        return {c: o["owners"] for o in cells for c in clusters
                if o["first_cluster"] <= c <= o["last_cluster"]}

    def manifest(self):
        parent = tempfile.mkdtemp(prefix="one-name-", dir=WORK)
        self.test.addCleanup(shutil.rmtree, parent)
        out = os.path.join(parent, "out")
        r = h.run_image(self.img, "--extract", os.path.relpath(out, os.path.dirname(self.img)))
        # A file the host refuses (wine in the C locale makes no "É") is
        # named where it was not written, by the same name.
        refused = re.findall(r"not written: (.*?): ", r.err.decode("utf-8"))
        self.test.assertEqual(r.rc, 4 if refused else h.OK_RC, r.err)
        return sorted([line.split("\t")[0] for line in text_lines(r) if line] + refused)


class OneName(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fat, cls.sectors = fat_volume(os.path.join(WORK, "names.img"))
        cls.exfat, cls.ex_first, cls.ex_sector = exfat_volume(os.path.join(WORK, "names-ex.img"))

    def test_every_mode_names_each_entry_alike(self):
        want = {first: name for name, first, _ in FAT_ENTRIES}
        ex_want = {self.ex_first: EXFAT_SHOWN}
        for img, entries, sectors in ((self.fat, want, list(self.sectors.values())),
                                      (self.exfat, ex_want, [self.ex_sector])):
            names = Names(self, img)
            clusters = sorted(entries)
            cases = [
                ("--cluster", names.cluster_text(clusters), entries),
                ("--json --cluster", names.cluster_json(clusters), entries),
                ("--json --badmap", names.badmap(sectors, True), entries),
                ("--badmap", names.badmap(sectors, False), set(entries.values())),
                ("--json --map", names.map_owners(clusters),
                 {c: [n] for c, n in entries.items()}),
                ("--extract", names.manifest(), sorted(entries.values())),
            ]
            for mode, got, expected in cases:
                with self.subTest(img=os.path.basename(img), mode=mode):
                    self.assertEqual(got, expected)

    def test_info_names_the_entry_found_not_the_path_typed(self):
        cases = [(self.fat, typed, name) for name, _, typed in FAT_ENTRIES if typed]
        cases.append((self.exfat, "/" + "N" * 253 + "%ED%A0%80X", EXFAT_SHOWN))
        for img, typed, name in cases:
            with self.subTest(typed=typed[:20]):
                self.assertEqual(Names(self, img).info(typed), (name, name))

    def test_check_names_the_entries_and_each_cross_link_the_sound_holder(self):
        names = Names(self, self.fat)
        odd = [name for name, first, _ in FAT_ENTRIES if first in (50, 51, 52)]
        lines = text_lines(names.run("--check", rc=4))
        self.assertIn("Most fragmented:     /Documents/Report for March.txt (2 runs)", lines)
        self.assertIn("Chains: /\u00c9TE.TXT: file of 100 bytes with 1 cluster more than it needs",
                      lines)
        self.assertEqual([line for line in lines if "cross-linked" in line],
                         ["Chains: %s: cross-linked at cluster 41, also in /A.TXT" % n
                          for n in odd])
        self.assertEqual([line for line in lines if "FAT does not allow" in line],
                         ["Entries: %s: short name with bytes FAT does not allow" % n
                          for n in odd])
        objects = json_lines(names.run("--json", "--check", rc=4))
        self.assertEqual(objects[0]["most_fragmented"][0]["path"],
                         "/Documents/Report for March.txt")
        findings = [o for o in objects if o["type"] == "finding"]
        self.assertEqual([(o["path"], o["other_path"]) for o in findings
                          if o["code"] == "cross-link"], [(n, "/A.TXT") for n in odd])
        self.assertEqual([o["path"] for o in findings if o["code"] == "file-chain-long"],
                         ["/\u00c9TE.TXT"])
        # exFAT: the whole name, not its first 255 bytes.
        ex = Names(self, self.exfat)
        head = "Entries: %s: name hash 0000, the up-cased name gives " % EXFAT_SHOWN
        self.assertTrue([line for line in text_lines(ex.run("--check", rc=4))
                         if line.startswith(head)])
        self.assertEqual([o["path"] for o in json_lines(ex.run("--json", "--check", rc=4))
                          if o["type"] == "finding"], [EXFAT_SHOWN])


DEEP_LEVELS = 40000
DEEP_NAME = "\u20ac" * 195  # 15 slots, 585 bytes of UTF-8 a level: 22 MiB in all


def deep_long_names(path):
    """DEEP_LEVELS nested directories of one 1 KiB cluster each, each named
    by a long name of 15 slots, with its "." and ".." entries: a sound tree
    whose open levels' long names pass the walk's memory bound."""
    spf = ((DEEP_LEVELS + 8) * 4 + 511) // 512
    v = h.fatimg.Volume(sectors_per_cluster=2, reserved=32, fats=1, sectors_per_fat=spf,
                        total_sectors=32 + spf + 2 * (DEEP_LEVELS + 4), label=b"DEEPLONG")
    short = b"LEVEL~1    "

    def named(first):
        return b"".join(long_name_entries(DEEP_NAME, short)) + entry(short, ATTR_DIR, cluster=first)
    for piece in long_name_entries(DEEP_NAME, short) + [entry(short, ATTR_DIR, cluster=3)]:
        v.root.raw(piece)
    for level in range(DEEP_LEVELS):
        c = 3 + level
        inside = entry(b".          ", ATTR_DIR, cluster=c) + entry(
            b"..         ", ATTR_DIR, cluster=c - 1 if level else 0)
        last = level + 1 == DEEP_LEVELS
        v.write_cluster(c, inside + (entry("BOTTOM.TXT", 0x20) if last else named(c + 1)))
        v.set_fat(c, EOC)
    v.save(path)
    return path


class DeepLongNames(unittest.TestCase):
    # The walks that name entries keep each open level's name: past a
    # budget a level keeps its short name, so the long names of a tree
    # this deep cost the check no more than its bound.
    def test_check_memory_stays_within_the_bound(self):
        img = deep_long_names(os.path.join(WORK, "deep-long.img"))
        if h.is_windows():
            r = h.run_image(img, "--check", timeout=600)
            self.assertIn(r.rc, (h.OK_RC, 4), r.err)
            return
        figures = os.path.join(WORK, "deep-long.peak")
        rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figures, h.linux_binary(),
                             img, "--check"], stdout=subprocess.DEVNULL,
                            timeout=600).returncode
        self.assertIn(rc, (h.OK_RC, 4))
        with open(figures) as f:
            peak = int(f.read().split()[-1]) << 10
        # ASan's shadow memory and quarantine dwarf what is measured here.
        if not os.environ.get("FATSCOPE_SANITIZED"):
            fat = (DEEP_LEVELS + 8) * 4
            self.assertLess(peak - fat, 16 << 20, "%.1f MiB" % (peak / 2**20))


if __name__ == "__main__":
    unittest.main()
