#!/usr/bin/env python3
"""Writes FAT32 volume images and disk images for tests (standard library only).

Images are written sparse (seek + write, then truncate), so a volume of many
GiB or a partition 4 GiB into a disk costs only the bytes that hold data.

Volume
    v = Volume(total_sectors=16384, sectors_per_cluster=8, label=b"MYDISK",
               serial=0x1234ABCD)
    Geometry: bytes_per_sector, sectors_per_cluster, reserved, fats,
    sectors_per_fat (None: derived from total_sectors), oem, system_id,
    root_cluster, hidden, fsinfo (FSInfo at 1 and backup boot sector at 6).
    Texts are bytes, padded with blanks to their field width.

    Tree:
        d = v.root.dir("DOCS", stamp=(2007, 12, 31, 23, 59, 0))
        d.file("README.TXT", data=b"hi", attr=0x20, date=..., time=...)
        d.file("BIG.BIN", size=3 << 20)        # clusters allocated, not written
        d.file("HUGE.BIN", size=0xFFFFFFFF, cluster=0)  # nothing allocated
        v.root.file("LONGFI~1.TXT", data=b"x", long_name="Long file name.txt")
        v.root.label()                          # volume-label entry (attr 0x08)
        d.raw(b"\\xE5" + b"DELETED TXT" ...)    # any 32-byte entry, as given
        dir(..., clusters=3) spans at least 3 clusters; dir/file(...,
        chain=[10, 7, 11]) uses exactly those clusters (v.root.chain too);
        dir(..., cluster=N) is a bare entry pointing at N, nothing written.
    Names: "BASE.EXT" is padded to 8 + 3; 11 bytes (or an 11-character str
    without a dot) are taken as stored.
    Stamps: date=/time= words, or stamp=(y, m, d, h, mi, s); see dos_date,
    dos_time.

    Damage, applied on top of the layout when the image is written:
        v.set_boot("sectors_per_fat", 1 << 24)   # named field, or
        v.set_boot(510, b"\\x00\\x00")            # any offset, raw bytes
        v.set_fat(5, 0x0FFFFFF7)                 # any FAT entry (all copies)
        v.write_cluster(9, b"...")               # raw bytes into a cluster
        v.save(path, truncate=20000)             # cut the image short

Disk
    d = Disk(total_sectors=...)                   # master boot record at 0
    d.partition(0, v, lba=2048, type=0x0C, active=True)
    d.entry(1, flag=0x81, type=0x07, lba=0xFFFFFFFF, count=0xFFFFFFFF)
    d.patch(510, b"\\x12\\x34"); d.put(offset, volume_or_bytes); d.save(path)

    Logical partitions: an extended entry, then one record per logical
    partition (entry 0 counted from the record, entry 1 the link to the next
    record, counted from the extended partition's start):
        d.entry(1, type=0x05, lba=8192, count=65536)
        d.put(8192 * 512, ebr([(0x0C, 2048, 4096), (0x05, 8192, 8192)]))
    GPT: gpt_pieces(entries, lba_bytes=512, disk_lbas=..., **damage) gives
    the header and entry array to put on a Disk with a protective entry 0;
    gpt_disk(...) builds the whole Disk.

CLI
    python3 fatimg.py demo OUT     the bundled demo disk image
"""
import math
import os
import struct
import sys

__all__ = ["Volume", "Directory", "Disk", "dos_date", "dos_time", "short_name", "entry", "ebr",
           "gpt_pieces", "gpt_disk", "guid_bytes"]

ATTR_READ_ONLY, ATTR_HIDDEN, ATTR_SYSTEM, ATTR_LABEL = 0x01, 0x02, 0x04, 0x08
ATTR_DIR, ATTR_ARCHIVE, ATTR_LONG_NAME = 0x10, 0x20, 0x0F
EOC = 0x0FFFFFFF

