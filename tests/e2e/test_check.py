"""--check: clean mkfs.fat + mcopy volumes of several geometries, and a table
of damaged ones, one damage each, patched into a copy of a clean volume.
Each run is also given to fsck.fat -n, which must agree that the volume
is clean or damaged, and on the free and lost cluster counts."""
import json
import os
import re
import struct
import unittest

import harness as h

WORK = h.work_dir("check")
FINDINGS_RC = 4


def make_tree(root):
    os.makedirs(os.path.join(root, "SUB"), exist_ok=True)
    for name, size in (("F1.BIN", 3000), ("F2.BIN", 6000), ("F3.BIN", 9000),
                       ("EMPTY.TXT", 0)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(bytes([len(name)]) * size)
    for name, size in (("G.BIN", 5000), ("a long name.txt", 3)):
        with open(os.path.join(root, "SUB", name), "wb") as f:
            f.write(b"g" * size)


def make_volume(img, mib, bps=512, spc=1):
    tree = os.path.join(WORK, "tree")
    make_tree(tree)
    if os.path.exists(img):
        os.remove(img)
    with open(img, "wb") as f:
        f.truncate(mib << 20)
    h.sh(h.tool("mkfs.fat"), "-F", "32", "-S", str(bps), "-s", str(spc), "-i", "C0FFEE00", img)
    h.sh(h.tool("mcopy"), "-s", "-m", "-i", img,
         *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::",
         env_extra={"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"})
    return img


class Image:
    """Byte patches on a FAT32 image, at the places its boot sector names."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            b = f.read(512)
        self.bps, self.spc, self.res, self.nfats = struct.unpack_from("<HBHB", b, 11)
        self.total, self.spf = struct.unpack_from("<II", b, 32)
        self.root, self.fsinfo, self.backup = struct.unpack_from("<IHH", b, 44)
        self.data = (self.res + self.nfats * self.spf) * self.bps

    def read(self, at, n):
        with open(self.path, "rb") as f:
            f.seek(at)
            return f.read(n)

    def write(self, at, data):
        with open(self.path, "r+b") as f:
            f.seek(at)
            f.write(data)

    def fat(self, n, copy=0):
        return struct.unpack("<I", self.read((self.res + copy * self.spf) * self.bps + 4 * n, 4))[0]

    def set_fat(self, n, value, copies=None):
        for c in range(self.nfats) if copies is None else copies:
            self.write((self.res + c * self.spf) * self.bps + 4 * n, struct.pack("<I", value))

    def cluster(self, n):
        return self.data + (n - 2) * self.spc * self.bps

    def chain(self, first):
        out = [first]
        while self.fat(out[-1]) & 0x0FFFFFFF < 0x0FFFFFF8:
            out.append(self.fat(out[-1]) & 0x0FFFFFFF)
        return out

    def entry(self, path):
        """Byte offset of the short entry at `path` ("SUB/G.BIN")."""
        cluster = self.root
        parts = path.split("/")
        for i, part in enumerate(parts):
            base, _, ext = part.partition(".")
            name = (base.ljust(8) + ext.ljust(3)).encode()
            at = None
            for c in self.chain(cluster):
                for off in range(0, self.spc * self.bps, 32):
                    raw = self.read(self.cluster(c) + off, 32)
                    if raw[:11] == name and raw[11] != 0x0F:
                        at = self.cluster(c) + off
                        break
                if at is not None:
                    break
            assert at is not None, path
            if i + 1 < len(parts):
                hi, lo = struct.unpack_from("<H", self.read(at + 20, 2))[0], \
                    struct.unpack_from("<H", self.read(at + 26, 2))[0]
                cluster = hi << 16 | lo
        return at

    def first_cluster(self, path):
        at = self.entry(path)
        return struct.unpack("<H", self.read(at + 20, 2))[0] << 16 | \
            struct.unpack("<H", self.read(at + 26, 2))[0]


def section(result):
    """The consistency section's lines: layout, findings, summary."""
    lines = result.lines
    assert lines[0] == "=== Consistency ===", lines[:3]
    # In a pipe the section ends with its summary line, without the closing lines.
    assert lines[-1] == "" and lines[-2].startswith("Summary: "), lines[-5:]
    return lines[1:-1]


def layout_values(lines):
    return {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in lines[:9])}


