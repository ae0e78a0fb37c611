"""Partitions of a whole disk chosen with --partition, numbered from 1 as
the system numbers them: MBR entries 1-4, logical partitions 5 and up, GPT
entries 1 and up. Real disks made with sfdisk and
mkfs.fat are compared with mmls (the partition lists) and mdir (the
listing); crafted tables show the checks and their messages."""
import os
import re
import struct
import subprocess
import tempfile
import unittest

import harness as h
import partition_cases
import test_listing_real as real
from harness import fatimg, split_report

WORK = h.work_dir("partitions")
ERROR_RC = h.ERROR_RC
# Bump when the way the real disks are made changes.
DISKS_VERSION = 1

ESP, DATA, LINUX = fatimg.GUID_ESP, fatimg.GUID_BASIC_DATA, fatimg.GUID_LINUX
TYPE_NAMES = {ESP: "EFI System", DATA: "Microsoft basic data", LINUX: "Linux filesystem"}


def read_at(path, offset, n=512):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(n)


def table_entries(mbr):
    """The four (first sector, count, active) values of a table, as stored."""
    out = []
    for i in range(4):
        flag, _, lba, count = struct.unpack_from("<B3x B3x II", mbr, 446 + 16 * i)
        out.append((lba, count, flag == 0x80))
    return out


def head(mbr, entries, more=(), number=1):
    """The MBR sections (numbered from 1) with `more` sections after the
    list, up to the "Go to partition" line and its empty line."""
    sections = h.mbr_sections(mbr, entries, first=1)
    return sections[:-3] + [""] + list(more) + ["Go to partition %d ..." % number, ""]


def mmls(path, lba_bytes=512):
    """mmls rows: (slot, start, end, length, description)."""
    out = h.sh(h.tool("mmls"), "-b", str(lba_bytes), path)
    rows = []
    for text in out.splitlines():
        m = re.match(r"^\d{3}:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s*(.*)$", text)
        if m:
            rows.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)),
                         m.group(5).strip()))
    return rows


def mbr_lists(path):
    """The four table lines' values and the logical lines, from mmls."""
    rows = mmls(path)
    primary = [(0, 0, False)] * 4
    logical = []
    extended = [r for r in rows if r[0] == "Meta" and r[4].startswith("DOS Extended")]
    for slot, start, _, length, _ in rows:
        m = re.fullmatch(r"(\d{3}):(\d{3})", slot)
        if not m:
            continue
        if m.group(1) == "000":
            primary[int(m.group(2))] = (start, length, False)
        else:
            logical.append((start, length))
    if extended:
        # mmls shows the extended entry as metadata: it takes the free slot.
        free = [i for i, e in enumerate(primary) if e == (0, 0, False)][0]
        primary[free] = (extended[0][1], extended[0][3], False)
    return primary, logical


def gpt_lines(path, lba_bytes, types):
    """The GPT list from mmls; `types` maps an index to its type GUID."""
    out = []
    for slot, start, end, _, name in mmls(path, lba_bytes):
        if re.fullmatch(r"\d{3}", slot):
            i = int(slot)
            out.append('[%d] %08X-%08X %s "%s"' % (i + 1, start, end, TYPE_NAMES[types[i]], name))
    return out


def fill(target):
    """A small tree on the volume at `target` (image@@offset)."""
    host = tempfile.mkdtemp(prefix="fatscope-part-")
    try:
        os.makedirs(os.path.join(host, "Docs", "Deeper"))
        for rel, size in [("Docs/Long file name.txt", 1500), ("Docs/Deeper/A.TXT", 1),
                          ("README.TXT", 0), ("Docs/b.bin", 70000)]:
            with open(os.path.join(host, rel), "wb") as f:
                f.truncate(size)
            os.utime(os.path.join(host, rel), (1600000000, 1600000000))
        real.mtools("mcopy", "-s", "-m", "-i", target, os.path.join(host, "Docs"),
                    os.path.join(host, "README.TXT"), "::")
    finally:
        subprocess.run(["rm", "-rf", host])


