"""Damaged volumes for the robustness checks, built with the image builder.

Each case writes its image under a work directory and says how to run the
tool on it and what the report must end with. test_damaged.py checks the
reports; bench/resource_check.py measures time and peak memory on the same
images.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import fatimg  # noqa: E402
from expected import listing_line  # noqa: E402
from fatimg import ATTR_DIR, EOC, entry  # noqa: E402

STAMP = (2020, 5, 17, 10, 30, 0)
DATE = "17/05/2020  10:30"


def _small(**kw):
    geometry = dict(bytes_per_sector=512, sectors_per_cluster=1, reserved=8, fats=2,
                    total_sectors=2048, label=b"DAMAGED", serial=0x0BADF00D)
    geometry.update(kw)
    return fatimg.Volume(**geometry)


def _dir_line(path):
    return listing_line(DATE, "<DIR>", path)


def _file_line(path, size):
    return listing_line(DATE, size, path)


def _loop_line(path):
    return listing_line(DATE, "<LOOP>", path)


class Case:
    """A damaged image: `build(path)` writes it; `args` are the tool's
    arguments after the image path; `tail` is the list of report lines
    that must come right before the closing lines ("" marks the end of
    the census, so the listing is exactly what follows); `error` is the
    message of the error report, or None when the run must succeed."""

    def __init__(self, name, build, tail=(), error=None, mbr=False, big=False, lean=False,
                 args=()):
        self.name, self._build, self.tail, self.error = name, build, list(tail), error
        self.args = (["-MBR"] if mbr else []) + list(args)
        self.big = big  # takes seconds to build, or a report of many MB; made once per work dir
        # Peak memory must stay under LEAN_ABOVE_FAT above the first FAT
        # (which the tool holds), whatever the chains or the depth.
        self.lean = lean

    def image(self, work):
        path = os.path.join(work, self.name + ".img")
        stamp = path + ".ok"
        if not (os.path.exists(path) and os.path.exists(stamp)):
            self._build(path)
            open(stamp, "w").close()
        return path


def looping_chains(path):
    # The root's own chain loops back to its first cluster, and a
    # subdirectory's chain loops onto its second cluster.
    v = _small()
    v.root.chain = [2, 3]
    v.set_fat(3, 2)
    d = v.root.dir("LOOP", chain=[5, 6, 7], stamp=STAMP)
    d.file("A.TXT", data=b"a", stamp=STAMP)
    v.set_fat(7, 6)
    v.root.file("LAST.TXT", data=b"z", stamp=STAMP)
    v.save(path)


def cross_linked(path):
    # Two directories share their cluster, and a ladder of directories
    # whose 16 entries all name the same next rung: listed naively, the
    # rungs multiply to 16^8 paths on a 1 MiB image.
    v = _small()
    a = v.root.dir("A", chain=[4], stamp=STAMP)
    a.file("X.TXT", data=b"x", stamp=STAMP)
    v.root.dir("B", cluster=4, stamp=STAMP)
    rungs = list(range(100, 109))
    for i in range(16):
        v.root.raw(entry("R%02d" % i, ATTR_DIR, cluster=rungs[0], date=0, time=0))
    for rung, nxt in zip(rungs, rungs[1:]):
        v.write_cluster(rung, b"".join(
            entry("R%02d" % i, ATTR_DIR, cluster=nxt, date=0, time=0) for i in range(16)))
        v.set_fat(rung, EOC)
    v.set_fat(rungs[-1], EOC)
    v.save(path)


def names_parent(path):
    v = _small()
    d = v.root.dir("SUB", chain=[9], stamp=STAMP)
    d.file("F.TXT", data=b"f", stamp=STAMP)
    inner = d.dir("IN", chain=[10], stamp=STAMP)
    inner.raw(entry("UP", ATTR_DIR, cluster=9, **_words()))
    inner.raw(entry("SELF", ATTR_DIR, cluster=10, **_words()))
    inner.raw(entry("ROOT", ATTR_DIR, cluster=2, **_words()))
    v.save(path)


def _words():
    y, m, d, h, mi, s = STAMP
    return dict(date=fatimg.dos_date(y, m, d), time=fatimg.dos_time(h, mi, s))


def through_0_and_1(path):
    # A directory chain 7 -> 0 -> 1 -> end: clusters 0 and 1 are the two
    # blocks before cluster 2 (the end of the last FAT copy).
    v = _small()
    d = v.root.dir("ZERO", chain=[7], stamp=STAMP)
    d.file("IN7.TXT", data=b"7", stamp=STAMP)
    v.set_fat(7, 0)
    v.set_fat(0, 1)
    v.set_fat(1, EOC)
    v.save(path)


def spc_zero(path):
    v = _small()
    v.root.dir("D", stamp=STAMP).file("F.TXT", data=b"f", stamp=STAMP)
    v.set_boot("sectors_per_cluster", 0)
    v.save(path)


def bps_zero(path):
    v = _small()
    v.root.file("F.TXT", data=b"f", stamp=STAMP)
    v.set_boot("bytes_per_sector", 0)
    v.save(path)


def fats_255(path):
    v = _small()
    v.set_boot("fats", 255)
    v.set_boot("sectors_per_fat", 0xFFFFFFFF)
    v.save(path)


def fat_gigabytes(path):
    # 8 GiB of FAT claimed by a 4 MiB image.
    v = _small(total_sectors=8192)
    v.set_boot("sectors_per_fat", 1 << 24)
    v.save(path)


def partition_past_end(path):
    disk = fatimg.Disk()
    disk.partition(0, _small(), lba=2048)
    disk.entry(0, flag=0x80, type=0x0C, lba=0xFFFFFFF0, count=2048)
    disk.save(path)


BIG_ENTRIES = 2000000


def big_directory(path):
    # 2,000,000 entries in one directory of 4 KiB clusters (61 MiB).
    per = 4096 // 32
    clusters = -(-BIG_ENTRIES // per)
    v = fatimg.Volume(bytes_per_sector=512, sectors_per_cluster=8, reserved=32, fats=1,
                      total_sectors=(clusters + 64) * 8 + 32 + 200, label=b"BIGDIR")
    v.root.dir("BIG", chain=list(range(3, 3 + clusters)), stamp=STAMP)
    w = _words()
    head = entry("F", 0x20, cluster=0, size=1, **w)
    data = bytearray(head * BIG_ENTRIES)
    # Distinct names: the entry number in base 36 over the 8 name bytes.
    digits = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    for i in (0, BIG_ENTRIES - 1):
        data[32 * i:32 * i + 8] = _base36(i, digits)
    v.save(path)
    with open(path, "r+b") as f:
        f.seek(v.cluster_offset(3))
        f.write(data)


def _base36(n, digits):
    out = b""
    for _ in range(8):
        out = digits[n % 36:n % 36 + 1] + out
        n //= 36
    return out


DEPTH = 5000


def deep_tree(path):
    # 5,000 nested directories, one 64 KiB cluster each, names of 8 letters.
    v = _small(sectors_per_cluster=128, total_sectors=(DEPTH + 200) * 128)
    w = _words()
    for level in range(DEPTH):
        c = 3 + level
        parent = 2 if level == 0 else c - 1
        body = entry(".", ATTR_DIR, cluster=c, **w) + entry("..", ATTR_DIR, cluster=parent, **w)
        if level + 1 < DEPTH:
            body += entry("LEVEL%03d" % ((level + 1) % 1000), ATTR_DIR, cluster=c + 1, **w)
        else:
            body += entry("BOTTOM.TXT", 0x20, size=7, **w)
        v.write_cluster(c, body)
        v.set_fat(c, EOC)
    v.root.raw(entry("LEVEL000", ATTR_DIR, cluster=3, **w))
    v.save(path)


def long_chain(path):
    # A 1 GiB volume of 4 KiB clusters whose root chain runs through every
    # data cluster (as when FAT entries are overwritten with "next cluster"
    # links), holding three entries and then the end mark.
    v = fatimg.Volume(total_sectors=(1 << 30) // 512, sectors_per_cluster=8, fats=2,
                      label=b"LONGCHAIN")
    v.root.chain = list(range(2, v.cluster_total + 2))
    for i, size in enumerate((0, 1000, 123456)):
        v.root.file("FILE%d.TXT" % i, size=size, cluster=0, stamp=STAMP)
    v.save(path)


ALIAS_PERIOD = 1 << 25  # clusters, with 128 sectors per cluster: 2^32 sectors


def aliasing_chain(path):
    # No FAT copies and a FAT that fills the 256 MiB image, so the data
    # region (from the reserved sectors on) is the FAT itself. Sector
    # numbers wrap modulo 2^32, so clusters N and N + 2^25 lie at the same
    # bytes; the root chain runs through every cluster in the image under
    # both numbers. Every eighth FAT entry is "bad" and every eighth from
    # the third has 0x0F in its top byte, so every 32 bytes read as a
    # directory entry are a long-name entry: no end mark, nothing listed.
    bps, spc, reserved, total = 512, 128, 32, (256 << 20) // 512
    v = fatimg.Volume(bytes_per_sector=bps, sectors_per_cluster=spc, reserved=reserved, fats=0,
                      sectors_per_fat=total - reserved, total_sectors=total, fsinfo=False,
                      label=b"ALIASING")
    fat_bytes = (total - reserved) * bps
    in_image = (total - reserved) // spc
    chain = [c + alias for alias in (0, ALIAS_PERIOD) for c in range(2, 2 + in_image)
             if c % 8 not in (0, 2)]
    fat = bytearray((struct.pack("<II", 0x0FFFFFF7, 0) + struct.pack("<I", 0x0F000000) +
                     bytes(20)) * (fat_bytes // 32))
    for a, b in zip(chain, chain[1:] + [EOC]):
        struct.pack_into("<I", fat, 4 * a, b)
    v.root_cluster = chain[0]
    v.set_boot("root_cluster", chain[0])
    v.save(path)
    with open(path, "r+b") as f:
        f.seek(reserved * bps)
        f.write(fat)


def deep_blank_tree(path, depth, bytes_per_sector, label=b"DEEP32"):
    # `depth` nested directories of one cluster (one sector) each, holding
    # just the entry of the next; the names are blank, which keeps a report
    # (whose every line carries its whole path) as short as a report of
    # such a tree can be.
    spf = ((depth + 8) * 4 + bytes_per_sector - 1) // bytes_per_sector
    v = fatimg.Volume(bytes_per_sector=bytes_per_sector, sectors_per_cluster=1, reserved=32,
                      fats=1, sectors_per_fat=spf, total_sectors=32 + spf + depth + 4,
                      fsinfo=False, label=label)
    w = _words()
    v.root.raw(entry(b" " * 11, ATTR_DIR, cluster=3, **w))
    for level in range(depth):
        c = 3 + level
        last = level + 1 == depth
        v.write_cluster(c, entry("BOTTOM.TXT", 0x20, size=7, **w) if last else
                        entry(b" " * 11, ATTR_DIR, cluster=c + 1, **w))
        v.set_fat(c, EOC)
    v.save(path)


def deep_named_tree(path, depth):
    # `depth` nested directories of one 32-byte cluster each, named
    # LEVEL000 to LEVEL999 over and over: no "." or ".." entry anywhere, so
    # every level holds two findings, and each path is 9 bytes a level.
    spf = ((depth + 8) * 4 + 31) // 32
    v = fatimg.Volume(bytes_per_sector=32, sectors_per_cluster=1, reserved=32, fats=1,
                      sectors_per_fat=spf, total_sectors=32 + spf + depth + 4, fsinfo=False,
                      label=b"DEEPNAMES")
    w = _words()
    v.root.raw(entry(deep_level_name(0), ATTR_DIR, cluster=3, **w))
    for level in range(depth):
        c = 3 + level
        v.write_cluster(c, entry("BOTTOM.TXT", 0x20, size=7, **w) if level + 1 == depth else
                        entry(deep_level_name(level + 1), ATTR_DIR, cluster=c + 1, **w))
        v.set_fat(c, EOC)
    v.save(path)


def deep_level_name(level):
    return "LEVEL%03d" % (level % 1000)


def deep_32_byte_clusters(path):
    # 40,000 levels of 32-byte clusters (32-byte sectors), so each holds
    # exactly its one entry: a report near 800 MB.
    deep_blank_tree(path, DEPTH_32, 32)


DEPTH_32 = 40000
FAN_DEPTH, FAN_LEVELS = 10000, 8


def deep_fan_out(path):
    # 10,000 nested directories (blank names), then 8 cross-linked levels
    # whose 16 subdirectory entries all name the next level: listed
    # naively 16^8 paths, each as long as the tree is deep.
    v = _small(total_sectors=(8 << 20) // 512)
    w = _words()
    v.root.raw(entry(b" " * 11, ATTR_DIR, cluster=3, **w))
    for level in range(FAN_DEPTH):
        c = 3 + level
        v.write_cluster(c, entry(b" " * 11, ATTR_DIR, cluster=c + 1, **w))
        v.set_fat(c, EOC)
    first = 3 + FAN_DEPTH
    for rung in range(FAN_LEVELS):
        c = first + rung
        v.write_cluster(c, b"".join(entry("R%02d" % i, ATTR_DIR, cluster=c + 1, **w)
                                    for i in range(16)))
        v.set_fat(c, EOC)
    v.set_fat(first + FAN_LEVELS, EOC)
    v.save(path)


LONG_CHAIN_TAIL = ["", _file_line("\\FILE0.TXT", 0), _file_line("\\FILE1.TXT", 1000),
                   _file_line("\\FILE2.TXT", 123456)]


# 11-byte name fields and the names they give: control bytes inside a
# name stay as stored (the ends are trimmed of bytes 0x20 and below, and a
# NUL byte cuts the field).
CONTROL_NAMES = [
    (b"A\x01\x1b[2J\x07Z\x7f\x08\x9b", b"A\x01\x1b[2J\x07Z.\x7f\x08\x9b"),
    (b"B\r\n\x1aCDEF\xff\x00Z", b"B\r\n\x1aCDEF.\xff"),
    (b"\x1b]0;X\x07\x7f\x1b\x0c\x0c\x0c", b"]0;X\x07\x7f"),
]


def control_names(path):
    v = _small()
    d = v.root.dir("CTRL", stamp=STAMP)
    for i, (field, _) in enumerate(CONTROL_NAMES):
        d.raw(entry(field, 0x20, size=i, **_words()))
    v.save(path)


LOOPED_ENTRIES = 4000


def looped_directories(path):
    # 4,000 directory entries on one looping chain, each naming that chain
    # again, over an 8 MiB FAT: a body file sizes each directory by its
    # chain, which must be counted once, not once per entry.
    v = fatimg.Volume(sectors_per_cluster=1, reserved=32, fats=1, sectors_per_fat=16384,
                      total_sectors=32 + 16384 + 300, label=b"LOOPED     ")
    chain = list(range(3, 3 + LOOPED_ENTRIES * 32 // 512 + 1))
    d = v.root.dir("LOOP", chain=chain, stamp=STAMP)
    for i in range(LOOPED_ENTRIES - 2):
        d.raw(fatimg.entry("D%07d" % i, fatimg.ATTR_DIR, cluster=chain[0]))
    v.set_fat(chain[-1], chain[0])
    v.save(path)


def cases():
    return [
        Case("looping_chains", looping_chains, [
            "", _dir_line("\\LOOP"), _file_line("\\LOOP\\A.TXT", 1),
            _file_line("\\LAST.TXT", 1)]),
        Case("cross_linked", cross_linked),
        Case("names_parent", names_parent, [
            "", _dir_line("\\SUB"), _file_line("\\SUB\\F.TXT", 1), _dir_line("\\SUB\\IN"),
            _loop_line("\\SUB\\IN\\UP"), _loop_line("\\SUB\\IN\\SELF"),
            _loop_line("\\SUB\\IN\\ROOT")]),
        Case("through_0_and_1", through_0_and_1, [
            "", _dir_line("\\ZERO"), _file_line("\\ZERO\\IN7.TXT", 1)]),
        Case("spc_zero", spc_zero, ["Bad:  0", ""]),
        Case("bps_zero", bps_zero, ["=== Clusters ===", "Free: 0", "Used: 0", "Bad:  0", ""]),
        Case("fats_255", fats_255, error="Stream read error"),
        Case("fat_gigabytes", fat_gigabytes, error="Stream read error"),
        Case("partition_past_end", partition_past_end, error="Stream read error", mbr=True),
        Case("big_directory", big_directory, big=True),
        Case("deep_tree", deep_tree, big=True, lean=True),
        Case("control_names", control_names),
        Case("long_chain", long_chain, LONG_CHAIN_TAIL, lean=True),
        Case("aliasing_chain", aliasing_chain, ["Bad:  %d" % (((256 << 20) // 512 - 32) * 512 // 32),
                                                ""], big=True, lean=True),
        Case("deep_32_byte_clusters", deep_32_byte_clusters, big=True, lean=True),
        Case("deep_fan_out", deep_fan_out, big=True, lean=True),
        Case("looped_directories", looped_directories, args=["--body"]),
    ]