def fsck(img):
    p = h.sh(h.tool("fsck.fat"), "-n", "-v", img, codes=(0, 1))
    return p


def fsck_output(img):
    """fsck.fat -n's standard output and error together."""
    import subprocess
    return subprocess.run([h.tool("fsck.fat"), "-n", img], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).stdout.decode("latin-1")


def fsck_rc(img):
    import subprocess
    return subprocess.run([h.tool("fsck.fat"), "-n", img], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT).returncode


class CleanVolumes(unittest.TestCase):
    # MiB, sector size, sectors per cluster
    CASES = [(64, 512, 1), (300, 512, 8), (320, 4096, 1)]

    def test_clean(self):
        for mib, bps, spc in self.CASES:
            with self.subTest(bps=bps, spc=spc):
                img = make_volume(os.path.join(WORK, "clean-%d-%d.img" % (bps, spc)), mib, bps, spc)
                out = fsck(img)
                used, total = map(int, re.search(r"files, (\d+)/(\d+) clusters", out).groups())
                self.assertEqual(fsck_rc(img), 0)
                v = Image(img)
                data_first = v.res + v.nfats * v.spf
                r = h.run_image(img, "--check")
                self.assertEqual(r.rc, h.OK_RC, r.text)
                fats = ["FAT %d:%s%d-%d (%d)" % (i + 1, " " * (21 - 6), v.res + i * v.spf,
                                                 v.res + (i + 1) * v.spf - 1, v.spf)
                        for i in range(v.nfats)]
                self.assertEqual(section(r), [
                    "Reserved sectors:    0-%d (%d)" % (v.res - 1, v.res)] + fats + [
                    "Data region:         %d-%d (%d)" % (data_first, data_first + total * spc - 1,
                                                        total * spc),
                    "Data clusters:       %d" % total,
                    "Free clusters:       %d" % (total - used),
                    "Used clusters:       %d" % used,
                    "Bad clusters:        0",
                    "Lost clusters:       0",
                    "Fragmented files:    0 of 6, 0.0% of the used clusters",  # make_tree's
                    "",
                    "Summary: clean"])

    def test_mbr_and_partition(self):
        # A disk with one partition: the check prints its own section only,
        # and a partition shorter than its volume is a finding.
        img = os.path.join(WORK, "disk.img")
        with open(img, "wb") as f:
            f.truncate(70 << 20)
        h.sh(h.tool("sfdisk"), img, input=b"label: dos\nstart=2048, type=c\n")
        h.sh(h.tool("mkfs.fat"), "-F", "32", "-s", "1", "--offset", "2048", img, str(64 << 10))
        for args in (["-MBR"], ["--partition", "1"]):
            with self.subTest(args=args):
                r = h.run_image(img, "--check", *args)
                self.assertEqual(r.rc, h.OK_RC, r.text)
                self.assertEqual(section(r)[-1], "Summary: clean")
        # The partition entry 100 sectors shorter than the volume.
        count = (64 << 11) - 100
        with open(img, "r+b") as f:
            f.seek(446 + 12)
            f.write(struct.pack("<I", count))
        r = h.run_image(img, "--check", "-MBR")
        self.assertEqual(r.rc, FINDINGS_RC, r.text)
        self.assertIn("Volume size: the volume's %d sectors (%d bytes) extend past its partition "
                      "of %d bytes" % (64 << 11, 64 << 20, count * 512), section(r))

    def test_error_report(self):
        # A source that is no volume: the error report, as without --check.
        img = os.path.join(WORK, "zeros.img")
        with open(img, "wb") as f:
            f.truncate(1 << 20)
        r = h.run_image(img, "--check")
        self.assertEqual(r.rc, h.ERROR_RC)
        self.assertEqual(r.lines[0], "Exception: Invalid Boot Sector signature = 00")


def set_u16(v, at, value):
    v.write(at, struct.pack("<H", value))


def set_u32(v, at, value):
    v.write(at, struct.pack("<I", value))


def lfn_slot(v, path):
    return v.entry(path) - 32