def make_disk(name, mib, script, volumes, lba_bytes=512):
    """A cached sparse disk image partitioned by sfdisk (through a loop
    device of `lba_bytes` sectors when that is not 512), with a FAT32
    volume made by mkfs.fat at each (start LBA, size in LBAs, label) of
    `volumes`."""
    path = os.path.join(WORK, "v%d-%s.img" % (DISKS_VERSION, name))
    if os.path.exists(path):
        return path
    partial = path + ".partial"
    try:
        with open(partial, "wb") as f:
            f.truncate(mib << 20)
    except OSError as e:  # a file system without room for so large a sparse file
        raise unittest.SkipTest("no sparse image of %d MiB here: %s" % (mib, e))
    sfdisk = h.tool("sfdisk")
    if lba_bytes == 512:
        h.sh(sfdisk, "-q", partial, input=script.encode())
    else:
        losetup = h.tool("losetup")
        p = subprocess.run([losetup, "-f", "--show", "-b", str(lba_bytes), partial],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            os.remove(partial)
            raise unittest.SkipTest("no loop device for %d-byte sectors" % lba_bytes)
        loop = p.stdout.decode().strip()
        try:
            h.sh(sfdisk, "-q", "--no-reread", loop, input=script.encode(), codes=(0, 1))
        finally:
            subprocess.run([losetup, "-d", loop])
    for start, size, label in volumes:
        h.sh(h.tool("mkfs.fat"), "-F", "32", "-S", str(lba_bytes), "-s", "1", "-n", label,
             "-i", "12345678", "--offset", str(start), partial, str(size * lba_bytes // 1024))
        fill("%s@@%d" % (partial, start * lba_bytes))
    os.replace(partial, path)
    return path


def gpt_4096_disk():
    """A 700 MiB GPT disk of 4096-byte sectors: ESP, Linux, basic data."""
    script = ("label: gpt\n"
              'start=256, size=66048, type=%s, name="EFI system"\n'
              "start=66304, size=2560, type=%s\n"
              'start=68864, size=66048, type=%s, name="Data 4K"\n' % (ESP, LINUX, DATA))
    return make_disk("gpt4096", 700, script, [(256, 66048, "ESP4K"), (68864, 66048, "DATA4K")],
                     4096)


class RealDisks(unittest.TestCase):

    def check(self, path, args, expected_head, offset, ptype):
        """The report up to the boot sector dump, the type line, and the
        listing against mdir on the same volume."""
        r = h.run_image(path, *args, timeout=120)
        boot = read_at(path, offset)
        expected = expected_head + ["=== Boot Sector ===", h.Dump(boot), ""]
        problems = h.compare(r.lines[:self.count(expected)], expected)
        self.assertEqual(problems, [], "\n".join(r.lines[:120]))
        after_dump = r.lines[self.count(expected)]
        if ptype is None:
            self.assertEqual(after_dump, "Signature:           55AA")
        else:
            self.assertEqual(after_dump, "Partiton type:       0x%02X (FAT32)" % ptype)
        listing, rest = split_report(r, closing=h.ending(args) == h.CLOSING)
        self.assertEqual(rest, [])
        self.assertEqual(r.rc, 0, r.err)
        label, dirs = real.mdir_tree("%s@@%d" % (path, offset))
        self.assertEqual(listing[1:], real.expected_lines(dirs))
        self.assertTrue(listing[0].endswith("\\" + label[:8] + ("." + label[8:] if len(label) > 8 else "")))

    @staticmethod
    def count(expected):
        return sum(len(e) if isinstance(e, h.Dump) else 1 for e in h.expand(expected))

    @staticmethod
    def mbr_disk(name, mib, table, volumes):
        """make_disk for an MBR disk whose sfdisk lines are `table`: its path,
        sector 0 and mmls's primary and logical lists."""
        path = make_disk(name, mib, "label: dos\n" + "".join(line + "\n" for line in table), volumes)
        return (path, read_at(path, 0)) + mbr_lists(path)

    def test_mbr_entries_1_and_3(self):
        path, mbr, primary, logical = self.mbr_disk(
            "mbr", 200, ["start=2048, size=40960, type=83", "start=43008, size=83968, type=c",
                         "start=126976, size=20480, type=83", "start=147456, size=83968, type=b"],
            [(43008, 83968, "ENTRY ONE"), (147456, 83968, "ENTRY3")])
        self.assertEqual(logical, [])
        self.assertEqual(primary, table_entries(mbr))
        for number, args, ptype in [(2, ["-p", "2"], 0x0C), (4, ["--partition=4"], 0x0B)]:
            with self.subTest(number=number):
                self.check(path, args, head(mbr, primary, number=number),
                           primary[number - 1][0] * 512, ptype)
        # Without the option entry 0 leads on, as always: a Linux file system.
        r = h.run_image(path, "-MBR")
        h.report(self, r, [h.mbr_sections(mbr, primary), h.boot_section(read_at(path, 2048 * 512)),
                           h.error_report("Invalid Boot Sector signature = 00", os.path.basename(path)),
                           h.CLOSING], rc=ERROR_RC)

    def test_logical_partitions(self):
        path, mbr, primary, logical = self.mbr_disk(
            "ext", 300, ["start=2048, size=40960, type=83", "start=43008, size=260096, type=5",
                         "start=45056, size=83968, type=c", "start=131072, size=83968, type=c"],
            [(45056, 83968, "LOGICAL4"), (131072, 83968, "LOGICAL5")])
        self.assertEqual(len(logical), 2)
        more = h.logical_section(logical)
        for number in (5, 6):
            with self.subTest(number=number):
                self.check(path, ["--partition", str(number)], head(mbr, primary, more, number),
                           logical[number - 5][0] * 512, 0x0C)

    GPT_TYPES = {0: ESP, 1: LINUX, 2: DATA}

    def gpt_case(self, path, lba_bytes, numbers):
        mbr = read_at(path, 0)
        header = read_at(path, lba_bytes)
        lines = gpt_lines(path, lba_bytes, self.GPT_TYPES)
        self.assertEqual(len(lines), 3)
        more = ["=== GUID Partition Table ===", h.Dump(header), "", "=== GPT Partitions ==="] + \
            lines + [""]
        starts = {int(l[1:l.index("]")]): int(l.split()[1].split("-")[0], 16) for l in lines}
        for number in numbers:
            with self.subTest(lba_bytes=lba_bytes, number=number):
                self.check(path, ["-p", str(number)], head(mbr, table_entries(mbr), more, number),
                           starts[number] * lba_bytes, None)

    def test_gpt_512(self):
        script = ("label: gpt\n"
                  'start=2048, size=83968, type=%s, name="EFI system"\n'
                  "start=86016, size=20480, type=%s\n"
                  'start=106496, size=83968, type=%s, name="Basic data"\n' % (ESP, LINUX, DATA))
        path = make_disk("gpt512", 200, script, [(2048, 83968, "ESP"), (106496, 83968, "DATA")])
        self.gpt_case(path, 512, (1, 3))

    def test_gpt_4096(self):
        self.gpt_case(gpt_4096_disk(), 4096, (1, 3))

    def test_gpt_beyond_2_tib(self):
        # Sector 2^32 + 2048: a byte offset of more than 2 TiB, in a sparse image.
        far = (1 << 32) + 2048
        script = ("label: gpt\n"
                  'start=2048, size=83968, type=%s, name="EFI system"\n'
                  "start=86016, size=20480, type=%s\n"
                  'start=%d, size=83968, type=%s, name="Far away"\n' % (ESP, LINUX, far, DATA))
        path = make_disk("gpt-far", 2100 << 10, script, [(2048, 83968, "NEAR"), (far, 83968, "FAR")])
        self.gpt_case(path, 512, (3,))


def run_disk(name, disk, *args):
    """Saves a crafted disk and runs the tool on it: (path, sector 0, result)."""
    img = disk.save(os.path.join(WORK, name + ".img"))
    return img, read_at(img, 0), h.run_image(img, *args)


COUNT_FROM_1 = ("partition numbers count from 1: 1 to 4 are the table's entries, 5 and up the "
                "logical partitions, on a GPT disk entry N is --partition N")


def hints(result):
    return [t[len("fatscope: hint: "):] for t in result.err_lines if t.startswith("fatscope: hint: ")]


class Hints(unittest.TestCase):
    """The hints that lead a failed run to --partition, each true when
    printed; none on a sound run or once a partition was asked for."""

    def test_hints(self):
        gpt = fatimg.gpt_disk({0: (DATA, 2048, 6143, "d")}, count=4,
                              volumes=[(2048, h.small_volume())])
        bad_gpt = fatimg.gpt_disk({0: (DATA, 2048, 6143, "d")}, count=4, array_crc=1)
        mbr = fatimg.Disk()
        mbr.entry(0, type=0x83, lba=2048, count=4096)  # nothing there: zeros
        mbr.partition(2, h.small_volume(), lba=8192)
        ext = fatimg.Disk()
        ext.entry(0, type=0x07, lba=2048, count=4096)
        ext.entry(3, type=0x0F, lba=8192, count=4096)
        ext.put(8192 * 512, fatimg.ebr([(0x0C, 2048, 2048)]))
        gpt_hint = "this disk has a GUID partition table; --partition N lists its entries and inspects entry N"
        for name, disk, args, expected in [
                ("gpt", gpt, ["-MBR"], [gpt_hint]),
                ("gpt", gpt, [], [gpt_hint]),
                ("gpt", gpt, ["-p", "1"], []),
                ("bad-gpt", bad_gpt, ["-p", "1"], []),
                ("entry2", mbr, ["-MBR"], ["partition entry 0 is not a FAT32 volume; entry 2 is of a "
                                           "FAT32 type: add --partition 3"]),
                ("entry2", mbr, ["-p", "3"], []),
                ("entry2", mbr, ["-p", "1"], []),
                ("entry2", mbr, ["-p", "0"], [COUNT_FROM_1]),
                ("gpt", gpt, ["-p", "0"], [COUNT_FROM_1]),
                ("extended", ext, ["-MBR"], ["partition entry 0 is not a FAT32 volume; entry 3 is an "
                                             "extended partition, whose logical partitions are "
                                             "--partition 5 and up"]),
                # The extended entry itself chosen: the numbers of its logical partitions.
                ("extended", ext, ["-p", "4"], ["partition 4 is an extended partition; its logical "
                                                "partition is --partition 5"]),
                ("extended", ext, ["-p", "5"], [])]:
            with self.subTest(name=name, args=args):
                _, _, r = run_disk("hint-" + name, disk, *args)
                self.assertEqual(hints(r), expected, r.err)


class DeviceLbaSize(unittest.TestCase):
    """A disk device tells its LBA size: the GPT header is looked for there
    only. The image holds a decoy header for 512-byte LBAs as well."""

    def test_loop_device_of_4096_byte_sectors(self):
        if h.is_windows():
            self.skipTest("a Linux block device")
        v = fatimg.Volume(total_sectors=4096, bytes_per_sector=4096, sectors_per_cluster=1,
                          label=b"DEVICE")
        d = fatimg.gpt_disk({0: (DATA, 6, 4101, "real")}, lba_bytes=4096, count=4, volumes=[(6, v)])
        for off, data in fatimg.gpt_pieces({0: (LINUX, 100, 200, "decoy")}, count=4):
            d.put(off, data)
        img = d.save(os.path.join(WORK, "device-4k.img"))
        decoy = h.run_image(img, "-p", "1")
        self.assertIn('[1] 00000064-000000C8 Linux filesystem "decoy"', decoy.lines)
        p = subprocess.run([h.tool("losetup"), "-f", "--show", "-r", "-b", "4096", img],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            self.skipTest("no loop device: " + p.stderr.decode(errors="replace").strip())
        loop = p.stdout.decode().strip()
        try:
            r = h.run([os.path.basename(loop), "-p", "1"], cwd=os.path.dirname(loop))
        finally:
            subprocess.run([h.tool("losetup"), "-d", loop])
        mbr = read_at(img, 0)
        more = ["=== GUID Partition Table ===", h.Dump(read_at(img, 4096)), "",
                "=== GPT Partitions ===", '[1] 00000006-00001005 Microsoft basic data "real"', ""]
        h.report(self, r, [head(mbr, table_entries(mbr), more), h.empty_volume_report(v),
                           h.END])


class CraftedTables(unittest.TestCase):
    """Tables made with the image builder: numbering, names and every check."""

    def test_logical_numbering(self):
        # An extended entry in slot 2 (type 0x0F); the second record holds no
        # logical partition and is not numbered; an active logical carries A.
        v4, v5 = h.small_volume(label=b"L4"), h.small_volume(label=b"L5")
        v0 = h.small_volume()
        d = fatimg.Disk()
        d.partition(0, v0, lba=2048)
        d.entry(2, type=0x0F, lba=8192, count=65536)
        d.put(8192 * 512, fatimg.ebr([(0x0C, 2048, 4096), (0x05, 8192, 8192)]))
        d.put(16384 * 512, fatimg.ebr([(0, 0, 0), (0x85, 16384, 8192)]))
        d.put(24576 * 512, fatimg.ebr([(0x80, 0x0B, 2048, 4096)]))
        d.put((8192 + 2048) * 512, v4)
        d.put((24576 + 2048) * 512, v5)
        v4.hidden, v5.hidden = 10240, 26624
        entries = [(2048, 4096, True), (0, 0, False), (8192, 65536, False), (0, 0, False)]
        more = ["=== Logical Partitions ===", "[5] 00002800/00001000", "[6] 00006800/00001000 A", ""]
        for number, v, ptype in [(5, v4, 0x0C), (6, v5, 0x0B)]:
            with self.subTest(number=number):
                _, mbr, r = run_disk("logical", d, "-p", str(number))
                h.report(self, r, [head(mbr, entries, more, number),
                                   h.empty_volume_report(v, ptype=ptype), h.END])
        # -MBR alone: the report of old, entry 0 and no chain.
        _, mbr, r = run_disk("logical", d, "-MBR")
        h.report(self, r, [h.mbr_sections(mbr, entries),
                           h.empty_volume_report(v0, ptype=0x0C),
                           h.CLOSING])

    def test_gpt_names_types_and_4096_byte_lbas(self):
        v = fatimg.Volume(total_sectors=4096, bytes_per_sector=4096, sectors_per_cluster=1, label=b"G4K")
        odd = "9E1A2D38-C612-4316-AA26-8B49521E5A8B"
        entries = {0: (ESP, 6, 4101, "n\u00e9e \U0001F600 ok"), 3: (odd, 5000, 5999, ""),
                   1: (LINUX, 0x100000000, 0x1FFFFFFFF, "x" * 40)}
        d = fatimg.gpt_disk(entries, lba_bytes=4096, count=4, volumes=[(6, v)])
        img, mbr, r = run_disk("gpt4k", d, "-p", "1")
        more = ["=== GUID Partition Table ===", h.Dump(read_at(img, 4096)), "",
                "=== GPT Partitions ===",
                '[1] 00000006-00001005 EFI System "n?e ? ok"',
                '[2] 100000000-1FFFFFFFF Linux filesystem "%s"' % ("x" * 36),
                '[4] 00001388-0000176F %s ""' % odd, ""]
        h.report(self, r, [head(mbr, table_entries(mbr), more, 1), h.empty_volume_report(v), h.END])

    def test_partition_numbers(self):
        v = h.small_volume()
        mbr_disk = fatimg.Disk()
        mbr_disk.partition(0, v, lba=2048)
        gpt = fatimg.gpt_disk({0: (DATA, 2048, 6143, "d")}, count=8, volumes=[(2048, v)])
        img, mbr, _ = run_disk("numbers-mbr", mbr_disk)
        gimg, gmbr, _ = run_disk("numbers-gpt", gpt)
        listed = head(mbr, table_entries(mbr))[:-2]
        glisted = head(gmbr, table_entries(gmbr), [
            "=== GUID Partition Table ===", h.Dump(read_at(gimg, 512)), "", "=== GPT Partitions ===",
            '[1] 00000800-000017FF Microsoft basic data "d"', ""])[:-2]
        # Not numbers: nothing is read. Numbers without a partition: after the lists.
        for args, before, message in [
                (["-p", "abc"], [], "Invalid partition number = abc"),
                (["--partition=-1"], [], "Invalid partition number = -1"),
                (["--partition="], [], "Invalid partition number = "),
                (["-p", "1x"], [], "Invalid partition number = 1x"),
                (["-p", "12345678901"], [], "Invalid partition number = 12345678901"),
                (["-p", "0"], listed, "Invalid partition number = 0"),
                (["-p", "7"], listed, "Invalid partition number = 7"),
                (["-p", "2"], listed, "Empty partition = 2"),
                (["-p", "0", "gpt"], glisted, "Invalid partition number = 0"),
                (["-p", "9", "gpt"], glisted, "Invalid partition number = 9"),
                (["-p", "8", "gpt"], glisted, "Empty partition = 8"),
                (["-p", "5", "gpt"], glisted, "Empty partition = 5")]:
            with self.subTest(args=args):
                gpt_run = args[-1] == "gpt"
                path = gimg if gpt_run else img
                r = h.run_image(path, *[a for a in args if a != "gpt"])
                h.report(self, r, [before, h.error_report(message, os.path.basename(path)), h.END],
                         rc=ERROR_RC)
        # No value at all is a mistake of the command line.
        for args in (["--partition"], ["-MBR", "-p"]):
            with self.subTest(args=args):
                r = h.run_image(img, *args)
                self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
                self.assertEqual(r.err_lines, ["fatscope: option '%s' needs a value" % args[-1],
                                               "Try 'fatscope --help'.", ""])

    def test_damaged_tables(self):
        # Each ends with its message right after the sections printed so far.
        work = h.work_dir("partitions-damaged")
        for case in partition_cases.cases():
            with self.subTest(case=case.name):
                img = case.image(work)
                r = h.run_image(img, *case.args, timeout=10)
                tail = case.tail + h.error_report(case.error, os.path.basename(img)) + h.ending(case.args)
                problems = h.compare(r.lines[-len(tail):], tail)
                self.assertEqual(problems, [], "\n".join(r.lines[-len(tail) - 4:]))
                self.assertNotIn("Go to partition %s ..." % case.args[-1], r.lines)
                self.assertEqual(r.rc, ERROR_RC)


if __name__ == "__main__":
    unittest.main()
