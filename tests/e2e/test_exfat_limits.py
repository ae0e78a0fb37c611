"""exFAT at the edges of what the format allows and forbids: clusters of
32 MiB read in pieces, a FAT far larger than what a run may hold (read as
chains need it), entry sets the format forbids under --check beside
fsck.exfat -n, and the volume label, which keeps no stamps.
"""
import json
import os
import subprocess
import sys
import unittest

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import exfatimg  # noqa: E402

WORK = h.work_dir("exfat-limits")
MIB = 1 << 20
SANITIZED = bool(os.environ.get("FATSCOPE_SANITIZED"))
SEP = "\\" if h.is_windows() else "/"  # of the -l listing's paths


def peak_kib(image, *args):
    """The Linux build's exit status and resident peak (KiB) on `image`."""
    out = os.path.join(WORK, "peak.txt")
    with open(os.devnull, "wb") as null:
        rc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, h.linux_binary(),
                             os.path.basename(image), *args], stdin=subprocess.DEVNULL,
                            stdout=null, stderr=null, cwd=os.path.dirname(image),
                            timeout=60).returncode
    with open(out) as f:
        return rc, int(f.read().split()[-1])


def json_lines(result):
    return [json.loads(line) for line in result.out.decode("utf-8").split(h.eol().decode()) if line]


def big_clusters():
    """2 GiB of 32 MiB clusters (a bitmap of 8 bytes): 16 files of 2 MiB
    in a folder, each in a cluster of its own."""
    path = os.path.join(WORK, "c32m.img")
    if not os.path.exists(path):
        v = exfatimg.Volume(size=2 << 30, cluster_size=32 * MIB, label="BIG")
        d = v.root.dir("D")
        for i in range(16):
            d.file("f%02d.bin" % i, data=bytes([0x41 + i]) * (2 * MIB - i))
        v.save(path + ".part")
        os.rename(path + ".part", path)
    return path


class BigClusters(unittest.TestCase):
    def test_every_mode_reads_them_right(self):
        image = big_clusters()
        r = h.run_image(image, "-l")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        files = [l for l in r.lines if SEP + "D" + SEP + "f" in l]
        self.assertEqual(len(files), 16, r.text)
        r = h.run_image(image, "--check")
        self.assertEqual(r.rc, 0, r.text)
        r = h.run_image(image, "--cat", "/D/f15.bin")
        self.assertEqual((r.rc, r.out), (h.OK_RC, b"P" * (2 * MIB - 15)))
        out = os.path.join(WORK, "c32m-out")
        h.sh("rm", "-rf", out)
        r = h.run_image(image, "--extract", h.tool_path(out))
        self.assertEqual(r.rc, h.OK_RC, r.err)
        for i in range(16):
            with open(os.path.join(out, "D", "f%02d.bin" % i), "rb") as f:
                self.assertEqual(f.read(), bytes([0x41 + i]) * (2 * MIB - i))

    @unittest.skipIf(h.is_windows() or SANITIZED, "peak memory is measured on the Linux build")
    def test_no_mode_holds_a_whole_cluster(self):
        image = big_clusters()
        out = os.path.join(WORK, "c32m-peak")
        for args in (["-l"], ["-L", "-D"], ["--json", "--runs"], ["--check"], ["--body"],
                     ["--cat", "/D/f00.bin"], ["--extract", out]):
            with self.subTest(args=args):
                h.sh("rm", "-rf", out)
                rc, kib = peak_kib(image, *args)
                self.assertEqual(rc, 0)
                # A cluster is 32 MiB; the bitmap 8 bytes.
                self.assertLess(kib, 16 * 1024, "%d KiB" % kib)


@unittest.skipIf(h.is_windows() or SANITIZED, "peak memory is measured on the Linux build")
class LargeFat(unittest.TestCase):
    """64 GiB of 4 KiB clusters: a FAT of 64 MiB, a bitmap of 2 MiB; a
    fragmented file's chain is read through the FAT all the same."""

    @classmethod
    def setUpClass(cls):
        cls.image = os.path.join(WORK, "fat64m.img")
        if os.path.exists(cls.image):
            return
        v = exfatimg.Volume(size=64 << 30, cluster_size=4096, label="LARGE")
        # Clusters at both ends of the FAT: pages far apart.
        tail = v.cluster_count - 100
        v.root.file("frag.bin", data=b"".join(bytes([c]) * 4096 for c in b"abcd"),
                    chain=[40, tail, 41, tail + 1])
        v.root.dir("sub").file("plain.txt", data=b"plain")
        v.save(cls.image + ".part")
        os.rename(cls.image + ".part", cls.image)

    def test_the_fat_is_not_held(self):
        for args in (["-l"], ["--json"], ["--check"], ["--cat", "/frag.bin"]):
            with self.subTest(args=args):
                rc, kib = peak_kib(self.image, *args)
                self.assertEqual(rc, 0)
                self.assertLess(kib, 24 * 1024, "%d KiB" % kib)  # the FAT alone is 64 MiB
        r = h.run_image(self.image, "--cat", "/frag.bin")
        self.assertEqual(r.out, b"a" * 4096 + b"b" * 4096 + b"c" * 4096 + b"d" * 4096)


