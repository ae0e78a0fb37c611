"""The cluster census: real volumes counted against fsck.fat, crafted FATs,
FATs that the source can't hold, and the FAT's position on the source."""
import os
import re
import subprocess
import sys
import unittest

import harness as h
from harness import CLOSING, fatimg

WORK = h.work_dir("census")
LISTING_LINE = re.compile(r"\d\d\D\d\d\D\d{4}  \d\d\D\d\d  [ <>A-Z0-9.]{10}  \\.*")


def host_tree(root):
    """Files of sizes around the cluster sizes, nested directories and one
    directory of many entries. Returns the number of files and directories."""
    sizes = [0, 1, 511, 512, 513, 1023, 1025, 4095, 4097, 70000, 1 << 20]
    count = 0
    for d in ("", "SUB", os.path.join("SUB", "DEEP"), "MANY"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
        count += 1 if d else 0
    for i, size in enumerate(sizes):
        for d in ("", os.path.join("SUB", "DEEP")):
            with open(os.path.join(root, d, "F%02d.BIN" % i), "wb") as f:
                f.write(bytes([i + 1]) * size)
            count += 1
    for i in range(150):
        with open(os.path.join(root, "MANY", "N%03d.TXT" % i), "wb") as f:
            f.write(b"x" * (i * 37))
        count += 1
    return count


class RealVolumes(unittest.TestCase):
    # MiB, sector size, sectors per cluster, bad 1 KiB blocks given to mkfs.fat
    CASES = [
        (64, 512, 1, []),
        (300, 512, 8, []),
        (96, 512, 2, [3000, 3001, 40000]),
        (320, 4096, 1, []),
    ]

    def test_against_fsck(self):
        mkfs, mcopy, fsck = h.tool("mkfs.fat"), h.tool("mcopy"), h.tool("fsck.fat")
        tree = os.path.join(WORK, "tree")
        entries = host_tree(tree)
        for mib, bps, spc, bad in self.CASES:
            with self.subTest(bps=bps, spc=spc, bad=len(bad)):
                img = os.path.join(WORK, "real-%d-%d.img" % (bps, spc))
                if os.path.exists(img):
                    os.remove(img)
                with open(img, "wb") as f:
                    f.truncate(mib << 20)
                args = [mkfs, "-F", "32", "-S", str(bps), "-s", str(spc), "-i", "C0FFEE00"]
                if bad:
                    badlist = os.path.join(WORK, "bad.txt")
                    with open(badlist, "w") as f:
                        f.write("".join("%d\n" % b for b in bad))
                    args += ["-l", badlist]
                h.sh(*(args + [img]))
                h.sh(mcopy, "-s", "-m", "-i", img, *[os.path.join(tree, n) for n in sorted(os.listdir(tree))], "::")
                # fsck.fat: data clusters not free (bad ones included) and the FAT
                # size; it exits 1 over the free count that bad blocks leave stale.
                out = h.sh(fsck, "-n", "-v", img, codes=(0, 1))
                fat_bytes = int(re.search(r"(\d+) bytes per FAT", out).group(1))
                in_use = int(re.search(r"files, (\d+)/\d+ clusters", out).group(1))
                clusters = fat_bytes // 4
                used = in_use - len(bad) + 2  # FAT entries 0 and 1 hold marks
                r = h.run_image(img)
                lines = r.lines
                start = lines.index("=== Clusters ===")
                self.assertEqual(lines[start:start + 5], h.census(clusters - used - len(bad), used, len(bad)))
                listing = lines[start + 5:-len(CLOSING)]
                self.assertEqual(len(listing), entries, listing[:5])
                for line in listing:
                    self.assertRegex(line, LISTING_LINE)
                self.assertEqual(lines[-len(CLOSING):], CLOSING)


class CraftedFats(unittest.TestCase):

    def run_volume(self, name, v, truncate=None):
        img = v.save(os.path.join(WORK, name + ".img"), truncate=truncate)
        return img, h.run_image(img)

    def test_marks(self):
        v = h.small_volume(reserved=17)  # the FAT starts at byte 17 x 512
        last = v.spf * v.bps // 4 - 1
        marks = {0: 0,                   # a reserved entry counts like any other
                 10: 0x0FFFFFF7,         # bad
                 11: 0xFFFFFFF7,         # bad with a top bit set: used
                 12: 0x10000000,         # zero but for a top bit: used
                 13: 0x00000001,
                 14: 0x0FFFFFF8,
                 last - 1: 0x0FFFFFF7,
                 last: 0x0FFFFFF7}       # the last entry of the FAT is counted
        for n, value in marks.items():
            v.set_fat(n, value)
        _, r = self.run_volume("marks", v)
        used, bad = 2 + 4, 3  # entry 1 and the root cluster, 11 to 14; 10 and the last two
        h.report(self, r, [h.boot_section(v.boot_sector(), h.volume_summary(v)),
                           h.census(last + 1 - used - bad, used, bad), CLOSING])

    def test_partial_last_entry(self):
        # 510-byte sectors and a one-sector FAT: 127 whole entries; the two
        # bytes left over are no entry.
        v = fatimg.Volume(bytes_per_sector=510, sectors_per_cluster=8, total_sectors=4096,
                          sectors_per_fat=1, fsinfo=False)
        v.set_fat(126, 0x0FFFFFF7)
        _, r = self.run_volume("bps-510", v)
        h.report(self, r, [h.boot_section(v.boot_sector(), h.volume_summary(v)),
                           h.census(127 - 4, 3, 1), CLOSING])

    def test_only_the_reserved_marks(self):
        # Entries 0 and 1 as mkfs.fat writes them, the rest free.
        v = h.small_volume()
        v.set_fat(2, 0)
        _, r = self.run_volume("two-marks", v)
        count = v.spf * v.bps // 4
        h.report(self, r, [h.boot_section(v.boot_sector(), h.volume_summary(v)),
                           h.census(count - 2, 2), CLOSING])

    def test_no_entries(self):
        v = h.small_volume()
        v.set_boot("sectors_per_fat", 0)
        _, r = self.run_volume("spf-0", v)
        h.report(self, r, [h.boot_section(v.boot_sector(), dict(h.volume_summary(v), spf=0)),
                           h.census(0, 0), CLOSING])

    def test_source_ends_inside_the_fat(self):
        v = h.small_volume()
        fat_start, fat_end = v.reserved * v.bps, (v.reserved + v.spf) * v.bps
        for name, size in [("fat-cut", fat_end - 1), ("fat-cut-start", fat_start + 4), ("fat-none", 512)]:
            with self.subTest(name):
                _, r = self.run_volume(name, v, truncate=size)
                h.report(self, r, [h.boot_section(v.boot_sector(), h.volume_summary(v)),
                                   h.error_report("Stream read error", name + ".img"), CLOSING])
        # A source that ends right after the FAT: the census holds, the
        # root directory's read fails.
        _, r = self.run_volume("fat-exact", v, truncate=fat_end)
        h.report(self, r, [h.empty_volume_report(v),
                           h.error_report("Stream read error", "fat-exact.img"), CLOSING])

    def test_fat_claims_beyond_the_source(self):
        # sectors per FAT, bytes per sector: 8 GiB, 2 TiB and 256 TiB claims
        # on a 4 MiB image.
        for spf, bps in [(1 << 24, 512), (0xFFFFFFFF, 512), (0xFFFFFFFF, 0xFFFF)]:
            with self.subTest(spf=spf, bps=bps):
                v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=8)
                v.set_boot("sectors_per_fat", spf)
                v.set_boot("bytes_per_sector", bps)
                name = "claim-%X-%X" % (spf, bps)
                _, r = self.run_volume(name, v)
                summary = dict(h.volume_summary(v), spf=spf, bps=bps)
                h.report(self, r, [h.boot_section(v.boot_sector(), summary),
                                   h.error_report("Stream read error", name + ".img"), CLOSING])

    @unittest.skipIf(h.is_windows(), "peak memory is measured on the Linux build")
    @unittest.skipIf(os.environ.get("FATSCOPE_SANITIZED"),
                     "ASan reserves terabytes of address space, past the cap")
    def test_8_gib_claim_peak_memory(self):
        v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=8)
        img = v.save(os.path.join(WORK, "claim-base.img"))
        v.set_boot("sectors_per_fat", 1 << 24)  # 8 GiB of FAT
        img = v.save(os.path.join(WORK, "claim-peak.img"))
        # The address space of the probe and the tool is capped at 512 MiB:
        # with overcommit, 8 GiB reserved but untouched would not show in
        # the resident peak, but fails under the cap. The resident peak of a
        # spawned child includes its parent's at the exec, so the figure that
        # counts is the claim's peak over that of a sound volume's run.
        probe = ("import os, resource, sys\n"
                 "resource.setrlimit(resource.RLIMIT_AS, (1 << 29, 1 << 29))\n"
                 "for image in sys.argv[2:]:\n"
                 "    r, w = os.pipe(); os.write(w, b'\\n'); os.close(w)\n"
                 "    pid = os.posix_spawn(sys.argv[1], sys.argv[1:2] + [image], os.environ,\n"
                 "                         file_actions=[(os.POSIX_SPAWN_DUP2, r, 0),\n"
                 "                             (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])\n"
                 "    os.close(r)\n"
                 "    _, status, usage = os.wait4(pid, 0)\n"
                 "    sys.stderr.write('%d:%d ' % (os.waitstatus_to_exitcode(status),\n"
                 "                                 usage.ru_maxrss))\n")
        binary = h.linux_binary()
        with open(binary, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build reserves terabytes of shadow memory")
        p = subprocess.run([sys.executable, "-c", probe, binary, "claim-base.img", "claim-peak.img"],
                           cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                           timeout=60)
        out = p.stdout[p.stdout.index(b"=== Boot Sector ===", 1):]  # the claim's run
        (base_rc, base_kib), (peak_rc, peak_kib) = [map(int, run.split(b":"))
                                                    for run in p.stderr.split()]
        self.assertEqual(base_rc, h.OK_RC)
        summary = dict(h.volume_summary(v), spf=1 << 24)
        h.report(self, h.Result(out, b"", peak_rc),
                 [h.boot_section(v.boot_sector(), summary),
                  h.error_report("Stream read error", "claim-peak.img"), CLOSING])
        sys.stderr.write("\npeak RSS: %d KiB for the 8 GiB FAT claim, %d KiB for a sound volume\n"
                         % (peak_kib, base_kib))
        self.assertLess(peak_kib, 64 * 1024)
        self.assertLess(peak_kib - base_kib, 4 * 1024)

    def test_4096_byte_sectors_behind_a_partition(self):
        # The FAT lies after the reserved 4096-byte sectors of a volume whose
        # first sector is partition sector 256 (512-byte units).
        v = fatimg.Volume(bytes_per_sector=4096, sectors_per_cluster=1, total_sectors=2048)
        v.set_fat(100, 0x0FFFFFF7)
        self.check_partition_census(v, 256, 2048 * 8, "bps4096-p256.img")

    def test_partition_beyond_4_gib(self):
        # (8,388,608 + 32) x 512 = 4,294,983,680: the FAT read at 64 bits.
        v = h.small_volume()
        v.set_fat(7, 0x0FFFFFF7)
        self.check_partition_census(v, 8388608, 4096, "far-fat.img")

    def check_partition_census(self, v, lba, sectors, name):
        # `v` as partition 0 at `lba`, with one bad mark beside the two
        # reserved entries and the root's end mark.
        disk = fatimg.Disk()
        disk.partition(0, v, lba=lba)
        img = disk.save(os.path.join(WORK, name))
        with open(img, "rb") as f:
            mbr = f.read(512)
        count = v.spf * v.bps // 4
        h.report(self, h.run_image(img, "-MBR"),
                 [h.mbr_sections(mbr, [(lba, sectors, True)] + [(0, 0, False)] * 3),
                  h.boot_section(v.boot_sector(), h.volume_summary(v), ptype=0x0C),
                  h.census(count - 4, 3, 1), CLOSING])


if __name__ == "__main__":
    unittest.main()
