"""exFAT volumes made by mkfs.exfat (exfatprogs), filled through exfat-fuse
where a loop device can be had, read by every mode but the plain report:
the report's exFAT heading, dump and summary, the system entries, the
census against dump.exfat, the listing modes on sets, the hints, and
boot sectors whose geometry can't be that end at once with their reason.
The plain report of an exFAT volume stays the FAT32-only one.
"""
import os
import re
import shutil
import struct
import subprocess
import unittest

import harness as h

WORK = h.work_dir("exfat-modes")


def mkfs(name, size=64 << 20, options=()):
    path = os.path.join(WORK, name)
    with open(path, "wb") as f:
        f.truncate(size)
    h.sh(h.tool("mkfs.exfat"), "-L", "CARD", *options, path)
    return path


def patched(source, name, changes):
    """A copy of `source` with bytes replaced: {offset: bytes}."""
    path = h.sparse_copy(source, os.path.join(WORK, name))
    with open(path, "r+b") as f:
        for at, data in changes.items():
            f.seek(at)
            f.write(data)
    return path


def boot_checksum(region, bps):
    s = 0
    for i, b in enumerate(region[:11 * bps]):
        if i in (106, 107, 112):
            continue
        s = (((s << 31) | (s >> 1)) + b) & 0xFFFFFFFF
    return s


def resigned(path):
    """Writes the checksum sector of the main region again after a patch."""
    with open(path, "r+b") as f:
        region = f.read(12 * 512)
        f.seek(11 * 512)
        f.write(struct.pack("<I", boot_checksum(region, 512)) * 128)


def summary(result):
    """The report's "Label:   value" lines, by label."""
    fields = {}
    for line in result.lines:
        m = re.match(r"^([A-Z][A-Za-z -]+):\s+(.*)$", line)
        if m:
            fields.setdefault(m.group(1), m.group(2))
    return fields


def utf8(text):
    """A peer's or our text, read as latin-1, as the UTF-8 it is."""
    return text.encode("latin-1").decode("utf-8")


_filled = None


def filled():
    """A 64 MiB card with a tree written through exfat-fuse, one file
    deleted after its neighbours were written; None where FUSE or loop
    devices can't be had here."""
    global _filled
    if _filled is not None:
        return _filled or None
    _filled = False
    if os.geteuid() != 0 or not shutil.which("mount.exfat-fuse") or not shutil.which("losetup"):
        return None
    path = mkfs("filled.img")
    mnt = os.path.join(WORK, "mnt")
    os.makedirs(mnt, exist_ok=True)
    dev = subprocess.run(["losetup", "-f", "--show", path], capture_output=True, text=True)
    if dev.returncode != 0:
        return None
    dev = dev.stdout.strip()
    try:
        if subprocess.run(["mount.exfat-fuse", dev, mnt], capture_output=True).returncode != 0:
            return None
        try:
            os.makedirs(os.path.join(mnt, "DCIM", "100CANON"))
            for i in range(1, 4):
                with open(os.path.join(mnt, "DCIM", "100CANON", "IMG_%04d.JPG" % i), "wb") as f:
                    f.write(bytes((i * j) & 0xFF for j in range(i * 70000)))
            with open(os.path.join(mnt, "A name of forty-one characters, ünïcode.txt"), "wb") as f:
                f.write(b"hello\n")
            with open(os.path.join(mnt, "gone.txt"), "wb") as f:
                f.write(b"x" * 5000)
            os.utime(os.path.join(mnt, "DCIM"), (1600000000, 1600000000))
            os.sync()
            os.remove(os.path.join(mnt, "gone.txt"))
        finally:
            subprocess.run(["umount", mnt], check=True)
    finally:
        subprocess.run(["losetup", "-d", dev], check=True)
    _filled = path
    return path


