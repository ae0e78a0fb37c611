"""The table of every partition (--partitions) against mmls, the numbers
--partition takes against the kernel's /dev/loopNpM nodes, FAT32 in a
partition of any type, hybrid MBRs, a damaged chain that stops only itself,
disks of 4096-byte sectors and the bounds of GPT entries."""
import json
import os
import re
import subprocess
import unittest

import harness as h
import test_partitions as tp
from harness import fatimg

WORK = h.work_dir("partition-table")
ERROR_RC = h.ERROR_RC

# An 0x83 entry holding FAT32, an extended entry with two logical FAT32 volumes.
MBR_TABLE = ["start=2048, size=83968, type=83", "start=86016, size=190464, type=5",
             "start=88064, size=83968, type=c", "start=174080, size=83968, type=b"]
MBR_VOLUMES = [(2048, 83968, "IN LINUX"), (88064, 83968, "LOGIC5"), (174080, 83968, "LOGIC6")]
# The same layout in 4096-byte sectors: 300 MiB volumes, 65,525 clusters or more.
K4_TABLE = ["start=256, size=76800, type=c", "start=77056, size=77312, type=5",
            "start=77312, size=76800, type=c"]
K4_VOLUMES = [(256, 76800, "FOUR K"), (77312, 76800, "FOUR K 5")]


def mbr_disk(name, mib, table, volumes, lba_bytes=512):
    return tp.make_disk(name, mib, "label: dos\n" + "".join(l + "\n" for l in table), volumes,
                        lba_bytes)