# Each case: name, the patch, the finding lines --check prints, and what
# fsck.fat -n says: a pattern its output must hold (None: it reports
# nothing of that kind) and its exit status. doc/check.md lists where the
# two disagree.
def damage_cases(v):
    f1, f2, f3 = (v.first_cluster(n) for n in ("F1.BIN", "F2.BIN", "F3.BIN"))
    sub = v.first_cluster("SUB")
    c1, c3 = v.chain(f1), v.chain(f3)
    free = 5000
    return [
        ("fat-copies", lambda: v.set_fat(c1[1], 0x0FFFFFFF, copies=[1]),
         ["FAT copies: 1 entry differs between FAT 1 and FAT 2, first at %d" % c1[1]],
         (r"FATs differ", 1)),
        ("lost", lambda: (v.set_fat(free, free + 1), v.set_fat(free + 1, 0x0FFFFFFF),
                          v.set_fat(free + 10, 0x0FFFFFF8)),
         ["Lost clusters: lost chain from cluster %d: 2 clusters (%d bytes)" % (free, 2 * v.bps),
          "Lost clusters: lost chain from cluster %d: 1 cluster (%d bytes)" % (free + 10, v.bps)],
         (r"Reclaimed 3 unused clusters", 1)),
        ("fsinfo-free", lambda: set_u32(v, v.fsinfo * v.bps + 488, 5),
         ["FSInfo: free count 5, the FAT has %d free clusters" % FREE[0]],
         (r"Free cluster summary wrong \(5 vs\. really", 1)),
        ("fsinfo-signature", lambda: set_u32(v, v.fsinfo * v.bps, 0x12345678),
         ["FSInfo: lead signature 12345678, not 41615252"],
         (r"FSINFO sector has bad magic", 1)),
        ("fsinfo-next-free", lambda: set_u32(v, v.fsinfo * v.bps + 492, 1),
         ["FSInfo: next-free hint 1 outside clusters 2 to %d" % (DATA[0] + 1)],
         (None, 0)),
        ("backup-differs", lambda: (v.write(v.backup * v.bps + 67, b"\x99"),
                                    v.write(v.backup * v.bps + 3, b"X")),
         ["Backup boot sector: sector 6 differs from the boot sector in: OEM ID, volume serial"],
         (r"differences between boot sector and its backup", 0)),
        ("backup-missing", lambda: set_u16(v, 50, 0),
         ["Backup boot sector: missing (the boot sector names none)"],
         (r"There is no backup boot sector", 1)),
        ("volume-size", lambda: [set_u32(v, s * v.bps + 32, v.total + 2048) for s in (0, v.backup)],
         ["Volume size: the volume's %d sectors (%d bytes) extend past the end of the source "
          "(%d bytes)" % (v.total + 2048, (v.total + 2048) * v.bps, v.total * v.bps),
          # the FAT has room for the clusters the larger size claims
          "FSInfo: free count %d, the FAT has %d free clusters" % (FREE[0], FREE[0] + 128)],
         (r"Failed to read sector", 1)),
        ("media", lambda: v.set_fat(0, 0x0FFFFFF0),
         ["Marks: FAT entry 0 holds media byte F0, the boot sector F8"],
         (None, 0)),
        ("dirty", lambda: v.set_fat(1, 0x07FFFFFF),
         ["Marks: dirty volume: FAT entry 1's clean-shutdown bit is clear"],
         (r"Dirty bit is set", 1)),
        ("top-bits", lambda: v.set_fat(c1[1], 0x10000000 | c1[2]),
         ["Marks: FAT entry %d has reserved top bits set (%08X)" % (c1[1], 0x10000000 | c1[2])],
         (None, 0)),
        ("into-free", lambda: v.set_fat(c3[3], 0),
         ["FSInfo: free count %d, the FAT has %d free clusters" % (FREE[0], FREE[0] + 1),
          "Chains: /F3.BIN: chain runs into free cluster %d" % c3[3],
          "Chains: /F3.BIN: file of 9000 bytes with 3 clusters (18 needed)",
          "Lost clusters: lost chain from cluster %d: 14 clusters (%d bytes)" % (c3[4], 14 * v.bps)],
         (r"Contains a free cluster", 1)),
        ("into-bad", lambda: v.set_fat(c3[2], 0x0FFFFFF7),
         ["Chains: /F3.BIN: chain runs into bad cluster %d" % c3[2],
          "Chains: /F3.BIN: file of 9000 bytes with 2 clusters (18 needed)",
          "Lost clusters: lost chain from cluster %d: 15 clusters (%d bytes)" % (c3[3], 15 * v.bps)],
         (r"next_cluster on bad cluster", 1)),
        ("outside", lambda: v.set_fat(c3[2], DATA[0] + 5),
         ["Chains: /F3.BIN: chain links cluster %d to %d, outside the data region"
          % (c3[2], DATA[0] + 5),
          "Chains: /F3.BIN: file of 9000 bytes with 3 clusters (18 needed)",
          "Lost clusters: lost chain from cluster %d: 15 clusters (%d bytes)" % (c3[3], 15 * v.bps)],
         (r"out of range", 1)),
        ("loop", lambda: v.set_fat(c3[-1], c3[5]),
         ["Chains: /F3.BIN: chain loops back to cluster %d" % c3[5]],
         (r"Circular cluster chain", 1)),
        # F1's last link moved to F3's last cluster: F1 keeps its length,
        # and F3 its own 18 clusters (the shared one counts for both).
        ("cross-link", lambda: v.set_fat(c1[-2], c3[-1]),
         ["Chains: /F3.BIN: cross-linked at cluster %d, also in /F1.BIN" % c3[-1],
          "Lost clusters: lost chain from cluster %d: 1 cluster (%d bytes)" % (c1[-1], v.bps)],
         (r"share clusters", 1)),
        ("size-too-large", lambda: set_u32(v, v.entry("F1.BIN") + 28, 30000),
         ["Chains: /F1.BIN: file of 30000 bytes with 6 clusters (59 needed)"],
         (r"File size is 30000 bytes, cluster chain length is 3072 bytes", 1)),
        ("size-too-small", lambda: set_u32(v, v.entry("F2.BIN") + 28, 1000),
         ["Chains: /F2.BIN: file of 1000 bytes with 10 clusters more than it needs"],
         (r"File size is 1000 bytes, cluster chain length is > 1024 bytes", 1)),
        ("dir-size", lambda: set_u32(v, v.entry("SUB") + 28, 512),
         ["Chains: /SUB: directory with size field 512 (not 0)"],
         (r"Directory has non-zero size", 1)),
        ("size-zero", lambda: set_u32(v, v.entry("F1.BIN") + 28, 0),
         ["Chains: /F1.BIN: file of size 0 with first cluster %d" % f1],
         (r"File size is 0 bytes, cluster chain length is > 0 bytes", 1)),
        ("bad-name", lambda: v.write(v.entry("F2.BIN") + 1, b"*"),
         ["Entries: /F*.BIN: short name with bytes FAT does not allow"],
         (r"Bad short file name", 1)),
        ("bad-stamp", lambda: set_u16(v, v.entry("F2.BIN") + 24, (46 << 9) | (13 << 5) | 1),
         ["Entries: /F2.BIN: last-write stamp that names no moment (%04X %04X)"
          % ((46 << 9) | (13 << 5) | 1,
             struct.unpack("<H", v.read(v.entry("F2.BIN") + 22, 2))[0])],
         (None, 0)),
        ("dotdot", lambda: set_u16(v, v.cluster(sub) + 32 + 26, 7),
         ["Entries: /SUB: \"..\" entry missing or wrong"],
         (r"Invalid '\.\.' entry", 1)),
        ("lfn-checksum", lambda: v.write(lfn_slot(v, "SUB/ALONGN~1.TXT") + 13, b"\x00"),
         ["Entries: /SUB/ALONGN~1.TXT: long name with checksum 00, the short name's is %02X"
          % CHECKSUM[0]],
         (r"Checksum in long filename part wrong", 0)),
        ("lfn-orphan", lambda: v.write(lfn_slot(v, "SUB/ALONGN~1.TXT"), b"\x03"),
         ["Entries: /SUB/ALONGN~1.TXT: 2 orphaned long-name slots before the entry"],
         (r"Unexpected long filename sequence number", 0)),
    ]


