"""exFAT volumes for the suites, the bench and the fuzz seeds: sound ones
built with exfatimg, damaged ones with what `fsck.exfat -n` makes of them,
and the tree that fills a real volume through exfat-fuse."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import exfatimg  # noqa: E402
from exfatimg import BAD, FLAG_DIRTY, FLAG_MEDIA_FAILURE, Volume  # noqa: E402

LONG_NAME = "".join(chr(0x41 + i % 26) for i in range(255))  # the longest name: 17 entries


def tree(v, many=40):
    """The common tree: nested directories, contiguous and FAT-chained
    files, a fragmented one, a directory of several clusters (sets that
    cross cluster ends), the longest name, non-ASCII and non-BMP names,
    stamps with odd seconds, hundredths and UTC offsets, and deleted sets
    (a file and a whole directory)."""
    bpc = v.bpc
    r = v.root
    dcim = r.dir("DCIM", stamp=(2024, 5, 1, 9, 30, 15, 50), utc=120)
    cam = dcim.dir("100CANON", stamp=(2024, 5, 1, 9, 31, 0))
    for i in range(1, 4):
        cam.file("IMG_%04d.JPG" % i, size=3 * bpc * i + 7, utc=-300,
                 stamp=(2024, 5, 1, 10, i, 2 * i + 1, 10 * i))
    r.file("A file name longer than fifteen units.txt", data=b"long name\n",
           created=(2021, 2, 28, 13, 45, 11, 99), modified=(2022, 3, 1, 0, 0, 1),
           accessed=(2023, 4, 2, 0, 0, 0), utc=(60, 330, None))
    r.file(LONG_NAME, data=b"255 units\n")
    r.file("Espa\u00f1a \u00fcber \u65e5\u672c \U0001F600.txt", data=b"x")
    r.file("empty.txt", stamp=(1980, 1, 1, 0, 0, 0))
    r.file("far future.bin", data=b"2107", stamp=(2107, 12, 31, 23, 59, 59, 99), utc=-720)
    r.file("readonly.sys", data=b"sys", attr=0x07)
    r.file("chained.bin", data=b"c" * (2 * bpc + 1), fat_chain=True)
    many_dir = r.dir("many", clusters=1)
    for i in range(many):
        many_dir.file("Entry with a long name number %03d.text" % i, data=bytes([i]) * (i % 5))
    # Clusters near the end of the heap, out of order.
    top = v.cluster_count + 1
    r.file("fragmented.bin", data=bytes(range(256)) * (3 * bpc // 256), chain=[top - 2, top - 5, top])
    r.file("deleted.txt", data=b"gone but here\n", deleted=True)
    old = r.dir("old photos", deleted=True)
    old.file("lost.jpg", data=b"\xff\xd8" * 100, deleted=True)
    old.file("frag lost.bin", data=b"L" * (2 * bpc), chain=[top - 4, top - 1], deleted=True)
    return v


# Sound volumes: name -> a function giving the Volume. Every one passes
# `fsck.exfat -n` and is listed by `fls -r -p` as built.
SOUND = {
    "demo": exfatimg.demo_volume,
    "s512c512": lambda: tree(Volume(size=8 << 20, sector_size=512, cluster_size=512,
                                    label="Tiny", serial=0x11112222)),
    "s512c32k": lambda: tree(Volume(size=64 << 20, cluster_size=32768, label="Photos 32K")),
    "s4096c4k": lambda: tree(Volume(size=32 << 20, sector_size=4096, cluster_size=4096,
                                    label="\u00c9t\u00e9 2024")),
    "s4096c128k": lambda: tree(Volume(size=256 << 20, sector_size=4096, cluster_size=128 << 10,
                                      label="SDXC")),
    "nolabel": lambda: tree(Volume(size=16 << 20, label="")),
}


class Damage:
    """A damaged volume: `build()` gives the Volume; `fsck` is True when
    `fsck.exfat -n` (exfatprogs 1.2) finds the damage and exits non-zero,
    False when it calls the volume clean; `what` says what is wrong;
    `check` is fatscope --check's exit status (0 where the format allows
    what is odd: no label entry, a bad mark on a free cluster)."""

    def __init__(self, name, what, fsck, build, check=4):
        self.name, self.what, self.fsck, self._build = name, what, fsck, build
        self.check = check

    def build(self):
        return self._build()


def _base():
    v = Volume(size=16 << 20, cluster_size=4096, label="DAMAGED", serial=0x0BADF00D)
    files = {
        "a": v.root.file("a.txt", data=b"a" * 5000),
        "frag": v.root.file("frag.bin", data=b"f" * 9000, chain=[30, 28, 33]),
    }
    sub = v.root.dir("sub")
    files["sub"] = sub
    files["b"] = sub.file("b.txt", data=b"b")
    return v, files


def _damaged(fn):
    def build():
        v, f = _base()
        fn(v, f)
        return v
    return build


def _fats2(v, f):
    v.fats = 2
    v._geometry()
    v.set_fat(30, 31, copy=1)


def _ladder(v, f):
    """16 directory sets in the root all name rung 1; each rung's 16 sets
    all name the next rung: 16^9 paths if a walk enters a cluster twice."""
    rungs = list(range(100, 110))
    ladder = lambda first: b"".join(
        exfatimg.entry_set("R%02d" % i, exfatimg.ATTR_DIR, first=first, size=v.bpc)
        for i in range(16))
    v.root.raw(ladder(rungs[0]))
    for rung, nxt in zip(rungs, rungs[1:]):
        v.write_cluster(rung, ladder(nxt))
    for rung in rungs:
        v.set_bitmap(rung, True)


def _dir_loop(v, f):
    """sub holds a directory set that names the root's first cluster."""
    f["sub"].raw(exfatimg.entry_set("up", exfatimg.ATTR_DIR, first=v.root_cluster, size=v.bpc))


