"""Expected reports, built from known field values: the closing lines, the
error report, the sections of each step, listing lines, and the small
volume most suites start from. report() compares a run's whole output
with one."""
import os
import re
import sys

from runner import ERROR_RC, OK_RC, ROOT, eol

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import fatimg  # noqa: E402  (the project's image builder)

# The closing lines that end the plain report (no option, or -MBR alone),
# on a terminal and in a pipe.
CLOSING = ["", "Pulsa [ENTER] para cerrar el programa ...", ""]
# The end of every other mode in a pipe or a file: its last line's end, and
# no closing lines.
END = [""]


def ending(args):
    """How a run with `args` ends in a pipe: with the closing lines when it
    is the plain report (no option but the MBR switch and "--"), else with
    its last line's end alone."""
    plain = all(not a.startswith("-") or a == "--" or a.lower() in ("-mbr", "/mbr")
                for a in args)
    return CLOSING if plain else END


def closing_bytes():
    """The bytes a whole run's output ends with: the last report line's end,
    then the closing lines, in the build's line ends."""
    return eol() + eol().join(line.encode() for line in CLOSING)


def small_volume(**kw):
    """4096 sectors, 8 per cluster: a 4-sector FAT of 512 entries, of which
    0, 1 and the root cluster are used."""
    return fatimg.Volume(total_sectors=4096, sectors_per_cluster=8, **kw)


ANY = re.compile(r".*")  # one line of any content (the system's error text)