# The codes --json gives each case's findings, in the order found (the text
# groups them by kind).
CODES = {
    "fat-copies": ["fat-copies-differ"],
    "lost": ["lost-chain"] * 2,
    "fsinfo-free": ["fsinfo-free-count"],
    "fsinfo-signature": ["fsinfo-signature"],
    "fsinfo-next-free": ["fsinfo-next-free"],
    "backup-differs": ["backup-boot-differs"],
    "backup-missing": ["backup-boot-missing"],
    "volume-size": ["volume-past-source", "fsinfo-free-count"],
    "media": ["media-byte"],
    "dirty": ["dirty-volume"],
    "top-bits": ["reserved-top-bits"],
    "into-free": ["chain-into-free", "file-chain-short", "lost-chain", "fsinfo-free-count"],
    "into-bad": ["chain-into-bad", "file-chain-short", "lost-chain"],
    "outside": ["chain-outside", "file-chain-short", "lost-chain"],
    "loop": ["chain-loop"],
    "cross-link": ["cross-link", "lost-chain"],
    "size-too-large": ["file-chain-short"],
    "size-too-small": ["file-chain-long"],
    "dir-size": ["directory-size"],
    "size-zero": ["file-size-zero"],
    "bad-name": ["bad-short-name"],
    "bad-stamp": ["bad-write-stamp"],
    "dotdot": ["dotdot-entry"],
    "lfn-checksum": ["long-name-checksum"],
    "lfn-orphan": ["orphaned-slots"],
}


