"""What the listing suites share: the size text rule, the line layout and
the cut of the listing out of a whole report."""
from harness import CLOSING

CENSUS_HEADING = "=== Clusters ==="
CENSUS_LINES = 5  # heading, Free, Used, Bad, empty line


def size_text(size):
    """The size column text for `size` bytes, with "." as the decimal
    separator: two decimals rounded half up, in integers."""
    for unit, name in ((1 << 30, "GB"), (1 << 20, "MB"), (1 << 10, "KB")):
        if size > unit:
            hundredths = (size * 100 + unit // 2) // unit
            return "%d.%02d %s" % (hundredths // 100, hundredths % 100, name)
    return "%d   " % size


def line(date, time, column, path):
    """One listing line from (day, month, year), (hour, minute), the size
    column text and the full path."""
    day, month, year = date
    hour, minute = time
    return "%02d/%02d/%04d  %02d:%02d  %10.10s  %s" % (day, month, year, hour, minute, column,
                                                    path)


def split_report(result):
    """The listing lines of a whole report and the lines after them up to
    the closing lines (the error report, when the run failed)."""
    lines = result.lines
    assert lines[-3:] == CLOSING, lines[-6:]
    start = lines.index(CENSUS_HEADING) + CENSUS_LINES
    assert lines[start - 1] == "", lines[start - 5:start]
    body = lines[start:-3]
    end = len(body)
    for i, text in enumerate(body):
        if text.startswith("Exception: "):
            end = i
            break
    return body[:end], body[end:]
