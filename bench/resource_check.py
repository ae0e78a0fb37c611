#!/usr/bin/env python3
"""Time and peak memory of the tool on every damaged volume, FAT and exFAT.

Each run must end within 10 s, and its peak resident memory must stay
under 64 MiB above the size of the image it reads; for the cases marked
lean (long chains, deep trees), under 16 MiB above the first FAT, which is
all the tool needs to hold whatever the volume's chains and depth. The report goes to
/dev/null, so only the tool is measured. Prints one row per case and exits
with 1 when a bound is broken.

    python3 bench/resource_check.py [--tool build/linux/fatscope] [--work DIR] [--keep]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import damaged_cases  # noqa: E402
import exfat_cases  # noqa: E402
import partition_cases  # noqa: E402

TIME_LIMIT = 10.0
MEMORY_ABOVE_SOURCE = 64 << 20
LEAN_ABOVE_FAT = 16 << 20


def fat_bytes(image):
    """Size of one FAT of the volume at the image's start, from its boot
    sector."""
    with open(image, "rb") as f:
        boot = f.read(512)
    return struct.unpack_from("<H", boot, 11)[0] * struct.unpack_from("<I", boot, 36)[0]


GNU_TIME = "/usr/bin/time"


def measure(tool, image, args):
    """(seconds, peak RSS in bytes, exit code) of one run.

    The peak comes from GNU time, not from this process's own rusage: a
    child forked from Python counts Python's resident pages in its peak
    even after it has executed the tool."""
    with tempfile.NamedTemporaryFile("r") as figures, open(os.devnull, "wb") as null, \
            open(os.devnull, "rb") as empty:
        start = time.monotonic()
        p = subprocess.run([GNU_TIME, "-o", figures.name, "-f", "%M", tool,
                            os.path.basename(image)] + args, stdin=empty, stdout=null,
                           stderr=subprocess.DEVNULL, cwd=os.path.dirname(image),
                           env=dict(os.environ, LC_ALL="C"), timeout=10 * TIME_LIMIT)
        elapsed = time.monotonic() - start
        kib = int(figures.read().strip().splitlines()[-1])
    return elapsed, kib * 1024, p.returncode


class ExfatCase:
    """A damaged exFAT image of exfat_cases, run with `args` and ending
    with exit status `rc`. Lean: whatever the volume claims, 16 MiB above
    its FAT at most."""

    def __init__(self, damage, args, rc):
        self.damage, self.args, self.rc = damage, args, rc
        self.name = "exfat_%s%s" % (damage.name, "_check" if "--check" in args else "")
        self.error, self.lean = None, True

    def image(self, work):
        return self.damage.build().save(os.path.join(work, self.name + ".img"))


def exfat_fat_bytes(image):
    """FatLength sectors (offset 84) of 2^BytesPerSectorShift (offset 108)."""
    with open(image, "rb") as f:
        boot = f.read(512)
    return struct.unpack_from("<I", boot, 84)[0] << min(boot[108], 12)


def exfat_cases_to_run():
    out = []
    for damage in exfat_cases.DAMAGED:
        out.append(ExfatCase(damage, ["-l", "-D"], 0))
        out.append(ExfatCase(damage, ["--check"], damage.check))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "linux", "fatscope"))
    ap.add_argument("--work", default=None, help="where the images are made")
    ap.add_argument("--keep", action="store_true",
                    help="keep each image (otherwise it goes once it is measured)")
    opts = ap.parse_args()
    work = opts.work or tempfile.mkdtemp(prefix="fatscope-resources-")
    os.makedirs(work, exist_ok=True)
    tool = os.path.abspath(opts.tool)

    print("%-20s %12s %9s %12s %12s  %s" % ("case", "source", "time s", "peak RSS",
                                           "RSS-source", "result"))
    failed = []
    for case in damaged_cases.cases() + partition_cases.cases() + exfat_cases_to_run():
        image = case.image(work)
        size = os.path.getsize(image)
        seconds, rss, rc = measure(tool, image, case.args)
        problems = []
        # A run that ends in the error report exits with 2.
        expected_rc = getattr(case, "rc", 2 if case.error else 0)
        if rc != expected_rc:
            problems.append("exit %d" % rc)
        if seconds >= TIME_LIMIT:
            problems.append("over %.0f s" % TIME_LIMIT)
        if rss - size >= MEMORY_ABOVE_SOURCE:
            problems.append("over 64 MiB above the source")
        fat = exfat_fat_bytes(image) if isinstance(case, ExfatCase) else fat_bytes(image)
        if case.lean and rss - fat >= LEAN_ABOVE_FAT:
            problems.append("over 16 MiB above the FAT")
        print("%-20s %10.1f M %9.2f %10.1f M %10.1f M  %s" % (
            case.name, size / 2**20, seconds, rss / 2**20, (rss - size) / 2**20,
            "; ".join(problems) or "ok"))
        if problems:
            failed.append(case.name)
        if not opts.keep:
            for path in (image, image + ".ok"):
                if os.path.exists(path):
                    os.remove(path)
    if not opts.keep and not opts.work:
        os.rmdir(work)
    if failed:
        print("bounds broken by: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