DAMAGED = [
    Damage("set_checksum", "a set checksum is wrong", True,
           _damaged(lambda v, f: f["a"].damage.update(checksum=0x1234))),
    Damage("name_hash", "a name hash is wrong", True,
           _damaged(lambda v, f: f["a"].damage.update(name_hash=0))),
    Damage("boot_checksum", "the boot checksum sector is wrong", True,
           _damaged(lambda v, f: setattr(v, "boot_checksum", 0xDEADBEEF))),
    Damage("dirty", "the volume is marked dirty", False,
           _damaged(lambda v, f: setattr(v, "flags", FLAG_DIRTY))),
    Damage("media_failure", "the volume is marked with a media failure", False,
           _damaged(lambda v, f: setattr(v, "flags", FLAG_MEDIA_FAILURE))),
    Damage("bitmap_unowned", "cluster 100 is marked used but no file owns it", False,
           _damaged(lambda v, f: v.set_bitmap(100, True))),
    Damage("bitmap_free", "cluster 28 of frag.bin is marked free", True,
           _damaged(lambda v, f: v.set_bitmap(28, False))),
    Damage("chain_loop", "frag.bin's chain loops back to its first cluster", True,
           _damaged(lambda v, f: v.set_fat(33, 30))),
    Damage("cross_link", "cross.bin's chain ends in frag.bin's last cluster", True,
           _damaged(lambda v, f: f["sub"].file("cross.bin", data=b"x" * 9000,
                                               chain=[40, 41, 33]))),
    Damage("set_count_past", "b.txt's set claims 200 secondaries", True,
           _damaged(lambda v, f: f["b"].damage.update(secondary_count=200))),
    Damage("name_length", "a name length of 255 over a 5-unit name", True,
           _damaged(lambda v, f: f["a"].damage.update(name_length=255))),
    Damage("valid_above_size", "a valid data length above the data length", True,
           _damaged(lambda v, f: setattr(f["a"], "valid", 10000))),
    Damage("nofatchain_past_heap", "a NoFatChain file of 1 GiB runs past the heap", True,
           _damaged(lambda v, f: f["sub"].file("far.bin", size=1 << 30, cluster=4000))),
    Damage("bitmap_short", "the bitmap is 10 bytes for a heap of 4000 clusters", True,
           _damaged(lambda v, f: setattr(v, "bitmap_length", 10))),
    Damage("upcase_checksum", "the up-case table's checksum is wrong", True,
           _damaged(lambda v, f: setattr(v, "upcase_checksum", 0))),
    Damage("upcase_huge", "the up-case table claims 1 TiB", True,
           _damaged(lambda v, f: setattr(v, "upcase_length", 1 << 40))),
    Damage("backup_differs", "the backup boot region differs from the main one", False,
           _damaged(lambda v, f: v.set_backup(100, b"\x01"))),
    # fsck.exfat refuses any volume of two FATs, damaged or not.
    Damage("fat_copies_differ", "two FATs (TexFAT) that differ in frag.bin's chain", True,
           _damaged(_fats2)),
    Damage("no_bitmap", "no allocation bitmap entry", True,
           _damaged(lambda v, f: setattr(v, "entries", {"label", "upcase"}))),
    Damage("no_upcase", "no up-case table entry", True,
           _damaged(lambda v, f: setattr(v, "entries", {"label", "bitmap"}))),
    Damage("no_label", "no volume label entry", False,
           _damaged(lambda v, f: setattr(v, "entries", {"bitmap", "upcase"})), check=0),
    Damage("bad_cluster", "a free cluster is marked bad in the FAT", False,
           _damaged(lambda v, f: v.set_fat(200, BAD)), check=0),
    Damage("ladder", "directories that share clusters, 16 to a rung, 10 rungs", True,
           _damaged(_ladder)),
    Damage("dir_loop", "a directory set that names the root", True, _damaged(_dir_loop)),
]