class BootRegion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.card = mkfs("card.img")
        cls.big = mkfs("big.img", size=1 << 30, options=("-c", "128K"))

    def test_heading_summary_and_census_against_dump_exfat(self):
        for path in (self.card, self.big):
            with self.subTest(path=os.path.basename(path)):
                r = h.run_image(path, "-L")
                self.assertEqual(r.rc, 0, r.err)
                self.assertIn("=== exFAT Boot Sector ===", r.lines)
                self.assertIn("=== System Entries ===", r.lines)
                f = summary(r)
                dump = h.sh(h.tool("dump.exfat"), path)
                peer = dict(re.findall(r"^([A-Za-z ()]+?):\s+(\S+)", dump, re.M))
                self.assertEqual(f["File system"], "exFAT")
                self.assertEqual(f["Volume length"], peer["Volume Length(sectors)"])
                self.assertEqual(f["FAT offset"], peer["FAT Offset(sector offset)"])
                self.assertEqual(f["FAT length"], peer["FAT Length(sectors)"])
                self.assertEqual(f["Cluster heap offset"], peer["Cluster Heap Offset (sector offset)"])
                self.assertEqual(f["Cluster count"], peer["Cluster Count"])
                self.assertEqual(f["Root cluster"], peer["Root Cluster (cluster offset)"])
                self.assertEqual(int(f["Volume serial"], 16), int(peer["Volume Serial"], 16))
                self.assertEqual(f["Volume label"], "CARD")
                self.assertEqual(f["Boot checksum"].split()[1], "(matches)")
                self.assertEqual(f["Backup boot region"], "same as the main one")
                self.assertEqual(f["Extended signatures"], "8 of 8")
                self.assertEqual((f["Volume dirty"], f["Media failure"]), ("no", "no"))
                self.assertEqual(f["Free"], peer["Free Clusters"])
                self.assertEqual(int(f["Free"]) + int(f["Used"]) + int(f["Bad"]),
                                 int(f["Cluster count"]))
                self.assertTrue(f["Allocation bitmap"].startswith(
                    "cluster %s, %s bytes" % (peer["Bitmap start cluster"], peer["Bitmap size"])))
                self.assertTrue(f["Up-case table"].startswith(
                    "cluster %s, %s bytes" % (peer["Upcase table start cluster"],
                                              peer["Upcase table size"])))

    def test_damaged_region_is_shown(self):
        # The dirty and media-failure flags, which the checksum leaves out;
        # a changed serial, which it covers; the backup region's checksum.
        cases = [
            ({106: b"\x06\x00"}, False, {"Volume dirty": "yes", "Media failure": "yes",
                                         "Boot checksum": "(matches)"}),
            ({100: b"\x01\x02\x03\x04"}, False, {"Boot checksum": "(computed",
                                                 "Backup boot region": "differs from the main one"}),
            ({100: b"\x01\x02\x03\x04"}, True, {"Boot checksum": "(matches)",
                                                "Backup boot region": "differs from the main one"}),
            ({1 * 512 + 510: b"\x00\x00"}, True, {"Extended signatures": "7 of 8"}),
        ]
        for i, (changes, resign, want) in enumerate(cases):
            with self.subTest(case=i):
                path = patched(self.card, "damaged%d.img" % i, changes)
                if resign:
                    resigned(path)
                r = h.run_image(path, "-L")
                self.assertEqual(r.rc, 0, r.err)
                f = summary(r)
                for label, text in want.items():
                    self.assertIn(text, f[label], label)

    def test_plain_report_keeps_fat32_only_with_the_hint_naming_the_command(self):
        for args, hint in ((["card.img"], "fatscope -l card.img"),):
            r = h.run([*args], cwd=WORK)
            self.assertEqual(r.rc, 2)
            self.assertIn("Exception: Invalid System ID = ", r.lines)
            self.assertNotIn("=== exFAT Boot Sector ===", r.lines)
            self.assertIn("this is an exFAT volume, which the report without options does not "
                          "read; every option reads it, as in: " + hint, r.err.decode())

    def test_impossible_geometry_ends_at_once_with_its_reason(self):
        cases = [
            ({108: b"\x08"}, "Invalid exFAT bytes per sector shift = 8"),
            ({109: b"\x11"}, "Invalid exFAT sectors per cluster shift = 17"),
            ({110: b"\x03"}, "Invalid exFAT number of FATs = 3"),
            ({92: b"\xff\xff\xff\x0f"}, "Invalid exFAT cluster count = 268435455"),
            ({96: b"\x00\x00\x10\x00"}, "Invalid exFAT root cluster = 1048576"),
            ({88: b"\x10\x00\x00\x00"}, "Invalid exFAT cluster heap offset = 16"),
        ]
        for i, (changes, message) in enumerate(cases):
            with self.subTest(message=message):
                path = patched(self.card, "geometry%d.img" % i, changes)
                r = h.run_image(path, "-l", timeout=10)
                self.assertEqual(r.rc, 2)
                self.assertIn("Exception: " + message, r.lines)

    def test_modes_not_read_on_exfat_say_so(self):
        for args in (["--cat", "/x"], ["--extract", "out"]):
            with self.subTest(args=args):
                r = h.run_image(self.card, *args)
                self.assertEqual(r.rc, 2)
                self.assertIn("Not read on exFAT volumes = " + args[0],
                              (r.text + r.err.decode()))