def forbidden_volume(name, damage=None, raw=None):
    """A small volume whose file "x.txt" (a stream and one name entry)
    carries `damage` (exfatimg's set fields), after `raw` entries in the
    root when given."""
    v = exfatimg.Volume(size=16 << 20, label="SETS")
    if raw:
        v.root.raw(raw)
    v.root.file("x.txt", data=b"x" * 100, **(damage or {}))
    v.root.file("after.txt", data=b"after")
    return v.save(os.path.join(WORK, name + ".img"))


class ForbiddenSets(unittest.TestCase):
    CASES = [
        ("count0", {"secondary_count": 0}, None, "exfat-secondary-count"),
        ("count17", {"secondary_count": 17}, None, "exfat-secondary-count"),
        ("count255", {"secondary_count": 255}, None, "exfat-secondary-count"),
        ("critical", None, bytes([0x86]) + bytes(31), "exfat-unknown-critical"),
    ]

    def test_check_reports_each_and_the_file_stays_listed(self):
        fsck = h.tool("fsck.exfat")
        for name, damage, raw, code in self.CASES:
            with self.subTest(name):
                image = forbidden_volume(name, damage, raw)
                # fsck.exfat 1.2 names an unknown critical type, yet exits 0.
                peer = subprocess.run([fsck, "-n", image], capture_output=True)
                self.assertTrue(peer.returncode != 0 or b"ERROR" in peer.stdout, peer.stdout)
                r = h.run_image(image, "--check", "--json")
                self.assertEqual(r.rc, 4, r.text)
                findings = [o for o in json_lines(r) if o["type"] == "finding"]
                self.assertEqual([f["code"] for f in findings], [code], findings)
                r = h.run_image(image, "-l")
                self.assertEqual(r.rc, h.OK_RC, r.err)
                names = [l.split()[-1] for l in r.lines[:-1] if l.startswith(("20", " "))]
                self.assertIn(SEP + "x.txt", names, r.text)
                self.assertIn(SEP + "after.txt", names, r.text)
        r = h.run_image(forbidden_volume("count17", {"secondary_count": 17}), "--check")
        self.assertIn("Entries: /x.txt: entry set counts 17 secondary entries, 2 follow", r.lines,
                      r.text)

    def test_benign_unknown_entries_stay_clean(self):
        # A benign primary (0xA1) and vendor secondaries the set counts.
        vendor = exfatimg.entry_set("v.txt", first=0, size=0)
        vendor = bytearray(vendor)
        vendor[1] += 1
        vendor += bytes([0xE0]) + bytes(31)
        vendor[2:4] = exfatimg.set_checksum(bytes(vendor)).to_bytes(2, "little")
        image = forbidden_volume("benign", None, bytes([0xA1]) + bytes(31) + bytes(vendor))
        r = h.run_image(image, "--check")
        self.assertEqual(r.rc, 0, r.text)


class LabelStamps(unittest.TestCase):
    def test_the_label_has_no_stamps(self):
        image = forbidden_volume("label")
        r = h.run_image(image, "-l")
        label = [l for l in r.lines if "<VOL>" in l]
        self.assertEqual(label, [" " * 20 + "<VOL> ------ 0 " + SEP + "SETS"], r.text)
        r = h.run_image(image, "-L")
        label = [l for l in r.lines if "<VOL>" in l]
        self.assertEqual(len(label), 1, r.text)
        self.assertTrue(label[0].startswith(" " * 17) and label[0].endswith("\\SETS"), label)
        r = h.run_image(image, "--json")
        label = [o for o in json_lines(r) if o["type"] == "entry" and o["kind"] == "label"][0]
        self.assertEqual((label["write"], label["creation"], label["access"]), (None, None, None))
        # A file's stamps stay.
        x = [o for o in json_lines(r) if o["type"] == "entry" and o["name"] == "x.txt"][0]
        self.assertEqual(x["write"], "2020-01-01T12:00:00")


if __name__ == "__main__":
    unittest.main()
