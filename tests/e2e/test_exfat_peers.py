"""exFAT against the peers, on a volume made with mkfs.exfat and filled
through exfat-fuse and on the builder's sound and damaged images: the
listing (-l, -L, -D, --json) against `fls -r -p`, sizes and stamps against
`istat`, --body against `fls -r -m /`, --cat and --extract against icat
and tsk_recover, the census against dump.exfat and `fsck.exfat -n -v`,
--check against `fsck.exfat -n`, and every damaged image in every listing
mode."""
import calendar
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import exfat_cases
import harness as h
from exfat_cases import exfatimg

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
FLS_LINE = re.compile(r"([-a-zV]/[-a-zV]) (\* )?(\d+)(?:-\d+-\d+)?:\t([^\t]*)(.*)")
SYSTEM = re.compile(r"\$ALLOC_BITMAP|\$UPCASE_TABLE|\$VOLUME_GUID|\$MBR|\$FAT\d|\$OrphanFiles"
                    r"|.* \(Volume Label Entry\)")
# The crafted volumes compared entry for entry (the demo and the common tree
# at the sector and cluster sizes of exfat_cases.SOUND).
CRAFTED = sorted(exfat_cases.SOUND)


def peer(*cmd, codes=(0,)):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=300)
    if p.returncode not in codes:
        raise AssertionError("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr[-300:]))
    return p.stdout.decode("utf-8")


def fls(image, *extra):
    """fls -r -p as [(path, is_dir, deleted, inode)], system entries left out."""
    out = []
    for line in peer(h.tool("fls"), "-r", "-p", *extra, image).splitlines():
        m = FLS_LINE.fullmatch(line)
        assert m, "fls line %r" % line
        if not SYSTEM.fullmatch(m.group(4)):
            out.append((m.group(4), m.group(1) == "d/d", bool(m.group(2)), int(m.group(3))))
    return out


def fls_body(image, *extra):
    return [r for r in peer(h.tool("fls"), "-r", "-m", "/", *extra, image).splitlines()
            if not r.split("|")[1].startswith("/$")]


def stamp_text(stamp, sep=" ", hundredths=False):
    y, mo, d, hh, mi, ss = stamp[:6]
    text = "%04d-%02d-%02d%s%02d:%02d:%02d" % (y, mo, d, sep, hh, mi, ss)
    return text + (".%02d" % stamp[6] if hundredths and len(stamp) > 6 and stamp[6] else "")


def tsk_stamp(stamp):
    """A stamp as The Sleuth Kit 4.11 shows it: it drops the second that a
    10 ms field of exactly 100 holds (101 to 199 it counts), so an odd
    second with no hundredths, as exfat-fuse writes every odd second,
    comes out one second early."""
    if len(stamp) > 6 and stamp[5] % 2 and not stamp[6]:
        return stamp[:5] + (stamp[5] - 1, 0)
    return stamp


def epoch(stamp):
    return calendar.timegm(tuple(stamp[:6]) + (0, 0, 0))


def tsk_epoch(stamp):
    """As fls -m writes a stamp: tsk_stamp's second, and 0 from 2106 on
    (a 32-bit count of seconds)."""
    t = epoch(tsk_stamp(stamp))
    return 0 if t >> 32 else t


def tsk_text(stamp):
    """As istat prints a stamp: tsk_stamp's second, zeros from 2106 on."""
    return stamp_text(tsk_stamp(stamp)) if not epoch(stamp) >> 32 else "0000-00-00 00:00:00"


def istat(image, inode):
    """{"size": n, "write"/"access"/"creation": "YYYY-MM-DD HH:MM:SS"}."""
    out = peer(h.tool("istat"), image, str(inode))
    got = {"size": int(re.search(r"^Size: (\d+)", out, re.M).group(1))}
    for key, label in (("write", "Written"), ("access", "Accessed"), ("creation", "Created")):
        m = re.search(r"^%s:\t(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" % label, out, re.M)
        got[key] = m.group(1) if m else None
    return got


def dump_counts(image):
    out = peer(h.tool("dump.exfat"), image)
    return (int(re.search(r"Total Clusters:\s+(\d+)", out).group(1)),
            int(re.search(r"Free Clusters:\s+(\d+)", out).group(1)))


def fsck_counts(image):
    """(rc, directories, files) of fsck.exfat -n -v."""
    p = subprocess.run([h.tool("fsck.exfat"), "-n", "-v", image], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = p.stdout.decode(errors="replace")
    m = re.search(r"directories (\d+), files (\d+)", out)
    return p.returncode, int(m.group(1)) if m else None, int(m.group(2)) if m else None


def json_objects(test, image, *args):
    r = h.run_image(image, "--json", *args)
    test.assertEqual((r.rc, r.err), (h.OK_RC, b""), r.out[-300:])
    lines = r.out.decode("utf-8").split(h.eol().decode())
    test.assertEqual(lines[-1], "")
    return [json.loads(line) for line in lines[:-1]]


def entries(test, image, *args):
    """The --json -L -D entries but the label, as (path, is_dir, deleted, object)."""
    return [(o["path"][1:], o["kind"] == "dir", o["deleted"], o)
            for o in json_objects(test, image, "-L", "-D", *args)
            if o["type"] == "entry" and o["kind"] != "label"]


LONG_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (\d+|<DIR>) ([-RHSVDA]{6}) (\d+) (\*?)([/\\].*)")
SEP = "\\" if h.is_windows() else "/"  # -l's path separator
# The default columns; the label's line (<VOL>) is not an entry that fls lists.
DEFAULT_LINE = re.compile(r"\d\d/\d\d/\d{4}  \d\d:\d\d  (?! +<VOL>).{10}  (\*?)(\\.*)")


def text_paths(test, image, pattern, sep, *args):
    """(path, deleted) of each listing line of a text run, in order."""
    r = h.run_image(image, *args)
    test.assertEqual(r.rc, h.OK_RC, r.out[-300:])
    out = []
    for line in r.out.decode("utf-8").split(h.eol().decode()):
        m = pattern.fullmatch(line)
        if m:
            gone, path = m.groups()[-2:]
            out.append((path[1:].replace(sep, "/"), gone == "*"))
    return out


def files_under(top):
    """{relative path: bytes} of the files of a host tree."""
    out = {}
    for where, _, names in os.walk(top):
        for n in names:
            path = os.path.join(where, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, top)] = f.read()
    return out


class Volumes:
    """The images every class reads, made once per process."""
    _made = None

    @classmethod
    def get(cls):
        if cls._made is None:
            work = h.work_dir("exfat-peers")
            made = {}
            for name in CRAFTED:
                v = exfat_cases.SOUND[name]()
                made[name] = (v.save(os.path.join(work, name + ".img")), v)
            real = os.path.join(work, "real.img")
            how = exfatimg.real_or_crafted(
                real, 64 << 20, exfat_cases.fill_real,
                lambda: exfat_cases.tree(exfatimg.Volume(size=64 << 20, label="REAL")),
                cluster_size=4096, label="REAL")
            made["real"] = (real, None)
            cls._made = (work, made, how)
        return cls._made


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.tool("fls")
        cls.work, cls.volumes, cls.how = Volumes.get()

    def test_json_listing_equals_fls(self):
        for name, (image, v) in self.volumes.items():
            with self.subTest(volume=name):
                mine = [e[:3] for e in entries(self, image)]
                self.assertEqual(mine, [f[:3] for f in fls(image)])
                self.assertTrue(any(gone for _, _, gone in mine), "deleted sets listed")

    def test_text_listings_equal_fls(self):
        image = self.volumes["s4096c4k"][0]
        want = [(p, gone) for p, _, gone, _ in fls(image)]
        self.assertEqual(text_paths(self, image, LONG_LINE, SEP, "-l", "-D"), want)
        self.assertEqual(text_paths(self, image, DEFAULT_LINE, "\\", "-L", "-D"), want)
        live = [(p, gone) for p, gone in want if not gone]
        self.assertEqual(text_paths(self, image, LONG_LINE, SEP, "-l"), live)

    def test_sizes_and_stamps_equal_istat(self):
        # Against the stamps as stored (read back from the image), and
        # istat against the same, its dropped second aside (tsk_stamp).
        for name in ("real", "s512c32k"):
            image = self.volumes[name][0]
            inodes = {p: ino for p, _, _, ino in fls(image)}
            stored = dict(exfatimg.read_tree(image))
            with self.subTest(volume=name):
                for path, is_dir, gone, o in entries(self, image):
                    raw = stored[path]
                    tsk = istat(image, inodes[path])
                    self.assertEqual(
                        (o["size"], o["write"], o["creation"], o["access"]),
                        (raw["size"], stamp_text(raw["modified"], "T", True),
                         stamp_text(raw["created"], "T", True), stamp_text(raw["accessed"], "T")),
                        path)
                    self.assertEqual(
                        (tsk["size"], tsk["write"], tsk["creation"], tsk["access"]),
                        (raw["size"], tsk_text(raw["modified"]), tsk_text(raw["created"]),
                         tsk_text(raw["accessed"])),
                        path)

    def test_body_equals_fls(self):
        # fls -r -m / with the stamps as stored where fls drops a second
        # (tsk_stamp) or writes 0 (from 2106 on), as --body does on FAT.
        for name, (image, _) in self.volumes.items():
            with self.subTest(volume=name):
                r = h.run_image(image, "--body", "-L", "-D")
                self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
                mine = r.out.decode("utf-8").split(h.eol().decode())[:-1]
                stored = dict(exfatimg.read_tree(image))
                want = []
                for row in fls_body(image):
                    f = row.split("|")
                    raw = stored.get(f[1][1:].replace(" (deleted)", ""))
                    if raw:
                        stamps = (raw["accessed"], raw["modified"], raw["created"])
                        self.assertEqual([f[7], f[8], f[10]],
                                         [str(tsk_epoch(t)) for t in stamps], row)
                        f[7], f[8], f[10] = (str(epoch(t)) for t in stamps)
                    want.append("|".join(f))
                self.assertEqual(mine, want)

    def test_cat_equals_icat(self):
        # icat reads a deleted file's clusters as contiguous from its first;
        # a deleted FAT-chained file is read by its chain (still there on
        # these volumes), so it is compared with what was written.
        for name in ("real", "s512c512", "s4096c128k"):
            image = self.volumes[name][0]
            stored = dict(exfatimg.read_tree(image))
            for path, is_dir, gone, ino in fls(image):
                if is_dir or (path.startswith("many/") and not path.endswith("00.text")):
                    continue
                # The Windows build's command line is in the ANSI code page.
                if h.is_windows() and not path.isascii():
                    continue
                with self.subTest(volume=name, path=path):
                    r = h.run_image(image, "--cat", "/" + path, *(["-D"] if gone else []))
                    self.assertEqual(r.rc, h.OK_RC, r.err)
                    chained = not stored[path]["flags"] & exfatimg.FLAG_NO_FAT_CHAIN
                    if gone and chained:
                        self.assertEqual(r.out, b"L" * stored[path]["size"])
                    else:
                        want = subprocess.run([h.tool("icat"), image, str(ino)], check=True,
                                              stdout=subprocess.PIPE).stdout
                        self.assertEqual(r.out, want)

    def test_extract_equals_tsk_recover(self):
        # tsk_recover -a writes the live files but the empty ones.
        if h.is_windows():
            self.skipTest("the Windows build under wine makes no file of a non-ASCII name")
        for name in ("real", "s4096c4k"):
            image = self.volumes[name][0]
            with self.subTest(volume=name):
                parent = tempfile.mkdtemp(dir=self.work)
                try:
                    r = h.run([h.tool_path(image), "--extract", "ours"], cwd=parent)
                    self.assertEqual(r.rc, h.OK_RC, r.err)
                    peer(h.tool("tsk_recover"), "-a", image, os.path.join(parent, "tsk"))
                    ours, tsk = (files_under(os.path.join(parent, d)) for d in ("ours", "tsk"))
                    for system in ("$ALLOC_BITMAP", "$UPCASE_TABLE"):
                        tsk.pop(system, None)
                    self.assertEqual({p: d for p, d in ours.items() if d}, tsk)
                finally:
                    shutil.rmtree(parent)

    def test_census_equals_dump_exfat_and_fsck(self):
        for name, (image, _) in self.volumes.items():
            with self.subTest(volume=name):
                objects = json_objects(self, image, "-L", "-D")
                census = [o for o in objects if o["type"] == "census"][0]
                total, free = dump_counts(image)
                self.assertEqual((census["free"], census["free"] + census["used"] + census["bad"]),
                                 (free, total))
                rc, dirs, files = fsck_counts(image)
                live = [e for e in entries(self, image) if not e[2]]
                self.assertEqual((rc, dirs, files), (0, 1 + sum(e[1] for e in live),
                                                     sum(not e[1] for e in live)))


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.tool("fsck.exfat")
        cls.work, cls.volumes, _ = Volumes.get()

    def test_clean_on_sound_volumes(self):
        for name, (image, _) in self.volumes.items():
            with self.subTest(volume=name):
                r = h.run_image(image, "--check")
                self.assertEqual(r.rc, h.OK_RC, r.out[-600:])

    def test_damaged_volumes_exit_4(self):
        # fsck.exfat -n sees most of these (test_exfat_builder pins which);
        # --check must see every one, and note what the format allows.
        for case in exfat_cases.DAMAGED:
            with self.subTest(case=case.name):
                image = case.build().save(os.path.join(self.work, "d-%s.img" % case.name))
                r = h.run_image(image, "--check", timeout=30)
                self.assertEqual(r.rc, case.check, r.out[-800:])
                summary = r.lines[-2]
                self.assertTrue(summary.startswith("Summary: ") and
                                ("clean" in summary) == (case.check == 0), summary)

    def test_bad_cluster_is_counted(self):
        case = [c for c in exfat_cases.DAMAGED if c.name == "bad_cluster"][0]
        image = case.build().save(os.path.join(self.work, "bad.img"))
        census = [o for o in json_objects(self, image) if o["type"] == "census"][0]
        self.assertEqual(census["bad"], 1)


class Hostile(unittest.TestCase):
    """Every damaged image, in every mode: the run ends fast with a whole
    report, and the sound part of the tree is still listed."""
    MODES = [["-l", "-D"], ["-L", "-D"], ["--json", "-L", "-D"], ["--body", "-L", "-D"]]

    @classmethod
    def setUpClass(cls):
        cls.work, _, _ = Volumes.get()

    def test_every_mode_ends_with_the_sound_entries(self):
        for case in exfat_cases.DAMAGED:
            image = case.build().save(os.path.join(self.work, "h-%s.img" % case.name))
            for args in self.MODES:
                with self.subTest(case=case.name, args=args):
                    r = h.run_image(image, *args, timeout=20)
                    self.assertIn(r.rc, (h.OK_RC, h.ERROR_RC), r.err)
                    text = r.out.decode("utf-8", "replace")
                    self.assertTrue(text.endswith(h.eol().decode()), text[-200:])
                    lines = text.split(h.eol().decode())
                    # A cluster is listed once: the ladder's 16^10 paths stay a few hundred.
                    self.assertLess(len(lines), 1000)
                    if r.rc == h.OK_RC and case.name not in ("no_bitmap", "no_upcase"):
                        self.assertIn("a.txt", text)


class Partitions(unittest.TestCase):
    def test_exfat_partition_of_an_mbr_disk(self):
        work = h.work_dir("exfat-peers")
        v = exfat_cases.tree(exfatimg.Volume(size=32 << 20, label="PART"))
        d = h.fatimg.Disk()
        d.partition(0, v, lba=2048, type=0x07)
        image = d.save(os.path.join(work, "mbr-exfat.img"))
        mine = [e[:3] for e in entries(self, image, "-MBR")]
        self.assertEqual(mine, [f[:3] for f in fls(image, "-o", "2048")])
        r = h.run_image(image, "--partitions")
        self.assertEqual(r.rc, h.OK_RC)
        self.assertIn("exFAT", r.out.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()
