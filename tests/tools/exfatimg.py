#!/usr/bin/env python3
"""Writes exFAT volume images for tests (standard library only), and makes
real ones with mkfs.exfat filled through exfat-fuse.

Images are written sparse (seek + write, then truncate), so a card of
256 GiB costs only the bytes that hold data.

Volume
    v = Volume(size=64 << 20, cluster_size=4096, label="CARD",
               serial=0x1234ABCD)
    Geometry: size (bytes), sector_size (512 .. 4096), cluster_size
    (bytes), fats (1, or 2 for TexFAT), fat_offset (sectors), hidden (the
    partition offset in sectors), flags (volume flags: 0x02 dirty,
    0x04 media failure), percent (None: computed), guid (16 bytes: a
    volume GUID entry). label="" writes an empty label entry.

    Tree:
        d = v.root.dir("Photos", stamp=(2019, 7, 4, 18, 5, 0))
        d.file("a.txt", data=b"hi")               # contiguous (NoFatChain)
        d.file("big.bin", size=3 << 20)          # clusters allocated, not written
        d.file("frag.bin", data=..., chain=[40, 38, 45])  # FAT-chained, those clusters
        d.file("chained.bin", size=9000, fat_chain=True)   # contiguous, FAT-chained too
        d.file("old.txt", data=b"x", deleted=True)         # in-use bits cleared
        d.file("far.bin", size=1 << 40, cluster=70)        # bare pointer, nothing allocated
        d.raw(b"...")                             # 32-byte entries as given
        entry_set("name", ATTR_DIR, first=9, size=4096)    # a set's bytes, for
                                                 # raw() or write_cluster()
        dir(..., clusters=3) spans at least 3 clusters; dirs take chain=,
        fat_chain= and deleted= as files do.
    Names: str (non-BMP characters take two units), or UTF-16LE bytes as
    stored. Names are always long; a set holds ceil(units / 15) name
    entries, and a name of more than 255 units (hostile) keeps them all
    while its length field says 255.
    Up-case table: by default the one-unit upper-case mappings of Python's
    Unicode data, compressed (not Microsoft's recommended table);
    v.set_upcase(upcase_table(ASCII_UPCASE)) gives a
    60-byte one. Name hashes follow the volume's table.
    Stamps: stamp=(y, m, d, h, mi, s[, hundredths]) for all three, or
    created=, modified=, accessed= each; seconds may be odd and the
    hundredths are kept where exFAT keeps them (created, modified). utc=
    minutes east of UTC (a multiple of 15) for all three, or a 3-tuple,
    None for "no offset recorded". Default: 2020-01-01 12:00:00 UTC.
    Attributes: attr= (0x20 files, 0x10 dirs); valid= valid data length
    (default: the size).

    Damage, applied on top of the layout when the image is written:
        file(..., checksum=0x1234)               # set checksum as given
        file(..., name_length=255, name_hash=0, secondary_count=40,
             flags=0x03)                         # stream/file fields as given
        v.set_boot("volume_flags", 0x02)         # named field (BOOT_FIELDS), or
        v.set_boot(1 * 512 + 508, b"\\0" * 4)     # any offset of sectors 0-10;
                                                 # the checksum follows the patches
        v.boot_checksum = 0xDEADBEEF             # sector 11 as given
        v.set_backup(100, b"\\x01")               # the backup region alone
        v.set_fat(5, 0xFFFFFFF7, copy=None)      # FAT entry (every copy, or one)
        v.set_bitmap(9, True)                    # a bitmap mark, either way
        v.bitmap_length = 10                     # the bitmap entry's DataLength
        v.upcase_length = 1 << 40; v.upcase_checksum = 0
        v.entries = {"label", "bitmap", "upcase"}   # which system entries exist
        v.write_cluster(9, b"...")               # raw bytes into a cluster
        v.save(path, truncate=20000)             # cut the image short

    v.cluster_offset(n), v.first_cluster(item) and v.clusters(item) tell
    where things went (after save or layout()).
    read_tree(image, offset=0) reads the sets of a sound volume back as
    stored (any writer's), with their stamps, flags and sizes.
    A Volume has total_sectors, bps, hidden and write(f, base), so
    fatimg.Disk and fatimg.gpt_disk place it in a disk image.

Real volumes
    fuse_volume(path, size, fill, cluster_size=None, label=None)
        mkfs.exfat on a sparse file, then fill(mount_point) through
        exfat-fuse on a loop device (root); the loop is detached and the
        mount undone whatever happens. Raises FuseUnavailable with the
        reason when that can't run here.
    real_or_crafted(path, size, fill, crafted, ...)
        fuse_volume, or when FUSE can't run, crafted().save(path) with a
        clear line on standard error; returns "fuse" or "crafted".

CLI
    python3 exfatimg.py demo OUT     the demo volume
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fatimg import SparseImage  # noqa: E402

__all__ = ["Volume", "Directory", "entry_set", "read_tree", "decode_stamp", "stamp_fields", "name_hash", "set_checksum", "boot_checksum",
           "upcase_table", "table_checksum", "fuse_volume", "real_or_crafted", "FuseUnavailable",
           "demo_volume"]

ATTR_READ_ONLY, ATTR_HIDDEN, ATTR_SYSTEM, ATTR_DIR, ATTR_ARCHIVE = 0x01, 0x02, 0x04, 0x10, 0x20
EOC, BAD = 0xFFFFFFFF, 0xFFFFFFF7
FLAG_ALLOC, FLAG_NO_FAT_CHAIN = 0x01, 0x02
FLAG_DIRTY, FLAG_MEDIA_FAILURE = 0x02, 0x04
NAME_UNITS = 15  # UTF-16 units per file-name entry

# Main boot sector fields by name: (offset, width).
BOOT_FIELDS = {
    "jump": (0, 3), "name": (3, 8), "must_be_zero": (11, 53), "partition_offset": (64, 8),
    "volume_length": (72, 8), "fat_offset": (80, 4), "fat_length": (84, 4),
    "heap_offset": (88, 4), "cluster_count": (92, 4), "root_cluster": (96, 4),
    "serial": (100, 4), "revision": (104, 2), "volume_flags": (106, 2),
    "sector_shift": (108, 1), "cluster_shift": (109, 1), "fats": (110, 1),
    "drive": (111, 1), "percent": (112, 1), "signature": (510, 2),
}


def _rotate32(c, b):
    return (((c >> 1) | ((c & 1) << 31)) + b) & 0xFFFFFFFF


def boot_checksum(region):
    """The checksum of sectors 0-10 (`region`): bytes 106, 107 (volume
    flags) and 112 (percent in use) are left out."""
    c = 0
    for i, b in enumerate(region):
        if i not in (106, 107, 112):
            c = _rotate32(c, b)
    return c


def table_checksum(data):
    """The up-case table's checksum: every byte."""
    c = 0
    for b in data:
        c = _rotate32(c, b)
    return c


