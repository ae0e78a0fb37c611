"""--map=FILE never writes where the source is: not through a link at the
name, not to a device, not to the source by another name, not over the
file a loop device of the source is stored in, and not into a file system
stored on the source. Each refusal ends in the error report with the file
and the source as they were; a pipe, the null device and a plain file are
written as before. The loop device cases need root and are skipped
without it."""
import contextlib
import hashlib
import os
import shutil
import subprocess
import unittest

import harness as h
from harness import fatimg

WORK = h.work_dir("map-writes")


def fingerprint(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), os.stat(path).st_mtime_ns


def small_volume(path):
    v = fatimg.Volume(total_sectors=4096, sectors_per_cluster=1, label=b"MAPW")
    v.root.file("A.TXT", data=b"a" * 3000)
    return v.save(path)


def said(r):
    return r.out.decode("latin-1") + r.err.decode("latin-1")


class Names(unittest.TestCase):
    """Names in one folder beside the source, on both builds."""

    def setUp(self):
        self.dir = os.path.join(WORK, "names")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.source = small_volume(os.path.join(self.dir, "src.img"))
        self.other = os.path.join(self.dir, "other.txt")
        with open(self.other, "wb") as f:
            f.write(b"not a map\n")

    def refused(self, name, why, keeps=()):
        kept = {p: fingerprint(p) for p in (self.source,) + tuple(keeps)}
        r = h.run_image(self.source, "--map=" + name)
        self.assertEqual(r.rc, h.ERROR_RC, said(r))
        self.assertIn('The map\'s file "%s" %s' % (name, why), said(r))
        for path, before in kept.items():
            self.assertEqual(fingerprint(path), before, path + " changed")

    def test_refused(self):
        os.link(self.source, os.path.join(self.dir, "hard.img"))
        cases = [("src.img", "is the source"), ("hard.img", "is the source")]
        if h.is_windows():
            cases += [(r"\\.\PhysicalDrive0", "is a device"), ("//./C:", "is a device"),
                      (r"\\?\GLOBALROOT\Device\Harddisk0\Partition1", "is a device")]
        else:
            # Links at the name: to the source, to another file, to nothing.
            os.symlink("src.img", os.path.join(self.dir, "to-source.svg"))
            os.symlink("other.txt", os.path.join(self.dir, "to-other.svg"))
            os.symlink("nowhere.svg", os.path.join(self.dir, "dangling.svg"))
            cases += [("to-source.svg", "is a link"), ("to-other.svg", "is a link"),
                      ("dangling.svg", "is a link"), ("/dev/zero", "is a device"),
                      (os.path.abspath(self.source), "is the source")]
        for name, why in cases:
            with self.subTest(name=name):
                self.refused(name, why, keeps=(self.other,))
        self.assertFalse(os.path.lexists(os.path.join(self.dir, "nowhere.svg")))

    @unittest.skipUnless(h.is_windows(), "wine's device names")
    def test_windows_device_names(self):
        # Under wine \\.\D: is the file the prefix's dosdevices link names:
        # another disk's image, which CREATE_ALWAYS used to empty, or the
        # source image itself.
        disk = small_volume(os.path.join(self.dir, "disk.img"))
        link = os.path.join(h.wine_prefix(), "dosdevices", "d::")
        for target in (disk, self.source):
            with self.subTest(target=os.path.basename(target)):
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(target, link)
                try:
                    self.refused(r"\\.\D:", "is a device", keeps=(disk,))
                finally:
                    os.remove(link)

    def test_written(self):
        # A plain file (a longer one is cut to the map), the null device,
        # and on Linux standard output as a pipe and a link in the folder
        # part of the name.
        with open(os.path.join(self.dir, "map.svg"), "wb") as f:
            f.write(b"x" * 100000)
        r = h.run_image(self.source, "--map=map.svg")
        self.assertEqual(r.rc, 0, said(r))
        with open(os.path.join(self.dir, "map.svg"), "rb") as f:
            svg = f.read()
        self.assertTrue(svg.startswith(b"<?xml") and svg.rstrip().endswith(b"</svg>"), svg[-40:])
        null = "NUL" if h.is_windows() else "/dev/null"
        r = h.run_image(self.source, "--map=" + null)
        self.assertEqual(r.rc, 0, said(r))
        if h.is_windows():
            return
        r = h.run_image(self.source, "--map=/dev/stdout")
        self.assertEqual(r.rc, 0, said(r))
        self.assertIn(svg, r.out)
        os.symlink(".", os.path.join(self.dir, "here"))
        r = h.run_image(self.source, "--map=here/linked.svg")
        self.assertEqual(r.rc, 0, said(r))
        with open(os.path.join(self.dir, "linked.svg"), "rb") as f:
            self.assertEqual(f.read(), svg)


