"""The directory listing of real volumes, made with mkfs.fat and filled with
mcopy, compared entry for entry with mdir (and with fls where it runs).

One host tree is copied into every volume: a 40-level deep branch, long
names, a directory of many clusters, a spread of sizes and of stamps from
1980 to 2107, hidden and system files and deleted entries. The volumes vary
in sector size, cluster size and partition table. Images are cached in
$FATSCOPE_WORK under a name made of their parameters.
"""
import calendar
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import listing_line, split_report, stamp_text

# Bump when the tree or the way volumes are made changes, so cached images
# are made again.
TREE_VERSION = 1

# (bytes per sector, sectors per cluster, behind a partition table)
GEOMETRIES = [
    (512, 1, False), (512, 2, False), (512, 4, True), (512, 8, False),
    (512, 16, False), (512, 32, False), (512, 64, False), (512, 128, False),
    (512, 128, True), (4096, 1, False), (4096, 8, True), (4096, 16, False),
    (4096, 128, False),
]

MIN_CLUSTERS = 66000  # FAT32 wants 65525 at least
PARTITION_START = 2048  # 512-byte sectors

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8")

SIZES = [0, 1, 1023, 1024, 1025, 1152, 4095, 4096, 65536, 65537, 1048577]

DEEP_LEVELS = 40


def stamps(count):
    """UTC times spread from 1980 to 2107, both ends and leap days included."""
    fixed = [(1980, 1, 1, 0, 0, 0), (2107, 12, 31, 23, 58, 58), (2000, 2, 29, 12, 30, 0),
             (2096, 2, 29, 1, 1, 2), (1999, 12, 31, 23, 59, 58), (2038, 1, 19, 3, 14, 8)]
    out = list(fixed)
    for i in range(count - len(fixed)):
        year = 1980 + (127 * i) // (count - len(fixed) - 1)
        out.append((year, 1 + (i * 5) % 12, 1 + (i * 7) % 28, (i * 5) % 24, (i * 13) % 60,
                    (i * 14) % 60))
    return [calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) for y, mo, d, h, mi, s in out]


def write(path, size=1, mtime=None):
    with open(path, "wb") as f:
        f.truncate(size)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def make_tree(root):
    write(os.path.join(root, "readme.txt"), 10)
    write(os.path.join(root, "MAKEFILE"), 100)
    write(os.path.join(root, "A long file name.data"), 5)
    write(os.path.join(root, ".hidden"))
    write(os.path.join(root, "a.b.c"))
    write(os.path.join(root, "MixedCase.Txt"))
    write(os.path.join(root, "name with  two spaces.txt"))
    write(os.path.join(root, "\u00f1and\u00fa.txt"))
    spaces = os.path.join(root, "Dir With Spaces")
    os.makedirs(os.path.join(spaces, "empty"))
    write(os.path.join(spaces, "x"))

    sizes = os.path.join(root, "sizes")
    os.mkdir(sizes)
    for size in SIZES:
        write(os.path.join(sizes, "s%d.bin" % size), size)

    times = os.path.join(root, "stamps")
    os.mkdir(times)
    for i, t in enumerate(stamps(48)):
        write(os.path.join(times, "t%02d.dat" % i), i, t)

    # Long names take four entries each: the directory spans many clusters
    # of the smaller sizes, interleaved with the files' own clusters.
    many = os.path.join(root, "many")
    os.mkdir(many)
    for i in range(150):
        write(os.path.join(many, "Long entry name number %03d.text" % i), i % 7)

    gone = os.path.join(root, "gone")
    os.mkdir(gone)
    write(os.path.join(gone, "doomed.txt"))

    path = os.path.join(root, "deep")
    for level in range(1, DEEP_LEVELS + 1):
        path = os.path.join(path, "level%02d" % level)
        os.makedirs(path)
        if level % 10 == 0:
            write(os.path.join(path, "at level %d.txt" % level), level)
    write(os.path.join(path, "BOTTOM.TXT"), 1152)