def loop_device(path, lba_bytes=512):
    """A read-only loop device with partition nodes, or a skip."""
    if h.is_windows():
        raise unittest.SkipTest("a Linux block device")
    losetup = h.tool("losetup")
    p = subprocess.run([losetup, "-f", "--show", "-r", "-b", str(lba_bytes), path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise unittest.SkipTest("no loop device: " + p.stderr.decode(errors="replace").strip())
    loop = p.stdout.decode().strip()
    subprocess.run([h.tool("partx"), "-a", loop], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return loop


def drop_loop(loop):
    subprocess.run([h.tool("partx"), "-d", loop], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    subprocess.run([h.tool("losetup"), "-d", loop])


def table_rows(result):
    """The --partitions rows as (number, table, first, last, size, rest)."""
    rows = []
    for line in result.lines[2:]:
        m = re.match(r"^\s*(\d+)  (MBR|logical|GPT)\s+(\d+)\s+(\d+)\s+(\S+ \S+)  (.*)$", line)
        if m:
            rows.append((int(m.group(1)), m.group(2), int(m.group(3)), int(m.group(4)),
                         m.group(5), m.group(6).strip()))
    return rows


def mmls_used(path, lba_bytes):
    """mmls's partitions (not metadata, not free space) as (start, end)."""
    return [(start, end) for slot, start, end, _, desc in tp.mmls(path, lba_bytes)
            if re.fullmatch(r"\d{3}(:\d{3})?", slot)]


def boot_label(lines):
    return [l for l in lines if l.startswith("Volume label:")]


class RealDisks(unittest.TestCase):

    def check_disk(self, path, lba_bytes, expected_lines, numbers):
        r = h.run_image(path, "--partitions")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertEqual(r.lines, ["Sectors of %d bytes" % lba_bytes] + expected_lines + [""])
        self.assertEqual(r.err, b"")
        rows = table_rows(r)
        # mmls shows the extended entry as metadata: compare the others.
        shown = [(row[2], row[3]) for row in rows if "Extended" not in row[5]]
        self.assertEqual(shown, mmls_used(path, lba_bytes))
        # -p N reads the volume the kernel's partition N holds.
        loop = loop_device(path, lba_bytes)
        try:
            for number in numbers:
                with self.subTest(number=number):
                    node = "%sp%d" % (loop, number)
                    if not os.path.exists(node):
                        self.skipTest("no partition nodes (partx)")
                    want = boot_label(h.run([node]).lines)
                    self.assertEqual(len(want), 1)
                    for source, cwd in ((os.path.basename(path), os.path.dirname(path)),
                                        (os.path.basename(loop), "/dev")):
                        got = h.run([source, "-p", str(number)], cwd=cwd, timeout=120)
                        self.assertEqual(got.rc, h.OK_RC, got.err)
                        self.assertEqual(boot_label(got.lines), want)
                        self.assertIn("Go to partition %d ..." % number, got.lines)
        finally:
            drop_loop(loop)

    def test_mbr_disk(self):
        path = mbr_disk("numbers", 150, MBR_TABLE, MBR_VOLUMES)
        self.check_disk(path, 512, [
            "Number  Table     First    Last    Size  Type            File system  Label",
            "     1  MBR        2048   86015  41 MiB  Linux (83)      FAT32        IN LINUX",
            "     2  MBR       86016  276479  93 MiB  Extended (05)",
            "     5  logical   88064  172031  41 MiB  FAT32 LBA (0C)  FAT32        LOGIC5",
            "     6  logical  174080  258047  41 MiB  FAT32 (0B)      FAT32        LOGIC6"], (1, 5, 6))

    def test_4096_byte_sectors(self):
        path = mbr_disk("numbers-4k", 640, K4_TABLE, K4_VOLUMES, 4096)
        self.check_disk(path, 4096, [
            "Number  Table    First    Last     Size  Type            File system  Label",
            "     1  MBR        256   77055  300 MiB  FAT32 LBA (0C)  FAT32        FOUR K",
            "     2  MBR      77056  154367  302 MiB  Extended (05)",
            "     5  logical  77312  154111  300 MiB  FAT32 LBA (0C)  FAT32        FOUR K 5"], (1, 5))
        # The plain -MBR report of the image reads entry 0 at 4096-byte sectors too.
        r = h.run_image(path, "-MBR", timeout=120)
        self.assertEqual((r.rc, boot_label(r.lines)), (h.OK_RC, ["Volume label:        FOUR K"]))


    def test_gpt_disk_of_4096_byte_sectors(self):
        # The protective entry counts the disk's own sectors: the whole
        # 700 MiB disk but sector 0, as mmls -b 4096 and the loop device see it.
        path = tp.gpt_4096_disk()
        r = h.run_image(path, "--partitions")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        self.assertEqual(r.lines[0], "Sectors of 4096 bytes")
        rows = table_rows(r)
        self.assertEqual(rows[0][:5], (1, "MBR", 1, 179199, "700.0 MiB"))
        self.assertEqual([(row[2], row[3]) for row in rows[1:]], mmls_used(path, 4096))
        self.assertNotIn("-byte sectors)", r.text)
        loop = loop_device(path, 4096)
        try:
            self.assertEqual(h.run([loop, "--partitions"]).lines, r.lines)
        finally:
            drop_loop(loop)


def crafted(name, disk):
    return disk.save(os.path.join(WORK, name + ".img"))


class CraftedDisks(unittest.TestCase):

    def test_fat32_in_a_partition_of_any_type(self):
        for ptype, name in [(0x83, "Linux"), (0x1B, "Hidden FAT32"), (0x1C, "Hidden FAT32 LBA"),
                            (0x0E, "FAT16 LBA"), (0x06, "FAT16"), (0x07, "NTFS/exFAT")]:
            with self.subTest(type=ptype):
                v = h.small_volume(label=b"ANYTYPE")
                d = fatimg.Disk()
                d.partition(0, v, lba=2048, type=ptype)
                img = crafted("type-%02X" % ptype, d)
                r = h.run_image(img, "-p", "1")
                self.assertEqual(r.rc, h.OK_RC, r.err)
                self.assertIn("Partiton type:       0x%02X (%s)" % (ptype, name), r.lines)
                self.assertIn("Volume label:        ANYTYPE", r.lines)
                # The -MBR report keeps its type test.
                self.assertIn("Exception: Invalid Partition Type = 0x%02X" % ptype,
                              h.run_image(img, "-MBR").lines)
        # Judged by the System ID, as a GPT volume is.
        d = fatimg.Disk()
        d.partition(0, h.small_volume(system_id=b"FAT16   "), lba=2048, type=0x83)
        r = h.run_image(crafted("type-83-fat16", d), "-p", "1")
        self.assertEqual(r.rc, ERROR_RC)
        self.assertIn("Exception: Invalid System ID = FAT16", r.lines)

    def hybrid(self):
        # Entry 1 is the protective 0xEE entry, entry 2 a FAT32 volume that
        # only the MBR names; the GPT names another.
        mbr_v, gpt_v = h.small_volume(label=b"MBR SIDE"), h.small_volume(label=b"GPT SIDE")
        d = fatimg.gpt_disk({0: (fatimg.GUID_BASIC_DATA, 2048, 6143, "g")}, count=4,
                            volumes=[(2048, gpt_v)])
        d.entry(0, type=0x83, lba=40000, count=100)
        d.entry(1, type=0xEE, lba=1, count=0xFFFF)
        d.partition(2, mbr_v, lba=8192)
        return crafted("hybrid", d)

    def test_hybrid_mbr(self):
        img = self.hybrid()
        for args, label in [(["-p", "1"], "GPT SIDE"), (["-MBR", "-p", "3"], "MBR SIDE"),
                            (["-p", "3", "/MBR"], "MBR SIDE")]:
            with self.subTest(args=args):
                r = h.run_image(img, *args)
                self.assertEqual(r.rc, h.OK_RC, r.err)
                self.assertIn("Volume label:        " + label, r.lines)
        # The hint advises a command that works.
        r = h.run_image(img, "-MBR")
        hint = "fatscope: hint: partition entry 0 is not a FAT32 volume; entry 2 is of a FAT32 type: add -MBR --partition 3"
        self.assertIn(hint, r.err_lines)
        advised = h.run_image(img, "-MBR", "--partition", "3")
        self.assertEqual(advised.rc, h.OK_RC, advised.err)
        # The table shows both sides.
        t = h.run_image(img, "--partitions")
        self.assertEqual(t.rc, h.OK_RC)
        self.assertEqual([(r[0], r[1]) for r in table_rows(t)],
                         [(1, "MBR"), (2, "MBR"), (3, "MBR"), (1, "GPT")])
        self.assertEqual(t.lines[-2], "On this disk --partition N is GPT entry N; "
                                      "-MBR --partition N is MBR entry N.")

    def damaged_chain(self):
        v = h.small_volume(label=b"ENTRY 0")
        d = fatimg.Disk()
        d.partition(0, v, lba=2048)
        d.entry(1, type=0x05, lba=8192, count=65536)
        d.put(8192 * 512, fatimg.ebr([(0x0C, 2048, 4096), (0x05, 8192, 8192)]))
        d.put(16384 * 512, fatimg.ebr([], signature=b"\0\0"))
        return crafted("damaged-chain", d), v

    def test_damaged_chain_stops_only_itself(self):
        img, v = self.damaged_chain()
        mbr = tp.read_at(img, 0)
        stop = "Chain of entry 2 stops at sector 00004000: Invalid EBR signature = 00"
        r = h.run_image(img, "-p", "1")
        h.report(self, r, [tp.head(mbr, tp.table_entries(mbr), h.logical_section([(10240, 4096)], stop)),
                           h.empty_volume_report(v, ptype=0x0C), h.END])
        # A number past what the chain gave: its failure.
        r = h.run_image(img, "-p", "6")
        self.assertEqual(r.rc, ERROR_RC)
        self.assertIn("Exception: Invalid EBR signature = 00", r.lines)
        t = h.run_image(img, "--partitions")
        self.assertEqual(t.rc, h.OK_RC)
        self.assertEqual([row[0] for row in table_rows(t)], [1, 2, 5])
        self.assertEqual(t.lines[-2], "The chain of entry 2 stops at sector 16384: "
                                      "Invalid EBR signature = 00")

    def test_a_wiped_entry_1_keeps_its_512_byte_sectors(self):
        # Entry 2's volume (of 4096-byte sectors) starts at 8 x entry 1's
        # first sector: read at 4096-byte sectors, entry 1 would be it. On a
        # disk that ends behind entry 2, and on one large enough to hold
        # the table at 4096-byte sectors.
        for total in (None, 1 << 23):
            with self.subTest(total_sectors=total):
                d = fatimg.Disk(total_sectors=total)
                d.entry(0, flag=0x80, type=0x0C, lba=2048, count=14336)  # wiped: zeros
                # 65,525 clusters or more, for fsstat to take it as FAT32.
                second = fatimg.Volume(total_sectors=66000, bytes_per_sector=4096,
                                       sectors_per_cluster=1, label=b"SECOND")
                d.partition(1, second, lba=16384, active=False)
                img = crafted("wiped-entry-1", d)
                # fsstat finds nothing at entry 1, and entry 2's volume.
                self.assertNotEqual(subprocess.run([h.tool("fsstat"), "-o", "2048", img],
                                                   stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE).returncode, 0)
                self.assertIn("SECOND", h.sh(h.tool("fsstat"), "-o", "16384", img))
                for args in (["-p", "1"], ["-MBR"]):
                    r = h.run_image(img, *args)
                    self.assertEqual(r.rc, ERROR_RC, args)
                    self.assertIn("Exception: Invalid Boot Sector signature = 00", r.lines)
                    self.assertEqual(boot_label(r.lines), [])
                r = h.run_image(img, "-p", "2")
                self.assertEqual((r.rc, boot_label(r.lines)),
                                 (h.OK_RC, ["Volume label:        SECOND"]))
                t = h.run_image(img, "--partitions")
                self.assertEqual(t.lines[0], "Sectors of 512 bytes")
                self.assertEqual([(row[0], row[2], " ".join(row[5].split()))
                                  for row in table_rows(t)],
                                 [(1, 2048, "FAT32 LBA (0C) active"),
                                  (2, 16384, "FAT32 LBA (0C) FAT32 SECOND")])

    def test_a_bare_volume(self):
        # No table to list: the table stops, with the hint that -MBR gives.
        img = h.small_volume(label=b"BARE").save(os.path.join(WORK, "bare.img"))
        hint = ("sector 0 holds a FAT32 boot sector, not a master boot record: a volume, with "
                "no partitions to list")
        r = h.run_image(img, "--partitions")
        self.assertEqual((r.rc, r.lines[0], r.lines[2:]),
                         (ERROR_RC, "Sectors of 512 bytes", ["The table stops: " + hint, ""]))
        self.assertEqual(r.err_lines, ["fatscope: hint: " + hint, ""])
        j = h.run_image(img, "--partitions", "--json")
        self.assertEqual(j.rc, ERROR_RC)
        self.assertEqual([json.loads(line) for line in j.out.splitlines()],
                         [{"type": "partition_table_stop", "place": "table", "reason": hint,
                           "message": "The table stops: " + hint},
                          {"type": "hint", "text": hint}])

    def test_json_rows_are_the_table_rows(self):
        for img in (self.hybrid(), self.damaged_chain()[0]):
            with self.subTest(img=os.path.basename(img)):
                t = h.run_image(img, "--partitions")
                j = h.run_image(img, "--partitions", "--json")
                self.assertEqual(j.rc, t.rc)
                objects = [json.loads(line) for line in j.out.splitlines()]
                rows = [o for o in objects if o["type"] == "disk_partition"]
                self.assertEqual([(o["number"], {"mbr": "MBR", "gpt": "GPT"}.get(o["table"], o["table"]),
                                   o["first_sector"], o["last_sector"]) for o in rows],
                                 [row[:4] for row in table_rows(t)])
                for o, row in zip(rows, table_rows(t)):
                    self.assertEqual(row[5].endswith("  " + o.get("label", "?")), "label" in o, row)
                stops = [o["message"] for o in objects if o["type"] == "partition_table_stop"]
                self.assertEqual(stops, [l for l in t.lines if l.startswith("The ")])

    def test_gpt_bounds(self):
        data = fatimg.GUID_BASIC_DATA
        v = h.small_volume()  # 4096 sectors, in a partition of 1024
        d = fatimg.gpt_disk({0: (data, 6143, 2048, "upside"), 1: (data, 8192, 9215, "small")},
                            count=4, volumes=[(8192, v)])
        img = crafted("gpt-bounds", d)
        r = h.run_image(img, "-p", "1")
        self.assertIn('[1] 000017FF-00000800 Microsoft basic data "upside" first LBA above last',
                      r.lines)
        self.assertIn("Exception: Invalid GPT partition bounds = 000017FF-00000800", r.lines)
        self.assertNotIn("Go to partition 1 ...", r.lines)
        r = h.run_image(img, "-p", "2")
        self.assertEqual(r.rc, ERROR_RC)
        self.assertIn("Volume label:        NO NAME", r.lines)  # the boot sector, then the failure
        self.assertIn("Exception: Volume larger than its partition = 4096 sectors", r.lines)
        t = h.run_image(img, "--partitions")
        self.assertEqual(t.lines[2:5], [
            "     1  MBR        1  65535  32.0 MiB  GPT protective (EE)",
            "     1  GPT     6143   2048         -  Microsoft basic data \"upside\" (first LBA above last)",
            "     2  GPT     8192   9215   512 KiB  Microsoft basic data \"small\"                          FAT32        NO NAME"])