def losetup(*args):
    return subprocess.run(["losetup"] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=True).stdout.strip()


@contextlib.contextmanager
def loop_device(image, partitions=False, read_only=False):
    """A loop device of `image` (its partition nodes made by partx: there
    is no udev here); detached at the end."""
    dev = losetup(*(["-r"] if read_only else []), "-f", "--show", image)
    try:
        if partitions:
            subprocess.run(["partx", "-a", dev], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        yield dev
    finally:
        if partitions:
            subprocess.run(["partx", "-d", dev], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        losetup("-d", dev)


def can_loop():
    if h.is_windows() or os.geteuid() != 0 or not shutil.which("losetup"):
        return False
    probe = os.path.join(WORK, "probe.img")
    with open(probe, "wb") as f:
        f.truncate(1 << 20)
    try:
        with loop_device(probe):
            return True
    except (subprocess.CalledProcessError, OSError):
        return False
    finally:
        os.remove(probe)


@unittest.skipUnless(can_loop(), "needs root and loop devices (the Linux build)")
class LoopDevices(unittest.TestCase):
    """The source a loop device, a partition of one, or the image file
    behind one; FILE the device, the disk, the image, or a file in a file
    system mounted from the source."""

    @classmethod
    def setUpClass(cls):
        disk = fatimg.Disk()
        disk.partition(0, fatimg.Volume(total_sectors=8192, sectors_per_cluster=1,
                                        label=b"PART"), lba=2048)
        cls.disk = disk.save(os.path.join(WORK, "disk.img"))

    def refused(self, source, name, why, *args):
        before = fingerprint(self.disk)
        r = h.run([source, "--map=" + name] + list(args))
        self.assertEqual(r.rc, h.ERROR_RC, said(r))
        self.assertIn('The map\'s file "%s" %s' % (name, why), said(r))
        self.assertEqual(fingerprint(self.disk), before, "the disk image changed")

    def test_devices_and_their_images(self):
        with loop_device(self.disk, partitions=True) as dev:
            part = dev + "p1"
            if not os.path.exists(part):
                self.skipTest("partx made no partition node")
            for source, name, why, args in (
                    (dev, self.disk, "holds the source", ["-MBR"]),
                    (part, self.disk, "holds the source", []),
                    (part, dev, "is a device", []),
                    (self.disk, dev, "is a device", ["-MBR"]),
                    (self.disk, part, "is a device", ["-MBR"])):
                with self.subTest(source=source, name=name):
                    self.refused(source, name, why, *args)
            # A read-only loop device over the same image: its file is
            # still the one the source is stored in.
            with loop_device(self.disk, read_only=True) as ro:
                self.refused(ro, self.disk, "holds the source", "-MBR")

    def test_file_system_on_the_source(self):
        if not shutil.which("mount.exfat-fuse") or not shutil.which("mkfs.exfat"):
            self.skipTest("needs exfat-fuse and exfatprogs")
        image = os.path.join(WORK, "exfat.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.exfat", image], stdout=subprocess.DEVNULL, check=True)
        mnt = os.path.join(WORK, "mnt")
        os.makedirs(mnt, exist_ok=True)
        with loop_device(image) as dev:
            if subprocess.run(["mount.exfat-fuse", dev, mnt], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode != 0:
                self.skipTest("exfat-fuse can't mount here")
            try:
                # Neither the device nor the image behind it may get a new
                # file in that file system.
                for source in (dev, image):
                    with self.subTest(source=source):
                        name = os.path.join(mnt, "map.svg")
                        r = h.run([source, "--map=" + name])
                        self.assertEqual(r.rc, h.ERROR_RC, said(r))
                        self.assertIn('"%s" lies on the source' % name, said(r))
                        self.assertFalse(os.path.exists(name))
            finally:
                subprocess.run(["umount", mnt])


if __name__ == "__main__":
    unittest.main()