class Dump:
    """Stands for the hex dump lines of `data` in an expected report: the
    offsets, the hex bytes and the character column are checked by parsing."""

    LINE = re.compile(r"([0-9A-F]{8}):  ((?:[0-9A-F]{2} ){8}) ((?:[0-9A-F]{2} ){8}) \|(.{16})\|")

    def __init__(self, data):
        self.data = bytes(data)

    def check(self, lines):
        problems = []
        for i in range(0, len(self.data), 16):
            line = lines[i // 16] if i // 16 < len(lines) else "<missing>"
            m = self.LINE.fullmatch(line)
            chunk = self.data[i:i + 16]
            if len(chunk) < 16 or not m:
                problems.append("dump line %d: %r" % (i // 16, line))
                continue
            if int(m.group(1), 16) != i or bytes.fromhex(m.group(2) + m.group(3)) != chunk:
                problems.append("dump line %d holds other bytes: %r" % (i // 16, line))
            for b, c in zip(chunk, m.group(4)):
                if c != (chr(b) if chr(b).isascii() and chr(b).isalnum() else "."):
                    problems.append("dump line %d: character column %r" % (i // 16, line))
                    break
        return problems

    def __len__(self):
        return (len(self.data) + 15) // 16


def expand(expected):
    """Flattens an expected report: strings, patterns, Dump and lists."""
    out = []
    for e in expected:
        if isinstance(e, (list, tuple)):
            out.extend(expand(e))
        else:
            out.append(e)
    return out


def compare(actual, expected):
    """Differences between report lines and an expected report (exact
    strings, compiled patterns matched whole, Dump items); [] when equal."""
    problems = []
    i = 0
    for e in expand(expected):
        if isinstance(e, Dump):
            problems += e.check(actual[i:i + len(e)])
            i += len(e)
            continue
        got = actual[i] if i < len(actual) else None
        ok = got is not None and (e.fullmatch(got) if isinstance(e, re.Pattern) else got == e)
        if not ok:
            problems.append("line %d: expected %r, got %r" % (i + 1, getattr(e, "pattern", e), got))
        i += 1
    if i < len(actual):
        problems.append("%d extra lines from line %d: %r" % (len(actual) - i, i + 1, actual[i:i + 3]))
    return problems


def report(test, result, expected, rc=None):
    """Asserts the whole output of `result` (every line, the build's line
    ends) and its exit status: `rc`, or when it is None, ERROR_RC for an
    expected report holding an error report (see error_report()) and OK_RC
    for any other."""
    lines = result.lines
    problems = compare(lines, expected)
    if problems:
        test.fail("report differs:\n  " + "\n  ".join(problems[:12]) +
                  "\n--- output ---\n" + "\n".join(lines[:200]))
    if rc is None:
        texts = [re.sub(r"\\(.)", r"\1", e.pattern) if isinstance(e, re.Pattern) else e
                 for e in expand(expected) if not isinstance(e, Dump)]
        rc = ERROR_RC if any(t.startswith("Exception: ") for t in texts) else OK_RC
    test.assertEqual(result.rc, rc, result.err)


# Expected-report pieces built from known field values.

def error_report(message, param1=""):
    return ["Exception: " + message, re.compile(r"LastError: .*"), "ParamStr(1): " + param1]


def boot_section(sector, summary=None, ptype=None):
    """The boot sector section: heading, dump, empty line, then (when the
    sector passes) the type line, the summary and the closing empty line."""
    out = ["=== Boot Sector ===", Dump(sector[:512]), ""]
    if summary is None:
        return out
    if ptype is not None:
        out.append("Partiton type:       0x%02X (FAT32)" % ptype)
    return out + summary_lines(**summary) + [""]


def summary_lines(system_id="FAT32", oem="MSWIN4.1", label="NO NAME", serial=0, bps=512,
                  spc=8, reserved=32, fats=2, spf=0, root=2, bpc=None, clusters=None):
    return [
        "Signature:           55AA",
        "System ID:           " + system_id,
        "OEM ID:              " + oem,
        "Volume label:        " + label,
        "Volume serial:       %08X" % serial,
        "Bytes per sector:    %d" % bps,
        "Sectors per cluster: %d" % spc,
        "Bytes per cluster:   %d" % (bps * spc if bpc is None else bpc),
        "Reserved sectors:    %d" % reserved,
        "Number of FATs:      %d" % fats,
        "Sectors per FAT:     %d" % spf,
        "Cluster count:       %d" % (spf * bps // 4 if clusters is None else clusters),
        "Root cluster:        %d" % root,
    ]


def volume_summary(v):
    """summary_lines() arguments for a fatimg.Volume as built."""
    return dict(system_id=v.system_id.decode("latin-1").strip(), oem=v.oem.decode("latin-1").strip(),
                label=v.label.decode("latin-1").strip(), serial=v.serial, bps=v.bps, spc=v.spc,
                reserved=v.reserved, fats=v.fats, spf=v.spf, root=v.root_cluster)


def census(free, used, bad=0):
    return ["=== Clusters ===", "Free: %d" % free, "Used: %d" % used, "Bad:  %d" % bad, ""]


def partition_line(index, lba, count, active=False):
    """A line of the partition lists: the number, the first sector and the
    sector count, and " A" for the active entry."""
    return "[%d] %08X/%08X%s" % (index, lba, count, " A" if active else "")


def mbr_sections(sector, entries, first=0):
    """The master boot record sections; `entries` are the four partition
    lines' (first sector, count, active) values, numbered from `first` (0 in
    the -MBR report, 1 under --partition)."""
    out = ["=== Master Boot Record ===", Dump(sector), "", "=== Table ===", Dump(sector[446:510]),
           "", "=== Partitions ==="]
    out += [partition_line(first + i, *entry) for i, entry in enumerate(entries)]
    return out + ["", "Go to partition 0 ...", ""]


def logical_section(entries, stop=None):
    """The logical partitions section; `entries` are (first sector, count)
    pairs in chain order, numbered from 5; `stop` the line where a damaged
    chain stops."""
    return (["=== Logical Partitions ==="] +
            [partition_line(5 + i, lba, count) for i, (lba, count) in enumerate(entries)] +
            ([stop] if stop else []) + [""])


def empty_volume_report(v, ptype=None, **summary):
    """Boot sector section and census of a fatimg.Volume whose root is empty
    (FAT entries 0, 1 and the root cluster used), without the closing lines."""
    s = dict(volume_summary(v), **summary)
    clusters = v.spf * v.bps // 4
    return [boot_section(v.boot_sector(), s, ptype), census(clusters - 3, 3)]


# Listing lines.

def size_text(size):
    """The size column text for `size` bytes, with "." as the decimal
    separator: two decimals rounded half up, in integers."""
    for unit, name in ((1 << 30, "GB"), (1 << 20, "MB"), (1 << 10, "KB")):
        if size > unit:
            hundredths = (size * 100 + unit // 2) // unit
            return "%d.%02d %s" % (hundredths // 100, hundredths % 100, name)
    return "%d   " % size


def stamp_text(date, time, date_sep="/", time_sep=":"):
    """The stamp column for (day, month, year) and (hour, minute)."""
    day, month, year = date
    hour, minute = time
    return "%02d%s%02d%s%04d  %02d%s%02d" % (day, date_sep, month, date_sep, year, hour,
                                             time_sep, minute)


def listing_line(stamp, column, path):
    """One listing line: the stamp text (see stamp_text), two blanks, the
    size column right-aligned in its ten (a size in bytes, its size text
    or a mark such as "<DIR>"), two blanks, the full path."""
    if isinstance(column, int):
        column = size_text(column)
    return "%s  %10s  %s" % (stamp, column, path)


CENSUS_HEADING = "=== Clusters ==="
CENSUS_LINES = 5  # heading, Free, Used, Bad, empty line


def split_report(result, closing=True):
    """The listing lines of a whole report and the lines after them up to
    the closing lines (the error report, when the run failed); `closing`
    false for a mode that ends without them."""
    lines = result.lines
    tail = CLOSING if closing else END
    assert lines[-len(tail):] == tail, lines[-6:]
    start = lines.index(CENSUS_HEADING) + CENSUS_LINES
    assert lines[start - 1] == "", lines[start - 5:start]
    body = lines[start:-len(tail)]
    end = len(body)
    for i, text in enumerate(body):
        if text.startswith("Exception: "):
            end = i
            break
    return body[:end], body[end:]