# Boot sector fields by name: (offset, width). Texts are bytes, numbers ints.
BOOT_FIELDS = {
    "jump": (0, 3), "oem": (3, 8), "bytes_per_sector": (11, 2),
    "sectors_per_cluster": (13, 1), "reserved": (14, 2), "fats": (16, 1),
    "root_entries": (17, 2), "total_sectors16": (19, 2), "media": (21, 1),
    "sectors_per_fat16": (22, 2), "sectors_per_track": (24, 2), "heads": (26, 2),
    "hidden": (28, 4), "total_sectors": (32, 4), "sectors_per_fat": (36, 4),
    "ext_flags": (40, 2), "fs_version": (42, 2), "root_cluster": (44, 4),
    "fsinfo_sector": (48, 2), "backup_boot": (50, 2), "drive": (64, 1),
    "boot_sig": (66, 1), "serial": (67, 4), "label": (71, 11),
    "system_id": (82, 8), "signature": (510, 2),
}


def dos_date(y, m, d):
    """FAT date word: bits 15-9 year - 1980, 8-5 month, 4-0 day."""
    return ((y - 1980) & 0x7F) << 9 | (m & 0xF) << 5 | (d & 0x1F)


def dos_time(h, mi, s=0):
    """FAT time word: bits 15-11 hour, 10-5 minute, 4-0 seconds / 2."""
    return (h & 0x1F) << 11 | (mi & 0x3F) << 5 | ((s // 2) & 0x1F)


def _text(value, width):
    if isinstance(value, str):
        value = value.encode("latin-1")
    return bytes(value[:width]).ljust(width, b" ")


def short_name(name):
    """11-byte name field: 11 bytes as given, or an 11-character str
    without a dot; otherwise "BASE.EXT" padded."""
    if isinstance(name, str):
        if len(name) == 11 and "." not in name:
            return name.encode("latin-1")
        name = name.encode("latin-1")
    elif len(name) == 11:
        return bytes(name)
    if name in (b".", b".."):
        return name.ljust(11, b" ")
    base, _, ext = name.partition(b".")
    return base[:8].ljust(8, b" ") + ext[:3].ljust(3, b" ")


def entry(name, attr=ATTR_ARCHIVE, cluster=0, size=0, date=0, time=0,
          cdate=None, ctime=None, adate=None, case=0):
    """One 32-byte directory entry; `case` is the NT lower-case byte (0x08
    base, 0x10 extension)."""
    n = short_name(name)
    return struct.pack("<11sBBBHHHHHHHI", n, attr & 0xFF, case & 0xFF, 0,
                       ctime if ctime is not None else time,
                       cdate if cdate is not None else date,
                       adate if adate is not None else date,
                       cluster >> 16 & 0xFFFF, time, date, cluster & 0xFFFF,
                       size & 0xFFFFFFFF)


def _checksum(name11):
    s = 0
    for b in name11:
        s = ((s >> 1) | ((s & 1) << 7)) + b & 0xFF
    return s


def long_name_entries(long_name, name11):
    """The long-name entries that precede a short entry, in disk order.
    `long_name` is a str, or its UTF-16LE bytes (lone surrogates and all)."""
    units = long_name if isinstance(long_name, bytes) else long_name.encode("utf-16-le")
    chars = [units[i:i + 2] for i in range(0, len(units), 2)]
    if len(chars) % 13:
        chars.append(b"\x00\x00")
    while len(chars) % 13:
        chars.append(b"\xff\xff")
    csum = _checksum(name11)
    pieces = [chars[i:i + 13] for i in range(0, len(chars), 13)]
    out = []
    for seq, piece in enumerate(pieces, 1):
        c = b"".join(piece)
        order = seq | (0x40 if seq == len(pieces) else 0)
        out.append(bytes([order]) + c[0:10] + bytes([ATTR_LONG_NAME, 0, csum]) +
                   c[10:22] + b"\x00\x00" + c[22:26])
    return out[::-1]


def _stamp(kw):
    st = kw.pop("stamp", None)
    if st is not None:
        y, m, d, h, mi, s = (tuple(st) + (0, 0, 0))[:6]
        kw.setdefault("date", dos_date(y, m, d))
        kw.setdefault("time", dos_time(h, mi, s))
    kw.setdefault("date", dos_date(2020, 1, 1))
    kw.setdefault("time", dos_time(12, 0, 0))
    return kw


class _File:
    def __init__(self, name, data, size, attr, cluster, chain, long_name, kw):
        self.name, self.data, self.attr, self.long_name = name, data, attr, long_name
        self.size = len(data or b"") if size is None else size
        self.cluster, self.chain, self.kw = cluster, chain, kw


class Directory:
    """A directory of a Volume; make it with Volume.root or Directory.dir."""

    def __init__(self, volume, name=None, attr=ATTR_DIR, clusters=1, chain=None,
                 cluster=None, long_name=None, dots=True, kw=None):
        self.volume, self.name, self.attr, self.long_name = volume, name, attr, long_name
        self.min_clusters, self.chain, self.cluster = clusters, chain, cluster
        self.dots = dots and name is not None
        self.kw = kw or {}
        self.items = []  # _File, Directory or raw bytes, in entry order
        self.parent = None

    def dir(self, name, attr=ATTR_DIR, clusters=1, chain=None, cluster=None,
            long_name=None, dots=True, **kw):
        """A subdirectory entry and its contents (with . and .. entries)."""
        d = Directory(self.volume, name, attr, clusters, chain, cluster, long_name, dots,
                      _stamp(kw))
        d.parent = self
        self.items.append(d)
        return d

    def file(self, name, data=None, size=None, attr=ATTR_ARCHIVE, cluster=None,
             chain=None, long_name=None, **kw):
        """A file entry; its clusters are allocated unless `cluster` is given."""
        f = _File(name, data, size, attr, cluster, chain, long_name, _stamp(kw))
        self.items.append(f)
        return f

    def label(self, text=None, **kw):
        """A volume-label entry (attribute 0x08), by default the boot label."""
        return self.file(short_name(_text(text or self.volume.label, 11)), size=0,
                         attr=ATTR_LABEL, cluster=0, **kw)

    def raw(self, data):
        """A 32-byte entry exactly as given."""
        assert len(data) == 32, "a directory entry is 32 bytes"
        self.items.append(bytes(data))


class SparseImage:
    """A volume written as its pieces(), (offset, bytes) pairs, with seeks
    between them: total_sectors of bps bytes each, sparse where nothing is
    written."""

    def write(self, f, base=0):
        for off, data in self.pieces():
            f.seek(base + off)
            f.write(data)
        return base + self.total_sectors * self.bps

    def save(self, path, truncate=None):
        """Writes the volume image; `truncate` cuts it to that many bytes."""
        with open(path, "wb") as f:
            end = self.write(f)
            f.truncate(end if truncate is None else truncate)
        return path


class Volume(SparseImage):
    """A FAT32 volume; see the module text for the API."""

    def __init__(self, bytes_per_sector=512, sectors_per_cluster=8, reserved=32, fats=2,
                 sectors_per_fat=None, total_sectors=16384, label=b"NO NAME    ",
                 serial=0x1234ABCD, oem=b"MSWIN4.1", system_id=b"FAT32   ", root_cluster=2,
                 hidden=0, fsinfo=True, media=0xF8):
        self.bps, self.spc, self.reserved, self.fats = bytes_per_sector, sectors_per_cluster, reserved, fats
        self.total_sectors, self.root_cluster = total_sectors, root_cluster
        self.label, self.serial, self.oem, self.system_id = label, serial, oem, system_id
        self.hidden, self.fsinfo, self.media = hidden, fsinfo, media
        self.spf = sectors_per_fat if sectors_per_fat is not None else self._derive_spf()
        self.root = Directory(self, None, clusters=1, cluster=root_cluster)
        self._boot_patches, self._fat_patches, self._cluster_data = [], {}, {}

    # -- geometry ---------------------------------------------------------
    def _derive_spf(self):
        spf = 1
        while True:
            clusters = (self.total_sectors - self.reserved - self.fats * spf) // max(self.spc, 1)
            need = math.ceil((clusters + 2) * 4 / self.bps)
            if need <= spf:
                return spf
            spf = need

    @property
    def bytes_per_cluster(self):
        return self.bps * self.spc

    @property
    def first_data_sector(self):
        return self.reserved + self.fats * self.spf

    @property
    def cluster_total(self):
        """Data clusters of the volume (the last is cluster_total + 1)."""
        return (self.total_sectors - self.first_data_sector) // max(self.spc, 1)

    def cluster_offset(self, n):
        """Byte offset of cluster n from the volume's first byte."""
        return (self.first_data_sector + (n - 2) * self.spc) * self.bps

    # -- damage -----------------------------------------------------------
    def set_boot(self, field, value):
        """Overrides a boot-sector field (name of BOOT_FIELDS or an offset)."""
        if isinstance(field, str):
            off, width = BOOT_FIELDS[field]
        else:
            off, width = field, len(value)
        if isinstance(value, int):
            value = value.to_bytes(width, "little")
        elif field in ("oem", "label", "system_id"):
            value = bytes(value).ljust(width, b" ")[:width]
        self._boot_patches.append((off, bytes(value)))

    def set_fat(self, n, value):
        """Overrides FAT entry n in every copy."""
        self._fat_patches[n] = value & 0xFFFFFFFF

    def write_cluster(self, n, data):
        """Raw bytes at the start of cluster n (after the tree's own)."""
        self._cluster_data[n] = bytes(data)

    # -- layout -----------------------------------------------------------
    def _layout(self):
        """Allocates clusters; returns (FAT entries {n: value}, [(offset, bytes)])."""
        bpc = self.bytes_per_cluster
        fat = {0: 0x0FFFFF00 | self.media, 1: EOC}
        used = set(self.root.chain or [self.root_cluster])

        def reserve(d):  # explicit chains are taken before anything is allocated
            for it in d.items:
                if not isinstance(it, bytes) and it.chain:
                    used.update(it.chain)
                if isinstance(it, Directory):
                    reserve(it)
        reserve(self.root)
        nxt = [2]

        def alloc(count):
            out = []
            while len(out) < count:
                c, nxt[0] = nxt[0], nxt[0] + 1
                if c not in used:
                    used.add(c)
                    out.append(c)
            if out and out[-1] > self.cluster_total + 1:
                raise ValueError("volume full: cluster %d past the last" % out[-1])
            return out

        def link(chain):
            for a, b in zip(chain, chain[1:]):
                fat[a] = b
            if chain:
                fat[chain[-1]] = EOC

        pieces = []

        def place(chain, data):
            for i, c in enumerate(chain):
                part = data[i * bpc:(i + 1) * bpc]
                if part.strip(b"\0"):
                    pieces.append((self.cluster_offset(c), part))

        def dir_chain(d):
            if d.chain:
                return list(d.chain)
            if d.cluster is not None:
                return None  # a bare pointer: nothing allocated or written
            return alloc(max(d.min_clusters, math.ceil(_entry_count(d) * 32 / bpc), 1))

        def build_dir(d, chain, parent_first):
            link(chain)
            entries = []
            if d.dots:
                entries.append(entry(".", ATTR_DIR, chain[0], 0, d.kw["date"], d.kw["time"]))
                entries.append(entry("..", ATTR_DIR, parent_first, 0, d.kw["date"], d.kw["time"]))
            subdirs = []
            for it in d.items:
                if isinstance(it, bytes):
                    entries.append(it)
                    continue
                size = 0
                if isinstance(it, Directory):
                    c = dir_chain(it)
                    first = it.cluster if c is None else c[0]
                    if c is not None:
                        subdirs.append((it, c))
                else:
                    size = it.size
                    if it.chain:
                        c = list(it.chain)
                    elif it.cluster is not None:
                        c = []
                    else:
                        c = alloc(math.ceil(it.size / bpc)) if bpc else []
                    link(c)
                    first = c[0] if c else (it.cluster or 0)
                    if it.data:
                        place(c, it.data)
                name11 = short_name(it.name)
                if it.long_name:
                    entries.extend(long_name_entries(it.long_name, name11))
                kw = dict(it.kw)
                entries.append(entry(name11, it.attr, first, size, kw.pop("date"),
                                     kw.pop("time"), **kw))
            data = b"".join(entries)
            if len(data) > len(chain) * bpc:
                raise ValueError("directory %r holds more entries than its clusters" % d.name)
            place(chain, data)
            for it, c in subdirs:
                build_dir(it, c, 0 if d is self.root else chain[0])

        root_chain = list(self.root.chain or [self.root_cluster])
        if not self.root.chain:
            n = max(self.root.min_clusters, math.ceil(_entry_count(self.root) * 32 / bpc), 1)
            root_chain += alloc(n - 1)
        build_dir(self.root, root_chain, 0)
        fat.update(self._fat_patches)
        for n, data in self._cluster_data.items():
            pieces.append((self.cluster_offset(n), data))
        return fat, pieces

    def boot_sector(self):
        """The 512-byte boot sector, overrides applied."""
        b = bytearray(512)
        b[0:3] = b"\xEB\x58\x90"
        b[3:11] = _text(self.oem, 8)
        struct.pack_into("<HBHBHHBHHHII", b, 11, self.bps, self.spc, self.reserved, self.fats,
                         0, 0, self.media, 0, 63, 255, self.hidden,
                         self.total_sectors & 0xFFFFFFFF)
        struct.pack_into("<IHHIHH", b, 36, self.spf, 0, 0, self.root_cluster,
                         1 if self.fsinfo else 0xFFFF, 6 if self.fsinfo else 0)
        b[64], b[66] = 0x80, 0x29
        struct.pack_into("<I", b, 67, self.serial & 0xFFFFFFFF)
        b[71:82] = _text(self.label, 11)
        b[82:90] = _text(self.system_id, 8)
        b[510:512] = b"\x55\xAA"
        for off, data in self._boot_patches:
            b[off:off + len(data)] = data
        return bytes(b)

    def pieces(self):
        """[(volume offset, bytes)] holding every non-zero byte of the volume."""
        fat, pieces = self._layout()
        boot = self.boot_sector()
        out = [(0, boot)]
        if self.fsinfo and self.reserved > 7:
            info = bytearray(512)
            struct.pack_into("<I", info, 0, 0x41615252)
            struct.pack_into("<II", info, 484, 0x61417272, 0xFFFFFFFF)
            struct.pack_into("<I", info, 488 + 4, 0xFFFFFFFF)
            info[510:512] = b"\x55\xAA"
            out += [(self.bps, bytes(info)), (6 * self.bps, boot), (7 * self.bps, bytes(info))]
        # The FAT in 4 KiB pages, so an entry set far out costs one page.
        limit, pages = self.spf * self.bps, {}
        for n, v in fat.items():
            if 4 * n + 4 <= limit:
                page = pages.setdefault(4 * n // 4096, bytearray(4096))
                struct.pack_into("<I", page, 4 * n % 4096, v)
        for i in range(self.fats):
            start = (self.reserved + i * self.spf) * self.bps
            for p, page in pages.items():
                out.append((start + p * 4096, bytes(page[:limit - p * 4096])))
        return out + pieces


def _entry_count(d):
    n = 2 if d.dots else 0
    for it in d.items:
        if isinstance(it, bytes):
            n += 1
        else:
            n += 1
            if it.long_name:
                units = it.long_name
                if not isinstance(units, bytes):
                    units = units.encode("utf-16-le")
                n += math.ceil(len(units) / 26)
    return n


class Disk:
    """A disk image: a master boot record at sector 0 and volumes in it."""

    def __init__(self, total_sectors=None, boot_code=b""):
        self.mbr = bytearray(512)
        self.mbr[:len(boot_code)] = boot_code
        self.mbr[510:512] = b"\x55\xAA"
        self.total_sectors = total_sectors
        self._parts = []  # (byte offset, Volume or bytes)

    def entry(self, i, flag=0, type=0, lba=0, count=0, chs=b"\xFE\xFF\xFF"):
        """Partition entry i as given; nothing is placed."""
        struct.pack_into("<B3sB3sII", self.mbr, 446 + 16 * i, flag, chs, type, chs,
                         lba & 0xFFFFFFFF, count & 0xFFFFFFFF)

    def partition(self, i, volume, lba=2048, type=0x0C, active=True, count=None):
        """Entry i for `volume`, placed at sector lba (512-byte units)."""
        if count is None:
            count = volume.total_sectors * volume.bps // 512
        volume.hidden = volume.hidden or lba
        self.entry(i, 0x80 if active else 0, type, lba, count)
        self.put(lba * 512, volume)

    def put(self, offset, what):
        """A Volume or raw bytes at a byte offset of the disk."""
        self._parts.append((offset, what))

    def patch(self, offset, data):
        self.mbr[offset:offset + len(data)] = data

    def save(self, path, truncate=None):
        with open(path, "wb") as f:
            f.write(self.mbr)
            end = 512
            for off, what in self._parts:
                if hasattr(what, "write"):  # a Volume of this module or of exfatimg
                    end = max(end, what.write(f, off))
                else:
                    f.seek(off)
                    f.write(what)
                    end = max(end, off + len(what))
            if self.total_sectors is not None:
                end = self.total_sectors * 512
            f.truncate(end if truncate is None else truncate)
        return path


def ebr(entries, signature=b"\x55\xAA"):
    """A 512-byte extended boot record: `entries` are (type, lba, count) or
    (flag, type, lba, count) for entries 0, 1, ..."""
    b = bytearray(512)
    for i, e in enumerate(entries):
        flag, ptype, lba, count = e if len(e) == 4 else (0,) + tuple(e)
        struct.pack_into("<B3sB3sII", b, 446 + 16 * i, flag, b"\xFE\xFF\xFF", ptype,
                         b"\xFE\xFF\xFF", lba & 0xFFFFFFFF, count & 0xFFFFFFFF)
    b[510:512] = signature
    return bytes(b)


GUID_ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
GUID_BASIC_DATA = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
GUID_LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"


def guid_bytes(text):
    """A GUID's 16 bytes as stored: the first three fields little-endian."""
    h = text.replace("-", "")
    raw = bytes.fromhex(h)
    return raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]


def gpt_pieces(entries, lba_bytes=512, disk_lbas=None, count=128, entry_size=128, entry_lba=2,
               signature=b"EFI PART", header_size=92, header_crc=None, array_crc=None):
    """[(byte offset, bytes)] of a GPT header at LBA 1 and its entry array.
    `entries` maps an index to (type GUID text, first LBA, last LBA, name);
    the CRCs are computed unless given. Only the first `count` entries of
    the array are written (all of it when it is small)."""
    import zlib
    size = count * entry_size
    array = bytearray(min(size, 1 << 20))
    for i, (gtype, first, last, name) in entries.items():
        if entry_size < 128 or (i + 1) * entry_size > len(array):
            continue  # a damaged size: the entry has no place
        struct.pack_into("<16s16sQQQ72s", array, i * entry_size, guid_bytes(gtype),
                         bytes(range(i, i + 16)), first, last, 0,
                         name.encode("utf-16-le")[:72])
    if disk_lbas is None:
        disk_lbas = 1 << 20
    head = bytearray(max(lba_bytes, 512))
    struct.pack_into("<8sIII4xQQQQ16sQIII", head, 0, signature, 0x00010000, header_size, 0, 1,
                     disk_lbas - 1, 34, disk_lbas - 34, bytes(range(0xA0, 0xB0)), entry_lba,
                     count & 0xFFFFFFFF, entry_size & 0xFFFFFFFF,
                     zlib.crc32(bytes(array)) if array_crc is None else array_crc)
    crc = zlib.crc32(bytes(head[:min(header_size, len(head))])) if header_crc is None else header_crc
    struct.pack_into("<I", head, 16, crc)
    return [(lba_bytes, bytes(head)), (entry_lba * lba_bytes, bytes(array))]


def gpt_disk(entries, lba_bytes=512, disk_lbas=1 << 16, volumes=(), **damage):
    """A Disk with a protective entry 0 and a GPT; `volumes` are (first LBA,
    Volume) pairs placed at first LBA x lba_bytes."""
    d = Disk()
    d.entry(0, type=0xEE, lba=1, count=min(disk_lbas - 1, 0xFFFFFFFF))
    for off, data in gpt_pieces(entries, lba_bytes, disk_lbas, **damage):
        if off < 1 << 44:  # an entry array told to be further out is left out
            d.put(off, data)
    for lba, v in volumes:
        v.hidden = v.hidden or lba * lba_bytes // 512
        d.put(lba * lba_bytes, v)
    return d


def demo_volume():
    """The demo volume: a label, a few directories and files, varied stamps."""
    v = Volume(total_sectors=16384, sectors_per_cluster=1, label=b"FATSCOPE",
               serial=0x5AFE2026, oem=b"MSWIN4.1", hidden=2048)
    r = v.root
    r.label(stamp=(2026, 1, 15, 9, 30, 0))
    docs = r.dir("DOCS", stamp=(2007, 12, 31, 23, 59, 0))
    docs.file("README.TXT", data=b"fatscope demo volume\r\n" * 3, stamp=(2024, 3, 1, 8, 15, 0))
    docs.file("REPORT.TXT", data=b"R" * 1152, stamp=(2007, 12, 31, 23, 59, 58))
    docs.file("NOTES.TXT", data=b"", stamp=(1980, 1, 1, 0, 0, 0))
    photos = r.dir("PHOTOS", stamp=(2019, 7, 4, 18, 5, 0))
    trip = photos.dir("2019", stamp=(2019, 7, 4, 18, 6, 0))
    for i in range(1, 4):
        trip.file("IMG_%04d.JPG" % i, size=250000 * i, stamp=(2019, 7, 4, 18, 10 + i, 0))
    r.file("LONGFI~1.TXT", data=b"a file with a long name\r\n",
           long_name="Long file name.txt", stamp=(2021, 2, 28, 13, 45, 10))
    r.file("MAKEFILE", data=b"all:\r\n", stamp=(2010, 6, 30, 6, 7, 8))
    r.file("BOOT.INI", data=b"[boot]\r\n", attr=ATTR_HIDDEN | ATTR_SYSTEM | ATTR_READ_ONLY,
           stamp=(2001, 10, 25, 12, 0, 0))
    r.dir("EMPTY", stamp=(2107, 12, 31, 23, 58, 58))
    r.raw(b"\xE5" + entry("OLD.TXT", size=10)[1:])
    return v


def demo_disk():
    v = demo_volume()
    d = Disk()
    d.partition(0, v, lba=2048, type=0x0C, active=True)
    return d


def main(argv):
    if len(argv) == 3 and argv[1] == "demo":
        out = argv[2]
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        demo_disk().save(out)
        return 0
    sys.stderr.write("usage: fatimg.py demo OUT\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