class Listing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = filled()
        if not cls.path:
            raise unittest.SkipTest("exfat-fuse on a loop device is not available here")

    def test_listing_against_fls(self):
        r = h.run_image(self.path, "-L", "-D", "--list-only")
        self.assertEqual(r.rc, 0, r.err)
        ours = set()
        for line in utf8(r.text).split(h.eol().decode())[:-1]:
            m = re.match(r"^.{17}  .{10}  (\*?)\\(.*)$", line)
            self.assertTrue(m, line)
            ours.add((m.group(2).replace("\\", "/"), bool(m.group(1))))
        peer = set()
        for line in utf8(h.sh(h.tool("fls"), "-r", "-p", self.path)).splitlines():
            m = re.match(r"^\S+ (\*?) ?\d+:\t(.*)$", line)
            if not m or m.group(2).startswith("$"):
                continue
            name = m.group(2).replace(" (Volume Label Entry)", "")
            peer.add((name, m.group(1) == "*"))
        self.assertEqual(ours, peer)

    def test_default_listing_by_partition_number_lists_long_names(self):
        r = h.run_image(self.path, "-L")
        self.assertTrue(any(l.endswith("\\A name of forty-one characters, ünïcode.txt")
                            for l in r.out.decode("utf-8").split(h.eol().decode())))

    def test_json_has_the_exfat_fields_and_body_matches_fls(self):
        r = h.run_image(self.path, "--json", "-D")
        self.assertEqual(r.rc, 0, r.err)
        import json
        rows = [json.loads(l) for l in r.out.decode("utf-8").splitlines() if l.strip()]
        entries = {e["path"]: e for e in rows if e.get("type") == "entry"}
        gone = entries["/gone.txt"]
        self.assertTrue(gone["deleted"])
        self.assertEqual((gone["size"], gone["valid_data_length"]), (5000, 5000))
        self.assertIn("no_fat_chain", gone)
        self.assertIn("write_utc_offset", gone)
        self.assertNotIn("short_name", gone)
        self.assertEqual(entries["/DCIM"]["kind"], "dir")
        body = h.run_image(self.path, "--body", "-D")
        self.assertEqual(body.rc, 0, body.err)
        peer = [l for l in utf8(h.sh(h.tool("fls"), "-r", "-m", "/", self.path)).splitlines()
                if not re.match(r"^0\|/\$", l)]
        self.assertEqual(body.out.decode("utf-8").splitlines(), peer)


if __name__ == "__main__":
    unittest.main()
