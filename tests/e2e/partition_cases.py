"""Damaged partition tables: extended boot record chains and GPT headers and
entry arrays, each ending in its own message. test_partitions.py checks the
reports; bench/resource_check.py measures time and memory on the same
images."""
import re

import damaged_cases
from damaged_cases import fatimg
from expected import logical_section, small_volume

EXTENDED_LBA, EXTENDED_COUNT = 8192, 65536
DUMP_END = re.compile(r"000001F0:  .*")  # the last line of the GPT header dump


def _logical_disk(records, extended_count=EXTENDED_COUNT):
    """A disk whose entry 1 is an extended partition at EXTENDED_LBA, with
    the extended boot records `records` ({sector: entries})."""
    d = fatimg.Disk()
    d.partition(0, small_volume(), lba=2048)
    d.entry(1, type=0x05, lba=EXTENDED_LBA, count=extended_count)
    for sector, entries in records.items():
        d.put(sector * 512, entries if isinstance(entries, bytes) else fatimg.ebr(entries))
    return d


def _logical_lines(starts, count=4096, stop_at=None, message=None):
    stop = "Chain of entry 2 stops at sector %08X: %s" % (stop_at, message) if message else None
    return logical_section([(s, count) for s in starts], stop)


LOGICAL = (0x0C, 2048, 4096)
SECOND = EXTENDED_LBA * 2


def _ebr_cases():
    first, second = EXTENDED_LBA + 2048, SECOND + 2048
    link = lambda rel: (0x05, rel, 8192)  # noqa: E731
    yield ("ebr_loop_self", {EXTENDED_LBA: [LOGICAL, link(0)]}, [first], EXTENDED_LBA,
           "Extended partition chain loops at sector = 00002000")
    yield ("ebr_loop_back", {EXTENDED_LBA: [LOGICAL, link(EXTENDED_LBA)],
                             SECOND: [LOGICAL, link(0)]}, [first, second], EXTENDED_LBA,
           "Extended partition chain loops at sector = 00002000")
    yield ("ebr_outside", {EXTENDED_LBA: [LOGICAL, link(EXTENDED_COUNT)]}, [first],
           EXTENDED_LBA + EXTENDED_COUNT, "Extended boot record outside its partition = 00012000")
    yield ("ebr_signature", {EXTENDED_LBA: [LOGICAL, link(EXTENDED_LBA)],
                             SECOND: fatimg.ebr([LOGICAL], signature=b"\0\0")}, [first], SECOND,
           "Invalid EBR signature = 00")
    # 128 records, each with a one-sector logical partition: the 129th is refused.
    many = {EXTENDED_LBA + 2 * k: [(0x0C, 1, 1), link(2 * k + 2)] for k in range(200)}
    yield ("ebr_too_many", many, None, EXTENDED_LBA + 256, "Too many extended boot records = 129")


def _ebr_past_end(path):
    # The link leads 1,000,000 sectors on, inside the extended partition
    # but far past the end of a 4 MiB image.
    _logical_disk({EXTENDED_LBA: [LOGICAL, (0x05, 1000000, 8192)]}, 0x7FFFFFFF).save(path)


def _gpt(path, truncate=None, **damage):
    damage.setdefault("count", 4)
    fatimg.gpt_disk({0: (fatimg.GUID_BASIC_DATA, 2048, 6143, "data")},
                    volumes=[(2048, small_volume())], **damage).save(path, truncate=truncate)


GPT_CASES = [
    ("gpt_missing", dict(signature=bytes(8)), "Invalid GPT signature = 0000000000000000"),
    ("gpt_signature", dict(signature=b"EFI PARS"), "Invalid GPT signature = 4546492050415253"),
    ("gpt_header_small", dict(header_size=91), "Invalid GPT header size = 91"),
    ("gpt_header_large", dict(header_size=513), "Invalid GPT header size = 513"),
    ("gpt_header_crc", dict(header_crc=0x12345678), "Invalid GPT header CRC32 = 12345678"),
    ("gpt_array_crc", dict(array_crc=0xDEADBEEF), "Invalid GPT entry array CRC32 = DEADBEEF"),
    ("gpt_entry_size_0", dict(entry_size=0), "Invalid GPT entry size = 0"),
    ("gpt_entry_size_100", dict(entry_size=100), "Invalid GPT entry size = 100"),
    ("gpt_entry_size_huge", dict(entry_size=1 << 31, count=1), "Invalid GPT entry size = 2147483648"),
    ("gpt_entry_count", dict(count=0xFFFFFFFF), "Invalid GPT entry count = 4294967295"),
    ("gpt_array_past_end", dict(entry_lba=100000, truncate=4 << 20),
     "GPT entry array past the end of the source = 000186A0"),
    ("gpt_array_lba_wraps", dict(entry_lba=1 << 62),
     "GPT entry array past the end of the source = 4000000000000000"),
]


def _gpt_far_partition(path):
    # First LBA 2^62: 2^71 bytes, past what a 64-bit offset holds.
    fatimg.gpt_disk({0: (fatimg.GUID_BASIC_DATA, 1 << 62, (1 << 62) + 100, "far")},
                    count=4).save(path)


def cases():
    out = []
    for name, records, starts, at, message in _ebr_cases():
        case = damaged_cases.Case(name, lambda path, r=records: _logical_disk(r).save(path),
                                  error=message)
        case.tail = (_logical_lines(starts, stop_at=at, message=message) if starts is not None else
                     _logical_lines([EXTENDED_LBA + 2 * k + 1 for k in range(128)], 1, at, message))
        out.append(case)
    message = "Extended boot record past the end of the source = 000F6240"
    case = damaged_cases.Case("ebr_past_end", _ebr_past_end, error=message)
    case.tail = _logical_lines([EXTENDED_LBA + 2048], stop_at=EXTENDED_LBA + 1000000, message=message)
    out.append(case)
    for name, damage, message in GPT_CASES:
        case = damaged_cases.Case(name, lambda path, d=damage: _gpt(path, **d), error=message)
        case.tail = [DUMP_END, ""]
        out.append(case)
    case = damaged_cases.Case("gpt_far_partition", _gpt_far_partition,
                              error="GPT partition past the end of the source = 4000000000000000")
    case.tail = ['[1] 4000000000000000-4000000000000064 Microsoft basic data "far"', ""]
    out.append(case)
    # A logical partition past what the damaged chain gives: the chain's
    # failure is the run's.
    for case in out:
        case.args = ["-p", "999" if case.name.startswith("ebr") else "1"]
    return out
