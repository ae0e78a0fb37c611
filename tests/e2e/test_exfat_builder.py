"""The exFAT image builder against the peers: every sound image passes
`fsck.exfat -n` and `fls -r -p` lists it as built; each damage switch makes
what fsck.exfat says of it; a real volume made with mkfs.exfat and filled
through exfat-fuse is what its filler wrote."""
import os
import re
import subprocess
import unittest

import exfat_cases
import harness
from exfat_cases import exfatimg

FLS_LINE = re.compile(r"([-a-zV]/[-a-zV]) (\* )?\d+:\t(.*)")
# What fls lists beside the tree: the system entries and its virtual files.
FLS_SYSTEM = re.compile(r"\$ALLOC_BITMAP|\$UPCASE_TABLE|\$VOLUME_GUID|\$MBR|\$FAT\d|\$OrphanFiles"
                        r"|.* \(Volume Label Entry\)")


def fls_tree(image, *extra):
    """fls -r -p as [(path, is_dir, deleted)], system entries left out."""
    out = []
    text = subprocess.run([harness.tool("fls"), "-r", "-p"] + list(extra) + [image], check=True,
                          stdout=subprocess.PIPE, timeout=120).stdout.decode("utf-8")
    for line in text.splitlines():
        m = FLS_LINE.fullmatch(line)
        if not m:
            raise AssertionError("fls line %r" % line)
        if not FLS_SYSTEM.fullmatch(m.group(3)):
            out.append((m.group(3), m.group(1) == "d/d", bool(m.group(2))))
    return out


def fsck(image):
    p = subprocess.run([harness.tool("fsck.exfat"), "-n", image], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    return p.returncode, p.stdout.decode(errors="replace")


def dump_counts(image):
    """(cluster count, free clusters) as dump.exfat reports them."""
    out = harness.sh(harness.tool("dump.exfat"), image)
    total = re.search(r"Total Clusters:\s+(\d+)", out)
    free = re.search(r"Free Clusters:\s+(\d+)", out)
    return int(total.group(1)), int(free.group(1))


class Builder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if harness.is_windows():
            raise unittest.SkipTest("the builder and the peers alone: the Linux run covers it")
        cls.work = harness.work_dir("exfat-builder")
        # fls reads exFAT as The Sleuth Kit 4.x does; older ones fail here.
        harness.tool("fls")
        harness.tool("fsck.exfat")

    def test_sound_images(self):
        for name, build in exfat_cases.SOUND.items():
            with self.subTest(volume=name):
                v = build()
                path = v.save(os.path.join(self.work, name + ".img"))
                rc, out = fsck(path)
                self.assertEqual(rc, 0, out)
                self.assertIn("clean", out)
                self.assertEqual(fls_tree(path), v.paths())
                back = [(p, bool(f["attr"] & exfatimg.ATTR_DIR), f["deleted"])
                        for p, f in exfatimg.read_tree(path)]
                self.assertEqual(back, v.paths())
                used = len([n for n in v.layout()[1] if 2 <= n < v.cluster_count + 2])
                self.assertEqual(dump_counts(path), (v.cluster_count, v.cluster_count - used))

    def test_damage_as_fsck_sees_it(self):
        for case in exfat_cases.DAMAGED:
            with self.subTest(case=case.name):
                path = case.build().save(os.path.join(self.work, "d-%s.img" % case.name))
                rc, out = fsck(path)
                self.assertEqual(rc != 0, case.fsck, out)

    def test_volume_in_a_disk_image(self):
        v = exfat_cases.tree(exfatimg.Volume(size=32 << 20, label="PART"))
        d = harness.fatimg.Disk()
        d.partition(0, v, lba=2048, type=0x07)
        path = d.save(os.path.join(self.work, "disk.img"))
        self.assertEqual(fls_tree(path, "-o", "2048"), v.paths())
        self.assertIn("exFAT", harness.sh(harness.tool("fsstat"), "-o", "2048", path))

    def test_real_volume_through_fuse(self):
        path = os.path.join(self.work, "real.img")
        live = []

        def fill(mnt):
            exfat_cases.fill_real(mnt, many=50)
            for top, dirs, files in os.walk(mnt):
                rel = os.path.relpath(top, mnt)
                live.extend(os.path.normpath(os.path.join(rel, n)) for n in dirs + files)
        try:
            exfatimg.fuse_volume(path, 64 << 20, fill, cluster_size=4096, label="REAL")
        except exfatimg.FuseUnavailable as e:
            self.skipTest("exfat-fuse can't run here: %s" % e)
        rc, out = fsck(path)
        self.assertEqual(rc, 0, out)
        listed = fls_tree(path)
        self.assertEqual(sorted(p for p, _, gone in listed if not gone), sorted(live))
        self.assertEqual(sorted(p for p, _, gone in listed if gone),
                         ["deleted.txt", "old photos", "old photos/lost.jpg"])
        self.assertEqual([p for p, _ in exfatimg.read_tree(path)], [p for p, _, _ in listed])


if __name__ == "__main__":
    unittest.main()