def readme_severities():
    """The guide's table of codes: code -> severity."""
    with open(os.path.join(h.ROOT, "doc", "check.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| (`[a-z0-9-]+`(?:, `[a-z0-9-]+`)*) \| (error|warning|note) \|",
                          f.read(), re.M)
    return {code.strip("`"): level for codes, level in rows for code in codes.split(", ")}


def text_line(o):
    """The text line of a finding, from its JSON object."""
    path = lambda key: o[key]
    return "%s: %s%s%s" % (o["kind"], path("path") + ": " if "path" in o else "", o["message"],
                           ", also in " + path("other_path") if "other_path" in o else "")


def json_findings(img):
    r = h.run_image(img, "--check", "--json")
    objects = [json.loads(line) for line in r.out.decode("utf-8").splitlines()]
    summary = [o for o in objects if o["type"] == "summary"]
    return r.rc, [o for o in objects if o["type"] == "finding"], summary[-1] if summary else {}


# Figures of the base volume that the table's lines name, set in setUpClass.
FREE, DATA, CHECKSUM = [0], [0], [0]
SEVERITIES = readme_severities()


class DamagedVolumes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.base = make_volume(os.path.join(WORK, "base.img"), 64)
        v = Image(cls.base)
        r = h.run_image(cls.base, "--check")
        assert r.rc == h.OK_RC, r.text
        values = layout_values(section(r))
        FREE[0] = int(values["Free clusters"])
        DATA[0] = int(values["Data clusters"])
        raw = v.read(v.entry("SUB/ALONGN~1.TXT"), 11)
        s = 0
        for b in raw:
            s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
        CHECKSUM[0] = s

    def test_table(self):
        names = [c[0] for c in damage_cases(Image(self.base))]
        for i, name in enumerate(names):
            with self.subTest(case=name):
                img = os.path.join(WORK, "damaged-%s.img" % name)
                h.sparse_copy(self.base, img)
                v = Image(img)
                _, patch, expected, (fsck_says, fsck_status) = damage_cases(v)[i]
                patch()
                r = h.run_image(img, "--check")
                self.assertEqual(r.rc, FINDINGS_RC, r.text)
                lines = section(r)
                findings = lines[lines.index("") + 1:-2]
                self.assertEqual(findings, expected)
                self.assertEqual(lines[-1][:9], "Summary: ")
                # The same findings as records: code, severity, the line's words.
                rc, found, summary = json_findings(img)
                self.assertEqual(rc, FINDINGS_RC)
                self.assertEqual([o["code"] for o in found], CODES[name])
                self.assertEqual([o["severity"] for o in found],
                                 [SEVERITIES[c] for c in CODES[name]])
                self.assertEqual(sorted(text_line(o) for o in found), sorted(expected))
                self.assertFalse(summary["clean"])
                if not h.is_windows():
                    self.assertEqual(fsck_rc(img), fsck_status)
                    if fsck_says:
                        self.assertRegex(fsck_output(img), fsck_says)
                os.remove(img)

    def test_notes(self):
        # Differences that systems make in normal use are notes: alone they
        # leave the volume clean (exit 0); beside a finding they are counted
        # apart. fsck.fat -n calls the first "mostly harmless" and exits 1 on
        # the state bits as on any difference between the FAT copies.
        dirty_line = ("Backup boot sector: sector 6 differs from the boot sector only in the "
                      "dirty byte (offset 65: 01, the backup 00), which a system sets while the "
                      "volume is mounted")
        state_line = ("FAT copies: FAT 1 and FAT 2 differ only in entry 1's clean-shutdown and "
                      "hard-error bits, which a system sets while the volume is mounted")

        def fat2_as_formatted(v):
            # A camera that writes FAT 1 only: FAT 2 as mkfs.fat left it.
            used = [n for n in range(3, 200) if v.fat(n)]
            for n in used:
                v.set_fat(n, 0, copies=[1])
            return used

        cases = [
            ("dirty-byte", lambda v: v.write(65, b"\x01"), [dirty_line],
             ["backup-boot-dirty-byte"], "Summary: clean, 1 note (Backup boot sector 1)",
             r"mostly harmless.*\n\s+65:01/00"),
            ("state-bits", lambda v: v.set_fat(1, 0x07FFFFFF, copies=[1]), [state_line],
             ["fat-copies-differ-in-state"], "Summary: clean, 1 note (FAT copies 1)",
             r"FATs differ but appear to be intact"),
            ("note-beside-a-finding", lambda v: (v.write(65, b"\x01"),
                                                v.set_fat(5000, 0x0FFFFFFF)),
             [dirty_line, "Lost clusters: lost chain from cluster 5000: 1 cluster (512 bytes)"],
             ["backup-boot-dirty-byte", "lost-chain"],
             "Summary: 1 finding (Lost clusters 1), and 1 note (Backup boot sector 1)", None),
            # Not the dirty flags: another bit of that byte is a warning.
            ("other-bit", lambda v: v.write(65, b"\x80"),
             ["Backup boot sector: sector 6 differs from the boot sector in: reserved"],
             ["backup-boot-differs"], "Summary: 1 finding (Backup boot sector 1)", None),
            ("fat2-never-updated", fat2_as_formatted, None, ["fat-copies-differ"],
             "Summary: 1 finding (FAT copies 1)", r"FATs differ but appear to be intact"),
        ]
        for name, patch, lines, codes, summary, fsck_says in cases:
            with self.subTest(case=name):
                img = os.path.join(WORK, "notes-%s.img" % name)
                h.sparse_copy(self.base, img)
                v = Image(img)
                used = patch(v)
                r = h.run_image(img, "--check")
                clean = all(SEVERITIES[c] == "note" for c in codes)
                self.assertEqual(r.rc, h.OK_RC if clean else FINDINGS_RC, r.text)
                found = section(r)[section(r).index("") + 1:]
                if lines is None:
                    lines = ["FAT copies: %d entries differ between FAT 1 and FAT 2, first at %s"
                             % (len(used), ", ".join(map(str, used[:5])))]
                self.assertEqual(found, lines + ["", summary])
                rc, objects, last = json_findings(img)
                self.assertEqual(rc, r.rc)
                self.assertEqual([o["code"] for o in objects], codes)
                self.assertEqual([o["severity"] for o in objects], [SEVERITIES[c] for c in codes])
                self.assertEqual((last["clean"], last["notes"]),
                                 (clean, sum(SEVERITIES[c] == "note" for c in codes)))
                if fsck_says and not h.is_windows():
                    self.assertRegex(fsck_output(img), fsck_says)
                os.remove(img)
        # The numbers of a note and of a warning, by name.
        self.assertEqual({k: objects[0][k] for k in ("copy", "entries", "first_entries")},
                         {"copy": 2, "entries": len(used), "first_entries": used[:5]})

    def test_lost_and_free_match_fsck(self):
        img = os.path.join(WORK, "damaged-lost-count.img")
        h.sparse_copy(self.base, img)
        v = Image(img)
        for n in range(6000, 6040, 2):
            v.set_fat(n, 0x0FFFFFFF)
        r = h.run_image(img, "--check")
        values = layout_values(section(r))
        out = h.sh(h.tool("fsck.fat"), "-n", "-v", img, codes=(0, 1))
        self.assertEqual(int(values["Lost clusters"]),
                         int(re.search(r"Reclaimed (\d+) unused", out).group(1)))
        used, total = map(int, re.search(r"files, (\d+)/(\d+) clusters", out).groups())
        self.assertEqual(int(values["Used clusters"]), used)
        self.assertEqual(int(values["Free clusters"]) + int(values["Lost clusters"]), total - used)

    def test_findings_are_bounded(self):
        # 250 lost single clusters: 100 lines, then a count of the rest.
        img = os.path.join(WORK, "damaged-many.img")
        h.sparse_copy(self.base, img)
        v = Image(img)
        for n in range(7000, 7500, 2):
            v.set_fat(n, 0x0FFFFFFF)
        r = h.run_image(img, "--check")
        lines = section(r)
        lost = [l for l in lines if l.startswith("Lost clusters: lost chain")]
        self.assertEqual(len(lost), 100)
        self.assertIn("Lost clusters: 150 more", lines)
        self.assertEqual(lines[-1], "Summary: 250 findings (Lost clusters 250)")

    def test_findings_across_the_fats_pieces(self):
        # The FAT is read in pieces of 49,152 FAT32 entries (192 KiB), a
        # large one by several threads: findings on both sides of the
        # pieces' bounds are all counted, in the table's order, and the map
        # counts the same. An empty volume of 2 Mi clusters: an 8 MiB FAT.
        piece = 49152
        img = os.path.join(WORK, "pieces.img")
        if os.path.exists(img):
            os.remove(img)
        with open(img, "wb") as f:
            f.truncate(1 << 30)
        h.sh(h.tool("mkfs.fat"), "-F", "32", "-S", "512", "-s", "1", "-i", "C0FFEE01", img)
        free = int(layout_values(section(h.run_image(img, "--check")))["Free clusters"])
        v = Image(img)
        entries = v.spf * v.bps // 4
        last = (entries - 1) // piece * piece
        differ = [piece - 1, piece, 2 * piece - 1, 2 * piece, last - 1, last, entries - 1]
        for n in differ:
            v.set_fat(n, 0x0FFFFFFF, copies=[1])
        tops = [piece - 2, piece + 1, last + 1]  # free, with a reserved bit
        for n in tops:
            v.set_fat(n, 0x10000000)
        r = h.run_image(img, "--check")
        self.assertEqual(r.rc, FINDINGS_RC, r.text)
        lines = section(r)
        self.assertEqual(lines[lines.index("") + 1:-2], [
            "FAT copies: %d entries differ between FAT 1 and FAT 2, first at %s"
            % (len(differ), ", ".join(map(str, differ[:5])))] + [
            "Marks: FAT entry %d has reserved top bits set (10000000)" % n for n in tops])
        self.assertEqual(int(layout_values(lines)["Free clusters"]), free)
        r = h.run_image(img, "--map", "--json")
        grid = json.loads(r.lines[2])
        data_end = grid["data_clusters"] + 2
        self.assertEqual(grid["clusters"]["fat-differs"], sum(n < data_end for n in differ))
        self.assertEqual(grid["clusters"]["free"], free)
        os.remove(img)

    def test_mirroring_off(self):
        # Ext flags: mirroring off, FAT 2 active. The copies may differ, and
        # the chains are read from FAT 2.
        img = os.path.join(WORK, "damaged-mirroring.img")
        h.sparse_copy(self.base, img)
        v = Image(img)
        for s in (0, v.backup):
            set_u16(v, s * v.bps + 40, 0x0081)
        c1 = v.chain(v.first_cluster("F1.BIN"))
        v.set_fat(c1[1], 0, copies=[0])
        r = h.run_image(img, "--check")
        self.assertEqual(r.rc, h.OK_RC, r.text)
        v.set_fat(c1[1], 0, copies=[1])
        v.set_fat(c1[1], c1[2], copies=[0])
        r = h.run_image(img, "--check")
        self.assertEqual(r.rc, FINDINGS_RC)
        self.assertIn("Chains: /F1.BIN: chain runs into free cluster %d" % c1[1], section(r))


if __name__ == "__main__":
    unittest.main()