def set_checksum(entries):
    """The 16-bit checksum of an entry set (bytes 2 and 3 of its first
    entry, the checksum itself, left out)."""
    c = 0
    for i, b in enumerate(entries):
        if i not in (2, 3):
            c = (((c >> 1) | ((c & 1) << 15)) + b) & 0xFFFF
    return c


_UPCASE = None


def upcase_map():
    """{unit: upper unit} for every BMP unit that changes: the one-unit
    upper-case mappings of this Python's Unicode data."""
    global _UPCASE
    if _UPCASE is None:
        _UPCASE = {}
        for c in range(0x10000):
            if 0xD800 <= c <= 0xDFFF:
                continue
            u = chr(c).upper()
            if len(u) == 1 and ord(u) < 0x10000 and ord(u) != c:
                _UPCASE[c] = ord(u)
    return _UPCASE


def upcase_table(m=None):
    """The compressed up-case table of the mapping `m` ({unit: upper},
    default upcase_map()): identity runs as 0xFFFF and a count, the other
    units one by one, all 65,536 covered."""
    m = upcase_map() if m is None else m
    units, c = [], 0
    while c < 0x10000:
        if c in m:
            units.append(m[c])
            c += 1
            continue
        run = c
        while run < 0x10000 and run not in m and run - c < 0xFFFF:
            run += 1
        if run - c >= 2 or c == 0xFFFF:
            units += [0xFFFF, run - c]
        else:
            units.append(c)
            run = c + 1
        c = run
    return struct.pack("<%dH" % len(units), *units)


ASCII_UPCASE = {c: c - 0x20 for c in range(0x61, 0x7B)}  # a-z alone: a 60-byte table