def fill_real(mnt, many=300):
    """Fills a mounted volume: a tree like tree()'s (stamps set with
    utime), two files written in turns so that both are fragmented, and
    deletions done last so their sets stay behind."""
    def write(rel, data=b"", mtime=None):
        path = os.path.join(mnt, rel)
        with open(path, "wb") as f:
            f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
    os.makedirs(os.path.join(mnt, "DCIM", "100CANON"))
    for i in range(1, 4):
        write("DCIM/100CANON/IMG_%04d.JPG" % i, bytes([i]) * (70000 * i), 1714557600 + 61 * i)
    write("A file name longer than fifteen units.txt", b"long name\n", 1646092801)
    write(LONG_NAME, b"255 units\n")
    write("Espa\u00f1a \u00fcber \u65e5\u672c.txt", b"x", 946684799)
    write("empty.txt", b"", 315532800)
    os.makedirs(os.path.join(mnt, "many"))
    for i in range(many):
        write("many/Entry with a long name number %03d.text" % i, bytes([i % 256]) * (i % 9))
    # Written in turns, flushed each time: each file's clusters alternate.
    with open(os.path.join(mnt, "frag1.bin"), "wb") as a, \
            open(os.path.join(mnt, "frag2.bin"), "wb") as b:
        for i in range(6):
            for f, c in ((a, b"1"), (b, b"2")):
                f.write(c * 40000)
                f.flush()
                os.fsync(f.fileno())
    os.makedirs(os.path.join(mnt, "old photos"))
    write("old photos/lost.jpg", b"\xff\xd8" * 5000)
    write("deleted.txt", b"gone but here\n")
    os.remove(os.path.join(mnt, "deleted.txt"))
    os.remove(os.path.join(mnt, "old photos", "lost.jpg"))
    os.rmdir(os.path.join(mnt, "old photos"))
