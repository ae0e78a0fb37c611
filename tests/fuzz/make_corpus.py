#!/usr/bin/env python3
"""Writes the fuzz seed corpus: small crafted volumes and disks, a few KiB
each (512-byte sectors, one sector per cluster, a one-sector FAT), made
with the project's image builder. Run it again after changing a seed:

    python3 tests/fuzz/make_corpus.py [OUTDIR]   (default tests/fuzz/corpus)

Each seed is the fuzz target's header (HEADER_BYTES: which of the
program's runs, its flags, the partition, the path of the tree that --cat
and --info name, the cluster range and the sector), then the image. Every
seed asks for every run, so that the replay runs each writer on each seed.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import exfatimg  # noqa: E402
import fatimg  # noqa: E402

STAMP = (2020, 5, 17, 10, 30, 0)

HEADER_BYTES = 12
EVERY_RUN = 0xFF
AS_TERMINAL, CODEPAGE_850, SECTOR_LIST = 1, 2, 4


def header(runs=EVERY_RUN, flags=0, partition=1, entry=1, cluster=0, span=0xFF, sector=8):
    """The target's header: span 0xFF asks --cluster for every cluster from
    `cluster` on; the mapfile marks span + 1 sectors from `sector` damaged."""
    h = struct.pack("<BBBBIB", runs, flags, partition, entry, cluster, span)
    h += struct.pack("<I", sector)[:3]
    assert len(h) == HEADER_BYTES
    return h


def small(**kw):
    geometry = dict(bytes_per_sector=512, sectors_per_cluster=1, reserved=2, fats=2,
                    total_sectors=24, fsinfo=False, label=b"SEED", serial=0x0BADF00D)
    geometry.update(kw)
    return fatimg.Volume(**geometry)


def tree():
    v = small()
    r = v.root
    r.label(stamp=STAMP)
    d = r.dir("DOCS", stamp=STAMP)
    d.file("A.TXT", data=b"a" * 700, stamp=(2107, 12, 31, 23, 58, 58))
    d.file("B", size=1152, stamp=(1980, 1, 1, 0, 0, 0))
    sub = d.dir("SUB", stamp=STAMP)
    sub.file("C.DAT", data=b"c", stamp=STAMP)
    r.file("LONGFI~1.TXT", data=b"x", long_name="Long file name.txt", stamp=STAMP)
    r.raw(b"\xE5" + fatimg.entry("OLD.TXT", size=10)[1:])
    r.raw(b"\x05" + fatimg.entry("KANJI.TXT")[1:])
    r.file("ODD.X", date=0, time=0)
    return v


def exfat_small(size_sectors=96, **kw):
    """An exFAT volume of 512-byte sectors and clusters, the FAT right after
    the boot regions and a 60-byte up-case table: a few dozen clusters."""
    geometry = dict(sector_size=512, cluster_size=512, fat_offset=24, label="SEED",
                    serial=0x0BADF00D)
    geometry.update(kw)
    geometry["size"] = size_sectors * geometry["sector_size"]
    v = exfatimg.Volume(**geometry)
    v.set_upcase(exfatimg.upcase_table(exfatimg.ASCII_UPCASE))
    return v


def exfat_tree(**kw):
    v = exfat_small(**kw)
    r = v.root
    d = r.dir("Docs", stamp=(2024, 5, 1, 9, 30, 15, 50), utc=120)
    d.file("a.txt", data=b"a" * 700, stamp=(2107, 12, 31, 23, 59, 59, 99), utc=-720)
    d.file("chained.bin", data=b"c" * 600, fat_chain=True)
    sub = d.dir("Sub")
    sub.file("c.dat", data=b"c")
    r.file("A name of more than fifteen units.txt", data=b"x",
           created=(1980, 1, 1, 0, 0, 0), utc=(60, 330, None))
    r.file("fragmented.bin", data=b"f" * 1200, chain=[40, 37, 42])
    r.file("empty")
    r.file("old.txt", data=b"gone", deleted=True)
    r.raw(b"\xE0" + bytes(31))      # a vendor entry: skipped
    return v


def exfat_seeds():
    yield "exfat_volume", exfat_tree(guid=bytes(range(16))), dict(sector=30)

    disk = fatimg.Disk()
    disk.partition(0, exfat_tree(), lba=1, type=0x07)
    yield "exfat_disk", disk

    disk = fatimg.gpt_disk({0: (fatimg.GUID_BASIC_DATA, 34, 129, "Card")}, count=4,
                           disk_lbas=160, volumes=[(34, exfat_tree())])
    disk.patch(0, bytes([1]))
    yield "exfat_gpt", disk, dict(partition=1)

    v = exfat_small(size_sectors=32, sector_size=4096, cluster_size=4096)
    v.root.dir("K").file("y.txt", data=b"y")
    yield "exfat_sector_4096", v

    v = exfat_small()
    a = v.root.file("loop.bin", data=b"l" * 1024, chain=[20, 21])
    v.set_fat(21, 20)
    yield "exfat_looping_chain", v

    v = exfat_small()
    v.root.file("a.bin", data=b"a" * 1024, chain=[20, 21])
    v.root.file("b.bin", data=b"b" * 1024, chain=[22, 21])   # shares 21
    yield "exfat_cross_linked", v

    v = exfat_small()
    v.root.file("far.bin", size=1 << 40, cluster=30)          # NoFatChain past the heap
    v.root.file("beyond.bin", size=512, cluster=0xFFFFFFF0)
    yield "exfat_past_heap", v

    v = exfat_small()
    d = v.root.dir("D")
    d.file("count.txt", data=b"x", secondary_count=255)      # set past the directory
    yield "exfat_set_count_past", v

    v = exfat_small()
    v.root.file("n" * 400, data=b"x")                         # 27 name entries
    v.root.file("short", data=b"x", name_length=255)
    yield "exfat_long_names", v

    v = exfat_small()
    v.bitmap_length = 1                                       # 8 clusters of the heap
    v.root.file("x.txt", data=b"x" * 5000)
    yield "exfat_bitmap_short", v

    v = exfat_small()
    v.upcase_length = 1 << 40
    yield "exfat_upcase_huge", v

    v = exfat_small()
    v.upcase_checksum = 0x12345678
    v.root.file("x.txt", data=b"x")
    yield "exfat_upcase_checksum", v

    v = exfat_tree()
    v.boot_checksum = 0xDEADBEEF
    v.flags = exfatimg.FLAG_DIRTY | exfatimg.FLAG_MEDIA_FAILURE
    v.set_backup(100, b"\x01")
    yield "exfat_boot_damage", v

    v = exfat_tree()
    v.set_bitmap(60, True)                                    # used, owned by nothing
    v.set_bitmap(40, False)                                   # owned, marked free
    v.set_fat(70, exfatimg.BAD)
    v.root.file("bad sum.txt", data=b"x", checksum=0x1234, name_hash=0)
    v.root.file("valid.txt", data=b"x", valid=1 << 40)
    yield "exfat_allocation_damage", v

    v = exfat_tree()
    v.entries = set()                                         # no label, bitmap or up-case
    yield "exfat_no_system_entries", v

    v = exfat_tree(fats=2)
    v.set_fat(40, 41, copy=1)
    yield "exfat_two_fats", v

    v = exfat_tree()
    v.set_boot("cluster_shift", 31)
    v.set_boot("cluster_count", 0xFFFFFFFF)
    yield "exfat_geometry", v

    yield "exfat_truncated", (exfat_tree(), 30 * 512)

    # Whole under 16 KiB with its header: the boot regions, the FAT and
    # six clusters of heap.
    v = exfat_small(size_sectors=31)
    v.root.dir("D").file("f.txt", data=b"f" * 100)
    v.root.file("gone.txt", data=b"g", deleted=True)
    yield "exfat_small", v, dict(entry=1, sector=26, flags=AS_TERMINAL)


def seeds():
    yield from exfat_seeds()
    yield "volume", tree()

    disk = fatimg.Disk()
    disk.partition(0, tree(), lba=1, type=0x0C)
    yield "disk", disk

    disk = fatimg.Disk()
    disk.partition(0, tree(), lba=1, type=0x07)
    yield "disk_ntfs_type", disk

    v = small()
    v.root.dir("LOOP", chain=[5, 6])
    v.set_fat(6, 5)                      # 5 -> 6 -> 5
    yield "looping_chain", v

    v = small()
    d = v.root.dir("SELF")
    d.raw(fatimg.entry("AGAIN", fatimg.ATTR_DIR, cluster=3))   # names itself
    d.raw(fatimg.entry("ROOT", fatimg.ATTR_DIR, cluster=2))    # names the root
    yield "dir_names_ancestor", v

    v = small()
    a = v.root.dir("A", chain=[4])
    a.file("X.TXT", data=b"x")
    v.root.dir("B", cluster=4)                                 # shares A's cluster
    yield "cross_linked", v, dict(flags=SECTOR_LIST, sector=14, span=3)

    v = small()
    v.root.dir("ZERO", chain=[7])
    v.set_fat(7, 0)                      # free entry inside the chain: cluster 0
    v.set_fat(0, 1)                      # then cluster 1
    v.set_fat(1, 0x0FFFFFFF)
    yield "through_0_and_1", v

    v = small()
    v.root.dir("D").file("F.TXT", data=b"f")
    v.set_boot("sectors_per_cluster", 0)
    yield "spc_zero", v

    v = small()
    v.set_boot("bytes_per_sector", 0)
    yield "bps_zero", v

    v = small()
    v.set_boot("fats", 255)
    v.set_boot("sectors_per_fat", 0xFFFFFFFF)
    yield "fats_255", v

    v = small()
    v.set_boot("sectors_per_fat", 1 << 22)   # 2 GiB of FAT on 12 KiB
    yield "fat_too_big", v

    disk = fatimg.Disk()
    disk.entry(0, flag=0x80, type=0x0C, lba=0xFFFFFFF0, count=100)
    yield "partition_past_end", disk

    v = small()
    d = v.root.dir("CTRL")
    d.raw(fatimg.entry(b"\x01\x1b[2J\x07\x7f\t\r" + b"\n\x08\x1a", size=5))
    yield "control_names", v, dict(flags=AS_TERMINAL)

    # The analyst's writers (-L, -D, -l, --json, --body): long names of
    # 20 full slots, a deleted one with its slots, names holding path and
    # field separators, controls and lone surrogates.
    v = small(total_sectors=40)
    r = v.root
    r.file("FULL~1.TXT", size=1, long_name="\u20ac" * 260)
    d = r.dir("DIR~1", long_name="a/b|c\r\nd\\e")
    d.file("LONE~1.TXT", size=2, long_name="x".encode("utf-16-le") + b"\x00\xd8" +
           "\ufffd".encode("utf-16-le"))
    d.file("RLO~1.EXE", size=3, long_name="invoice\u202etxt.exe")
    for slot in fatimg.long_name_entries("deleted long name", fatimg.short_name("DELETE~1TXT")):
        d.raw(b"\xE5" + slot[1:])
    d.raw(b"\xE5" + fatimg.entry("DELETE~1.TXT", size=4)[1:])
    d.raw(fatimg.entry(b" A\x01     B\x01 ", size=5))
    yield "analyst_names", v, dict(flags=AS_TERMINAL, entry=3)

    # Entry lines at their widest: every number at its most digits, every
    # stamp invalid.
    v = small()
    wide = struct.pack("<11sBBBHHHHHHHI", b"\x01".ljust(11), 0xE6, 0, 0xFF, 0xFFFF, 0xFFFF,
                       0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF)
    for slot in fatimg.long_name_entries("\x01", wide[:11]):
        v.root.raw(slot)
    v.root.raw(wide)
    v.root.raw(b"W" + wide[1:11] + bytes([0x16]) + wide[12:])  # the same as a directory
    yield "widest_entries", v, dict(flags=CODEPAGE_850, entry=0)

    v = small()
    d = v.root.dir("MULTI", chain=[9, 4, 12])  # out of order, three clusters
    for i in range(40):
        d.file("F%02d.TXT" % i, size=i * 1000, cluster=0)
    yield "multi_cluster", v, dict(entry=20, cluster=4, span=8)

    v = small(bytes_per_sector=1024, total_sectors=12)
    v.root.dir("K").file("Y.TXT", data=b"y")
    yield "sector_1024", v

    v = tree()
    yield "truncated", (v, 12 * 512 + 100)

    # Whole disks whose first byte (boot code) numbers the partition that
    # the fuzz target's third pass asks for.
    disk = fatimg.Disk(boot_code=bytes([4]))
    disk.entry(1, type=0x05, lba=2, count=30)
    disk.put(2 * 512, fatimg.ebr([(0x0C, 1, 24), (0x05, 26, 2)]))
    disk.put(3 * 512, tree())
    disk.put(28 * 512, fatimg.ebr([(0x80, 0x0B, 1, 1)]))
    yield "logical", disk, dict(partition=4)

    disk = fatimg.Disk(boot_code=bytes([5]))
    disk.entry(0, type=0x0F, lba=1, count=8)
    disk.put(512, fatimg.ebr([(0x0C, 1, 1), (0x05, 2, 2)]))
    disk.put(3 * 512, fatimg.ebr([(0x0C, 1, 1), (0x05, 0, 2)]))   # back to the first
    yield "logical_loop", disk, dict(partition=5)

    gpt = {0: (fatimg.GUID_ESP, 40, 47, "EFI system"), 2: (fatimg.GUID_BASIC_DATA, 3, 26, "Data")}
    disk = fatimg.gpt_disk(gpt, count=4, disk_lbas=64, volumes=[(3, tree())])
    disk.patch(0, bytes([2]))
    yield "gpt", disk, dict(partition=2, flags=AS_TERMINAL | CODEPAGE_850)

    disk = fatimg.gpt_disk(gpt, count=4, disk_lbas=64, array_crc=0x12345678)
    yield "gpt_bad_array_crc", disk

    disk = fatimg.gpt_disk({1: (fatimg.GUID_BASIC_DATA, 3, 5, "4K")}, lba_bytes=4096, count=4,
                           disk_lbas=64)
    disk.patch(0, bytes([1]))
    yield "gpt_4096", disk, dict(partition=1)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, what, *fields in seeds():
        path = os.path.join(out, name + ".img")
        if isinstance(what, tuple):
            what[0].save(path, truncate=what[1])
        else:
            what.save(path)
        with open(path, "rb") as f:
            image = f.read()
        with open(path, "wb") as f:
            f.write(header(**(fields[0] if fields else {})) + image)
        print("%-24s %6d bytes" % (name, os.path.getsize(path)))


if __name__ == "__main__":
    main()