def table_map(data):
    """{unit: upper} of a compressed or plain up-case table's bytes."""
    units = struct.unpack("<%dH" % (len(data) // 2), data[:len(data) // 2 * 2])
    m, c, i = {}, 0, 0
    while i < len(units) and c < 0x10000:
        if units[i] == 0xFFFF and i + 1 < len(units):
            c += units[i + 1]
            i += 2
            continue
        if units[i] != c:
            m[c] = units[i]
        c += 1
        i += 1
    return m


def name_units(name):
    """A name's UTF-16 units: str (surrogate pairs for non-BMP) or bytes as stored."""
    raw = name if isinstance(name, bytes) else name.encode("utf-16-le", "surrogatepass")
    return list(struct.unpack("<%dH" % (len(raw) // 2), raw[:len(raw) // 2 * 2]))


def name_hash(units, m=None):
    """The stream entry's name hash over the units up-cased by `m`
    ({unit: upper}, default upcase_map())."""
    m, h = (upcase_map() if m is None else m), 0
    for u in units:
        u = m.get(u, u)
        for b in (u & 0xFF, u >> 8):
            h = (((h >> 1) | ((h & 1) << 15)) + b) & 0xFFFF
    return h


DEFAULT_STAMP = (2020, 1, 1, 12, 0, 0)


def stamp_fields(stamp):
    """(32-bit timestamp, 10 ms increment) of (y, m, d, h, mi, s[, hundredths])."""
    y, mo, d, h, mi, s = stamp[:6]
    cs = stamp[6] if len(stamp) > 6 else 0
    ts = ((y - 1980) & 0x7F) << 25 | (mo & 0xF) << 21 | (d & 0x1F) << 16 | \
         (h & 0x1F) << 11 | (mi & 0x3F) << 5 | (s // 2) & 0x1F
    return ts, (s % 2) * 100 + cs


def utc_byte(minutes):
    """The UTC offset byte: bit 7 says valid, bits 0-6 signed 15-minute steps."""
    if minutes is None:
        return 0
    return 0x80 | ((minutes // 15) & 0x7F)


def entry_set(name, attr=ATTR_ARCHIVE, first=0, size=0, valid=None, flags=None, created=None,
              modified=None, accessed=None, utc=(0, 0, 0), deleted=False, upcase=None,
              **damage):
    """The bytes of one file entry set: file, stream extension and name
    entries. `flags` default: NoFatChain when there is a first cluster;
    stamps default to DEFAULT_STAMP; `upcase` ({unit: upper}) hashes the
    name; `damage` as for Directory.file (checksum, name_length, name_hash,
    secondary_count, flags)."""
    units = name_units(name)
    pieces = [units[i:i + NAME_UNITS] for i in range(0, len(units), NAME_UNITS)]
    valid = size if valid is None else valid
    if flags is None:
        flags = FLAG_ALLOC | (FLAG_NO_FAT_CHAIN if first else 0)
    flags = damage.get("flags", flags)
    if isinstance(utc, int) or utc is None:
        utc = (utc, utc, utc)
    c_ts, c_10 = stamp_fields(created or DEFAULT_STAMP)
    m_ts, m_10 = stamp_fields(modified or DEFAULT_STAMP)
    a_ts, _ = stamp_fields(accessed or DEFAULT_STAMP)
    primary = struct.pack("<BBHHHIIIBBBBB7x", 0x85,
                          damage.get("secondary_count", 1 + len(pieces)) & 0xFF, 0,
                          attr & 0xFFFF, 0, c_ts, m_ts, a_ts, c_10, m_10,
                          *(utc_byte(u) for u in utc))
    stream = struct.pack("<BBBBHHQIIQ", 0xC0, flags & 0xFF, 0,
                         damage.get("name_length", min(len(units), 255)) & 0xFF,
                         damage.get("name_hash", name_hash(units, upcase)) & 0xFFFF, 0, valid, 0,
                         first & 0xFFFFFFFF, size)
    names = [struct.pack("<BB", 0xC1, 0) + struct.pack("<%dH" % len(p), *p).ljust(30, b"\0")
             for p in pieces]
    data = bytearray(primary + stream + b"".join(names))
    struct.pack_into("<H", data, 2, damage.get("checksum", set_checksum(data)))
    if deleted:
        for i in range(0, len(data), 32):
            data[i] &= 0x7F
    return bytes(data)


class _Item:
    def __init__(self, volume, name, attr, data, size, cluster, chain, fat_chain, deleted,
                 valid, kw):
        self.volume, self.name, self.attr, self.data = volume, name, attr, data
        self.size = len(data or b"") if size is None else size
        self.cluster, self.chain, self.fat_chain, self.deleted = cluster, chain, fat_chain, deleted
        self.valid = valid
        stamp = kw.pop("stamp", DEFAULT_STAMP)
        self.created = kw.pop("created", stamp)
        self.modified = kw.pop("modified", stamp)
        self.accessed = kw.pop("accessed", stamp)
        utc = kw.pop("utc", 0)
        self.utc = tuple(utc) if isinstance(utc, (tuple, list)) else (utc, utc, utc)
        self.damage = {k: kw.pop(k) for k in ("checksum", "name_length", "name_hash",
                                              "secondary_count", "flags") if k in kw}
        if kw:
            raise TypeError("unknown arguments: %s" % ", ".join(sorted(kw)))

    @property
    def is_dir(self):
        return isinstance(self, Directory)

    def entry_count(self):
        return 2 + math.ceil(len(name_units(self.name)) / NAME_UNITS)


class _File(_Item):
    pass


class Directory(_Item):
    """A directory of a Volume; make it with Volume.root or Directory.dir."""

    def __init__(self, volume, name=None, attr=ATTR_DIR, clusters=1, chain=None, cluster=None,
                 fat_chain=False, deleted=False, kw=None):
        super().__init__(volume, name, attr, None, 0, cluster, chain, fat_chain, deleted, None,
                         dict(kw or {}))
        self.min_clusters = clusters
        self.items = []  # _File, Directory or raw 32-byte entries, in entry order

    def dir(self, name, attr=ATTR_DIR, clusters=1, chain=None, cluster=None, fat_chain=False,
            deleted=False, **kw):
        """A subdirectory's entry set and its contents."""
        d = Directory(self.volume, name, attr, clusters, chain, cluster, fat_chain, deleted, kw)
        self.items.append(d)
        return d

    def file(self, name, data=None, size=None, attr=ATTR_ARCHIVE, cluster=None, chain=None,
             fat_chain=False, deleted=False, valid=None, **kw):
        """A file's entry set; its clusters are allocated unless `cluster` is given."""
        f = _File(self.volume, name, attr, data, size, cluster, chain, fat_chain, deleted, valid,
                  kw)
        self.items.append(f)
        return f

    def raw(self, data):
        """32-byte entries exactly as given (one, or a whole set)."""
        assert len(data) % 32 == 0, "directory entries are 32 bytes each"
        self.items.append(bytes(data))

    def content_entries(self):
        n = 0
        for it in self.items:
            n += len(it) // 32 if isinstance(it, bytes) else it.entry_count()
        return n


class Volume(SparseImage):
    """An exFAT volume; see the module text for the API."""

    def __init__(self, size=64 << 20, sector_size=512, cluster_size=4096, fats=1, fat_offset=None,
                 label="", serial=0x1234ABCD, hidden=0, flags=0, percent=None, guid=None):
        assert sector_size & (sector_size - 1) == 0 and 512 <= sector_size <= 4096
        assert cluster_size % sector_size == 0 and cluster_size & (cluster_size - 1) == 0
        self.bps, self.bpc, self.fats = sector_size, cluster_size, fats
        self.spc = cluster_size // sector_size
        self.total_sectors = size // sector_size
        self.label, self.serial, self.hidden, self.flags = label, serial, hidden, flags
        self.percent, self.guid = percent, guid
        # The boot regions take sectors 0-23; the FAT starts after them.
        self.fat_offset = 32 if fat_offset is None else fat_offset
        self._geometry()
        self.upcase = upcase_table()  # set_upcase() for another table
        self._upcase_map = upcase_map()
        self.bitmap_length = None  # None: one bit per cluster of the heap
        self.upcase_length = None
        self.upcase_checksum = None
        self.boot_checksum = None
        self.entries = {"label", "bitmap", "upcase"}
        self.root = Directory(self, None)
        self._boot_patches, self._backup_patches = [], []
        self._fat_patches, self._bitmap_patches, self._cluster_data = [], {}, {}
        self._placed = {}
        self._root_first = None

    # -- geometry ---------------------------------------------------------
    def _geometry(self):
        """FAT length and heap from the volume length: the heap starts on a
        cluster boundary, and the FAT has an entry for every cluster."""
        fat_length = 1
        while True:
            heap = self.fat_offset + self.fats * fat_length
            heap = -(-heap // self.spc) * self.spc
            count = max(0, (self.total_sectors - heap) // self.spc)
            need = max(1, math.ceil((count + 2) * 4 / self.bps))
            if need <= fat_length:
                break
            fat_length = need
        self.fat_length, self.heap_offset, self.cluster_count = fat_length, heap, count

    def cluster_offset(self, n):
        """Byte offset of cluster n from the volume's first byte."""
        return (self.heap_offset + (n - 2) * self.spc) * self.bps

    def first_cluster(self, item):
        return self._placed[id(item)][0]

    def clusters(self, item):
        """The clusters an item was given (in chain order)."""
        return list(self._placed[id(item)][1])

    def paths(self):
        """[(path, is_dir, deleted)] of the tree in entry order, each
        directory followed by its contents (as `fls -r -p` lists them);
        `deleted` is the entry's own in-use bit, so a live set inside a
        deleted directory counts as live. Names stand as str (bytes names
        decoded with replacement)."""
        out = []

        def walk(d, prefix):
            for it in d.items:
                if isinstance(it, bytes):
                    continue
                name = it.name if isinstance(it.name, str) else \
                    it.name.decode("utf-16-le", "replace")
                out.append((prefix + name, it.is_dir, it.deleted))
                if it.is_dir and it.cluster is None:
                    walk(it, prefix + name + "/")
        walk(self.root, "")
        return out

    # -- damage -----------------------------------------------------------
    def set_boot(self, field, value):
        """Overrides a main boot sector field (name of BOOT_FIELDS) or bytes
        at an offset of sectors 0-10; the checksum is computed after."""
        if isinstance(field, str):
            off, width = BOOT_FIELDS[field]
        else:
            off, width = field, len(value)
        if isinstance(value, int):
            value = value.to_bytes(width, "little")
        self._boot_patches.append((off, bytes(value)))

    def set_backup(self, offset, data):
        """Bytes at an offset of the backup region (sectors 12-23) alone."""
        self._backup_patches.append((offset, bytes(data)))

    def set_upcase(self, data):
        """Another up-case table (its bytes, e.g. upcase_table(ASCII_UPCASE));
        names are hashed by it."""
        self.upcase = bytes(data)
        self._upcase_map = table_map(self.upcase)

    def set_fat(self, n, value, copy=None):
        """Overrides FAT entry n in every copy, or in copy `copy` alone."""
        self._fat_patches.append((n, value & 0xFFFFFFFF, copy))

    def set_bitmap(self, n, used):
        """Marks cluster n used or free in the allocation bitmap."""
        self._bitmap_patches[n] = bool(used)

    def write_cluster(self, n, data):
        """Raw bytes at the start of cluster n (after the tree's own)."""
        self._cluster_data[n] = bytes(data)

    # -- layout -----------------------------------------------------------
    def layout(self):
        """Allocates clusters and encodes every structure; returns
        (FAT {n: value}, used clusters, [(offset, bytes)])."""
        bpc = self.bpc
        fat = {0: 0xFFFFFFF8, 1: EOC}
        taken, used = set(), set()
        pieces = []
        self._placed = {}

        def reserve(d):  # explicit chains are taken before anything is allocated
            for it in d.items:
                if not isinstance(it, bytes):
                    if it.chain:
                        taken.update(it.chain)
                    if it.is_dir:
                        reserve(it)
        reserve(self.root)
        nxt = [2]

        def alloc(count):
            """`count` contiguous free clusters."""
            if count == 0:
                return []
            start = nxt[0]
            while any(c in taken for c in range(start, start + count)):
                start += 1
            out = list(range(start, start + count))
            if out[-1] > self.cluster_count + 1:
                raise ValueError("volume full: cluster %d past the last" % out[-1])
            taken.update(out)
            nxt[0] = start + count
            return out

        def link(chain):
            for a, b in zip(chain, chain[1:]):
                fat[a] = b
            if chain:
                fat[chain[-1]] = EOC

        def place(chain, data):
            for i, c in enumerate(chain):
                part = data[i * bpc:(i + 1) * bpc]
                if part.strip(b"\0"):
                    pieces.append((self.cluster_offset(c), part))

        # Bitmap, up-case table and root directory, in that order from cluster 2.
        bitmap_bytes = (self.cluster_count + 7) // 8
        bitmap_chain = alloc(max(1, math.ceil(bitmap_bytes / bpc)))
        upcase_chain = alloc(math.ceil(len(self.upcase) / bpc))
        root_entries = len(self.entries & {"label", "bitmap", "upcase"}) + (1 if self.guid else 0)
        root_entries += self.root.content_entries()
        root_chain = alloc(max(self.root.min_clusters, math.ceil(root_entries * 32 / bpc), 1))
        for chain in (bitmap_chain, upcase_chain, root_chain):
            link(chain)
            used.update(chain)
        place(upcase_chain, self.upcase)
        self._placed[id(self.root)] = (root_chain[0], root_chain)
        self._root_first = root_chain[0]

        def item_chain(it):
            if it.chain:
                return list(it.chain)
            if it.cluster is not None:
                return None  # a bare pointer: nothing allocated or written
            if it.is_dir:
                n = max(it.min_clusters, math.ceil(it.content_entries() * 32 / bpc), 1)
            else:
                n = math.ceil(it.size / bpc)
            return alloc(n)

        def item_set(it, chain):
            size = len(chain) * bpc if it.is_dir and chain else it.size
            first = chain[0] if chain else (it.cluster or 0)
            no_fat = not (it.chain or it.fat_chain)
            flags = FLAG_ALLOC | (FLAG_NO_FAT_CHAIN if no_fat and first else 0)
            return entry_set(it.name, it.attr, first, size, it.valid, flags, it.created,
                             it.modified, it.accessed, it.utc, it.deleted, self._upcase_map,
                             **it.damage)

        def build_dir(d, chain, system):
            entries = list(system)
            subdirs = []
            for it in d.items:
                if isinstance(it, bytes):
                    entries.append(it)
                    continue
                c = item_chain(it)
                self._placed[id(it)] = ((c[0] if c else (it.cluster or 0)), c or [])
                if c:
                    if it.chain or it.fat_chain:
                        link(c)
                    if not it.deleted:
                        used.update(c)
                entries.append(item_set(it, c or []))
                if it.is_dir and c is not None:
                    subdirs.append((it, c))
                elif not it.is_dir and it.data and c:
                    place(c, it.data)
            data = b"".join(entries)
            if len(data) > len(chain) * bpc:
                raise ValueError("directory %r holds more entries than its clusters" % d.name)
            place(chain, data)
            for it, c in subdirs:
                build_dir(it, c, [])

        system = []
        if "label" in self.entries:
            units = name_units(self.label or "")[:11]
            system.append(struct.pack("<BB", 0x83, len(units)) +
                          struct.pack("<%dH" % len(units), *units).ljust(30, b"\0"))
        if "bitmap" in self.entries:
            length = bitmap_bytes if self.bitmap_length is None else self.bitmap_length
            system.append(struct.pack("<BB18xIQ", 0x81, 0, bitmap_chain[0], length))
        if "upcase" in self.entries:
            csum = table_checksum(self.upcase) if self.upcase_checksum is None else self.upcase_checksum
            length = len(self.upcase) if self.upcase_length is None else self.upcase_length
            system.append(struct.pack("<B3xI12xIQ", 0x82, csum, upcase_chain[0], length))
        if self.guid:
            g = bytearray(struct.pack("<BBHH16s10x", 0xA0, 0, 0, 0, bytes(self.guid)))
            struct.pack_into("<H", g, 2, set_checksum(g))
            system.append(bytes(g))
        build_dir(self.root, root_chain, system)

        for n, used_ in self._bitmap_patches.items():
            (used.add if used_ else used.discard)(n)
        bitmap = bytearray(bitmap_bytes)
        for n in used:
            if 2 <= n < self.cluster_count + 2:
                bitmap[(n - 2) >> 3] |= 1 << ((n - 2) & 7)
        place(bitmap_chain, bytes(bitmap))
        for n, data in self._cluster_data.items():
            pieces.append((self.cluster_offset(n), data))
        return fat, used, pieces

    def boot_region(self, used_count=None):
        """The 12 sectors of the main boot region, patches applied and the
        checksum sector computed unless overridden."""
        bps = self.bps
        r = bytearray(12 * bps)
        r[0:3] = b"\xEB\x76\x90"
        r[3:11] = b"EXFAT   "
        percent = self.percent
        if percent is None:
            percent = 0 if not self.cluster_count or used_count is None else \
                used_count * 100 // self.cluster_count
        struct.pack_into("<QQIIIIIIHHBBBBB", r, 64, self.hidden, self.total_sectors,
                         self.fat_offset, self.fat_length, self.heap_offset, self.cluster_count,
                         self.root_cluster, self.serial & 0xFFFFFFFF, 0x0100, self.flags & 0xFFFF,
                         bps.bit_length() - 1, self.spc.bit_length() - 1, self.fats, 0x80,
                         percent & 0xFF)
        r[510:512] = b"\x55\xAA"
        for s in range(1, 9):
            struct.pack_into("<I", r, s * bps + bps - 4, 0xAA550000)
        for off, data in self._boot_patches:
            r[off:off + len(data)] = data
        csum = boot_checksum(r[:11 * bps]) if self.boot_checksum is None else self.boot_checksum
        r[11 * bps:] = struct.pack("<I", csum) * (bps // 4)
        return bytes(r)

    @property
    def root_cluster(self):
        """The root directory's first cluster (known once laid out)."""
        if self._root_first is None:
            self.layout()
        return self._root_first

    def pieces(self):
        """[(volume offset, bytes)] holding every non-zero byte of the volume."""
        fat, used, pieces = self.layout()
        main = self.boot_region(len([n for n in used if 2 <= n < self.cluster_count + 2]))
        backup = bytearray(main)
        for off, data in self._backup_patches:
            backup[off:off + len(data)] = data
        out = [(0, main), (12 * self.bps, bytes(backup))]
        # The FAT in 4 KiB pages, so an entry set far out costs one page.
        limit = self.fat_length * self.bps
        copies = [dict(fat) for _ in range(self.fats)]
        for n, value, copy in self._fat_patches:
            for i, f in enumerate(copies):
                if copy is None or copy == i:
                    f[n] = value
        for i, f in enumerate(copies):
            pages = {}
            for n, v in f.items():
                if 4 * n + 4 <= limit:
                    page = pages.setdefault(4 * n // 4096, bytearray(4096))
                    struct.pack_into("<I", page, 4 * n % 4096, v)
            start = (self.fat_offset + i * self.fat_length) * self.bps
            for p, page in pages.items():
                out.append((start + p * 4096, bytes(page[:limit - p * 4096])))
        return out + pieces


# -- reading back --------------------------------------------------------------
def decode_stamp(ts, ms10=0):
    """(y, m, d, h, mi, s, hundredths) of a timestamp and its 10 ms field."""
    s = (ts & 0x1F) * 2 + ms10 // 100
    return ((ts >> 25) + 1980, ts >> 21 & 0xF, ts >> 16 & 0x1F, ts >> 11 & 0x1F, ts >> 5 & 0x3F,
            s, ms10 % 100)


def read_tree(path, offset=0):
    """The file sets of a sound volume as stored, in entry order, each
    directory followed by its contents, deleted directories entered:
    [(path, fields)] with fields attr, deleted, flags, first, size, valid,
    created, modified, accessed (decode_stamp tuples; accessed has no
    hundredths) and utc (3 raw offset bytes). For reading back what a
    builder or a peer wrote: no guard against damage beyond a cluster
    entered once."""
    out = []
    with open(path, "rb") as f:
        f.seek(offset)
        boot = f.read(512)
        bps, bpc = 1 << boot[108], 1 << (boot[108] + boot[109])
        fat_offset, _, heap, count, root = struct.unpack_from("<IIIII", boot, 80)
        seen = set()

        def cluster(n):
            f.seek(offset + heap * bps + (n - 2) * bpc)
            return f.read(bpc)

        def chain(first, no_fat, size):
            if no_fat:
                return list(range(first, first + max(1, math.ceil(size / bpc))))
            out_, n = [], first
            while 2 <= n < count + 2 and n not in out_:
                out_.append(n)
                f.seek(offset + fat_offset * bps + 4 * n)
                n = struct.unpack("<I", f.read(4))[0]
            return out_

        def walk(clusters, prefix):
            clusters = [c for c in clusters if c not in seen]
            seen.update(clusters)
            data = b"".join(cluster(c) for c in clusters)
            i = 0
            while i + 32 <= len(data) and data[i]:
                if data[i] & 0x7F != 0x05:
                    i += 32
                    continue
                sc = data[i + 1]
                entries = data[i:i + 32 * (sc + 1)]
                attr, = struct.unpack_from("<H", entries, 4)
                c_ts, m_ts, a_ts = struct.unpack_from("<III", entries, 8)
                flags, length = entries[33], entries[35]
                valid, = struct.unpack_from("<Q", entries, 40)
                first, size = struct.unpack_from("<IQ", entries, 52)
                raw = b"".join(entries[32 * k + 2:32 * k + 32] for k in range(2, sc + 1))
                name = raw[:2 * length].decode("utf-16-le", "surrogatepass")
                fields = dict(attr=attr, deleted=not data[i] & 0x80, flags=flags, first=first,
                              size=size, valid=valid, created=decode_stamp(c_ts, entries[20]),
                              modified=decode_stamp(m_ts, entries[21]),
                              accessed=decode_stamp(a_ts)[:6], utc=tuple(entries[22:25]))
                out.append((prefix + name, fields))
                if attr & ATTR_DIR and first:
                    walk(chain(first, flags & FLAG_NO_FAT_CHAIN, size), prefix + name + "/")
                i += 32 * (sc + 1)
        walk(chain(root, False, 0), "")
    return out


# -- real volumes ------------------------------------------------------------
class FuseUnavailable(Exception):
    """exfat-fuse can't fill a volume here; the text says why."""


def _sbin(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/local/sbin")


def _quiet(cmd, env=None):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if p.returncode:
        raise subprocess.CalledProcessError(p.returncode, cmd, p.stdout, p.stderr)
    return p.stdout.decode().strip()


def fuse_volume(path, size, fill, cluster_size=None, label=None, mkfs_args=()):
    """Formats a sparse file of `size` bytes with mkfs.exfat and calls
    fill(mount_point) with it mounted through exfat-fuse (in UTC) on a loop
    device. Raises FuseUnavailable when something needed is missing."""
    tools = {n: _sbin(n) for n in ("mkfs.exfat", "mount.exfat-fuse", "losetup")}
    missing = [n for n, p in tools.items() if not p]
    if missing:
        raise FuseUnavailable("not installed: " + ", ".join(missing))
    if os.geteuid() != 0:
        raise FuseUnavailable("loop devices need root")
    if not os.path.exists("/dev/fuse"):
        raise FuseUnavailable("/dev/fuse is missing")
    with open(path, "wb") as f:
        f.truncate(size)
    cmd = [tools["mkfs.exfat"]]
    if cluster_size:
        cmd += ["-c", str(cluster_size)]
    if label:
        cmd += ["-L", label]
    _quiet(cmd + list(mkfs_args) + [path])
    env = dict(os.environ, TZ="UTC")
    mnt = tempfile.mkdtemp(prefix="exfat-mnt-")
    dev = None
    mounted = False
    try:
        try:
            dev = _quiet([tools["losetup"], "-f", "--show", path])
        except subprocess.CalledProcessError as e:
            raise FuseUnavailable("losetup: " + e.stderr.decode(errors="replace").strip())
        try:
            _quiet([tools["mount.exfat-fuse"], dev, mnt], env)
        except subprocess.CalledProcessError as e:
            raise FuseUnavailable("mount.exfat-fuse: " + e.stderr.decode(errors="replace").strip())
        mounted = True
        fill(mnt)
    finally:
        if mounted:
            # fuseblk: umount returns once the daemon has written everything.
            subprocess.run(["umount", mnt], check=False)
        if dev:
            subprocess.run([tools["losetup"], "-d", dev], check=False)
        try:
            os.rmdir(mnt)
        except OSError:
            pass
    return path


def real_or_crafted(path, size, fill, crafted, **kw):
    """fuse_volume(path, size, fill, **kw), or when FUSE can't run here
    crafted().save(path), saying so; returns "fuse" or "crafted"."""
    try:
        fuse_volume(path, size, fill, **kw)
        return "fuse"
    except FuseUnavailable as e:
        sys.stderr.write("exfat-fuse can't run here (%s): %s is built by exfatimg instead\n"
                         % (e, os.path.basename(path)))
        crafted().save(path)
        return "crafted"


def demo_volume():
    """A small card: a label, directories, contiguous and fragmented files,
    long and non-ASCII names, fine stamps with UTC offsets, a deleted set."""
    v = Volume(size=32 << 20, cluster_size=4096, label="CARD", serial=0x5AFE2026)
    r = v.root
    dcim = r.dir("DCIM", stamp=(2024, 5, 1, 9, 30, 15, 50), utc=120)
    cam = dcim.dir("100CANON", stamp=(2024, 5, 1, 9, 31, 0))
    for i in range(1, 4):
        cam.file("IMG_%04d.JPG" % i, size=300000 * i, stamp=(2024, 5, 1, 10, i, 2 * i + 1, 10 * i),
                 utc=-300)
    r.file("A file name longer than fifteen units.txt", data=b"long name\n",
           created=(2021, 2, 28, 13, 45, 11, 99), modified=(2022, 3, 1, 0, 0, 1),
           accessed=(2023, 4, 2, 0, 0, 0), utc=(60, 330, None))
    r.file("fragmented.bin", data=bytes(range(256)) * 48, chain=[40, 38, 45])
    r.file("Espa\u00f1a \u00fcber \U0001F600.txt", data=b"x")
    r.file("empty.txt")
    r.file("readonly.sys", data=b"sys", attr=ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM)
    r.file("deleted.txt", data=b"gone but here\n", deleted=True)
    return v


def main(argv):
    if len(argv) == 3 and argv[1] == "demo":
        demo_volume().save(argv[2])
        return 0
    sys.stderr.write("usage: exfatimg.py demo OUT\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