def mtools(*args):
    subprocess.run([harness.tool(args[0])] + list(args[1:]), env=MTOOLS_ENV, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def label_of(sector, spc, mbr):
    return "S%dC%d%s" % (sector, spc, "M" if mbr else "")


def make_image(path, sector, spc, mbr):
    """Formats and fills one sparse image; returns the mtools image target."""
    cluster = sector * spc
    mib = 1 << 20
    volume = max(40 * mib, -(-(MIN_CLUSTERS * cluster * 103 // 100) // mib) * mib)
    offset = PARTITION_START * 512 if mbr else 0
    with open(path, "wb") as f:
        f.truncate(offset + volume)
    mkfs = [harness.tool("mkfs.fat"), "-F", "32", "-S", str(sector), "-s", str(spc), "-i", "1234ABCD",
            "-n", label_of(sector, spc, mbr)]
    if mbr:
        subprocess.run([harness.tool("sfdisk"), "-q", path], input=b"label: dos\nstart=%d, type=c, bootable\n"
                       % PARTITION_START, check=True, stdout=subprocess.DEVNULL)
        # mkfs.fat counts the offset in the volume's own sectors.
        mkfs += ["--offset", str(offset // sector), path, str(volume // 1024)]
    else:
        mkfs.append(path)
    subprocess.run(mkfs, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    target = path + ("@@%d" % offset if mbr else "")
    host = tempfile.mkdtemp(prefix="fatscope-tree-")
    try:
        make_tree(host)
        mtools("mcopy", "-s", "-m", "-i", target, *[os.path.join(host, n) for n in
                                                  sorted(os.listdir(host))], "::")
    finally:
        shutil.rmtree(host)
    mtools("mattrib", "-i", target, "+h", "+s", "::/.hidden")
    mtools("mattrib", "-i", target, "+r", "::/MAKEFILE")
    mtools("mdel", "-i", target, "::/many/Long entry name number 007.text")
    mtools("mdeltree", "-i", target, "::/gone")


def image_for(sector, spc, mbr):
    """The cached image for these parameters (made on first use) and its
    mtools target."""
    name = "real-v%d-s%d-c%d-%s.img" % (TREE_VERSION, sector, spc, "mbr" if mbr else "vol")
    path = os.path.join(harness.work_dir("listing-real"), name)
    if not os.path.exists(path):
        partial = path + ".partial"
        make_image(partial, sector, spc, mbr)
        os.replace(partial, path)
    return path, path + ("@@%d" % (PARTITION_START * 512) if mbr else "")


ENTRY = re.compile(r"^(.{8}) (.{3}) +(<DIR>|\d+) +(\d{4})-(\d\d)-(\d\d) +(\d{1,2}):(\d\d) ?"
                   r"(?: (.*))?$")


def mdir_tree(target):
    """mdir -/ -a parsed: the volume label and, per directory (by the path
    mdir shows), its entries as (short name, long name or shown name, size
    or None for a directory, (day, month, year), (hour, minute))."""
    out = subprocess.run([harness.tool("mdir"), "-/", "-a", "-i", target, "::"], env=MTOOLS_ENV, check=True,
                         stdout=subprocess.PIPE).stdout.decode("utf-8")
    label = None
    dirs = {}
    current = None
    for text in out.splitlines():
        if text.startswith(" Volume in drive : is "):
            label = text[len(" Volume in drive : is "):].rstrip()
        elif text.startswith("Directory for ::"):
            current = dirs.setdefault(text[len("Directory for ::"):].rstrip("/"), [])
        else:
            m = ENTRY.match(text)
            if not m:
                continue
            base, ext = m.group(1).strip(), m.group(2).strip()
            if base in (".", ".."):
                continue
            shown = base + ("." + ext if ext else "")
            size = None if m.group(3) == "<DIR>" else int(m.group(3))
            date = (int(m.group(6)), int(m.group(5)), int(m.group(4)))
            current.append((shown.upper(), m.group(9) or shown, size, date,
                            (int(m.group(7)), int(m.group(8)))))
    return label, dirs


def expected_lines(dirs, where="", prefix="\\"):
    """The listing mdir's entries make, depth first in entry order."""
    out = []
    for short, shown, size, date, time in dirs[where]:
        out.append(listing_line(stamp_text(date, time), "<DIR>" if size is None else size,
                                prefix + short))
        if size is None:
            out += expected_lines(dirs, where + "/" + shown, prefix + short + "\\")
    return out


def fls_shape(path, mbr):
    """(is a directory, depth) of every allocated entry fls -r -p shows, in
    its order; None when fls can't read the volume."""
    cmd = [harness.tool("fls"), "-r", "-p"] + (["-o", str(PARTITION_START)] if mbr else []) + [path]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if p.returncode != 0:
        return None
    shape = []
    for text in p.stdout.decode("utf-8", "replace").splitlines():
        kind, _, rest = text.partition(" ")
        if kind.lower().startswith("v/v") or rest.startswith("*"):
            continue
        name = rest.partition(":\t")[2]
        shape.append((kind == "d/d", name.count("/")))
    return shape


class RealVolumes(unittest.TestCase):
    def check(self, sector, spc, mbr):
        path, target = image_for(sector, spc, mbr)
        r = harness.run_image(path, *(["-MBR"] if mbr else []), timeout=120)
        self.assertEqual(r.rc, 0)
        listing, after = split_report(r)
        self.assertEqual(after, [])
        # Short names are printed as stored: code page 850 on these volumes.
        listing = [t.encode("latin-1").decode("cp850") for t in listing]

        self.assertTrue(listing, r.text[-2000:])
        label, dirs = mdir_tree(target)
        self.assertEqual(label, label_of(sector, spc, mbr))
        # The label entry comes first in the root, split after eight letters.
        shown_label = label[:8] + ("." + label[8:] if len(label) > 8 else "")
        self.assertEqual(listing[0][17:], listing_line("", 0, "\\" + shown_label))
        self.assertEqual(listing[1:], expected_lines(dirs))

        deepest = [t for t in listing if t.endswith("\\BOTTOM.TXT")]
        self.assertEqual(len(deepest), 1)
        self.assertEqual(deepest[0].count("\\LEVEL"), DEEP_LEVELS)
        self.assertIn("1.13 KB", deepest[0])

        # fls scans the whole volume for orphans: too slow on the 35 GB one.
        shape = fls_shape(path, mbr) if sector * spc <= 65536 else None
        if shape is not None:
            self.assertEqual([(t[19:29].strip() == "<DIR>", t[31:].count("\\") - 1)
                              for t in listing], shape)


def add_geometry(sector, spc, mbr):
    name = "test_%d_bytes_%d_per_cluster%s" % (sector, spc, "_mbr" if mbr else "")
    setattr(RealVolumes, name, lambda self: self.check(sector, spc, mbr))


for g in GEOMETRIES:
    add_geometry(*g)


if __name__ == "__main__":
    unittest.main()
