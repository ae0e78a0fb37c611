#!/usr/bin/env python3
"""Times fatscope against its peers on large FAT32 volumes.

Builds a Release binary, makes the benchmark volumes when they are missing
(sparse images in a cache folder outside the repository), runs hyperfine on
fatscope and the peers side by side, and prints a table of medians with the
ratio of each peer to fatscope. Then: instructions per listed entry from
callgrind on a smaller copy of volume 1, the census rate of volume 2's FAT
apart from its read, and the peak memory on volume 1.

Every row is timed by hyperfine -N: each command runs by itself, without a
shell around it (whose start-up hyperfine cannot subtract from a command of
a few milliseconds), in the cache folder, its standard input and output on
/dev/null.

  bench/bench.py            everything
  bench/bench.py --volumes  only make the volumes
  bench/bench.py --quick    one timed run per command
  bench/bench.py --before build/before/fatscope
                            also time an older fatscope on volumes 1, 2
                            and 4 (the listing, the census, the long chain)
  bench/bench.py --listing  only -L and -l beside mdir on volume 1
  bench/bench.py --machine  only --json beside mdir -/ -a and --body beside
                            fls -r -m / on volume 1
  bench/bench.py --check-only
                            only the consistency rows: fatscope --check
                            beside fsck.fat -n on volumes 1 and 2
  bench/bench.py --badmap    only --badmap: a ddrescue mapfile of 10,000 bad
                            ranges in known directories' clusters of volume
                            1, beside the plain listing, the list checked
  bench/bench.py --map-only
                            only the picture's rows: fatscope --map (the
                            terminal's map and the SVG) beside fatscope
                            --check on volumes 1 and 2
  bench/bench.py --fat16 [--before build/before/fatscope]
                            only -L and -l beside mdir -/ -a on the FAT16
                            volume 5; with --before, also the FAT32 listing
                            of volume 1 beside that older fatscope
  bench/bench.py --pairs    only the speed figures: each fatscope command
                            beside its peer, round by round (fatscope, the
                            peer, fatscope, the peer, ...), on volumes 1, 2,
                            6, the one-stamp copy of 1 and the exFAT card;
                            the median of the rounds' ratios and their range
  bench/bench.py --exfat    only the exFAT cards: -l beside fls -r -p and
                            --check beside fsck.exfat -n on the 64 GiB card
                            of 20,000 files and the 256 GiB one, with
                            fatscope --check on the FAT32 volume 2 for scale
"""
import argparse
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
FATSCOPE = os.path.join(BUILD, "fatscope")
CENSUS_BENCH = os.path.join(BUILD, "bench", "census_bench")
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "fatscope-bench")
GiB = 1 << 30

# mtools writes local time; keep the stamps and the checks stable.
ENV = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1", LC_ALL="C")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def run(cmd, **kw):
    kw.setdefault("env", ENV)
    return subprocess.run(cmd, check=True, **kw)


# ---------------------------------------------------------------- tools

def ensure_tools(hyperfine=True):
    need = []
    # The interleaved rows time each run themselves: hyperfine only for the rest.
    tools = (("hyperfine", "hyperfine"),) if hyperfine else ()
    tools += (("mcopy", "mtools"), ("mkfs.fat", "dosfstools"), ("valgrind", "valgrind"),
              ("cmake", "cmake"), ("g++", "g++"), ("/usr/bin/time", "time"),
              ("mkfs.exfat", "exfatprogs"), ("fls", "sleuthkit"))
    for cmd, pkg in tools:
        if not shutil.which(cmd) and not os.path.exists("/usr/sbin/" + cmd):
            need.append(pkg)
    if not need:
        return
    log("installing: " + " ".join(need))
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + need,
                   check=True, env=env)


def tool(name):
    return shutil.which(name) or "/usr/sbin/" + name


def build():
    log("building Release binary in build/bench")
    run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DFATSCOPE_TESTS=OFF",
         "-DFATSCOPE_BENCH=ON"], stdout=subprocess.DEVNULL)
    jobs = os.environ.get("JOBS") or str(os.cpu_count() or 2)  # as the Makefile takes it
    run(["cmake", "--build", BUILD, "-j", jobs], stdout=subprocess.DEVNULL)


# -------------------------------------------------------------- volumes

def mkfs(path, size, label, width=("-F", "32", "-S", "512", "-s", "8")):
    """A sparse image, FAT32 with 512-byte sectors and 4 KiB clusters unless
    `width` says otherwise."""
    with open(path, "wb") as f:
        f.truncate(size)
    run([tool("mkfs.fat"), *width, "-i", "0BE4C400", "-n", label, path],
        stdout=subprocess.DEVNULL)


def host_tree(top, dirs, files_per_dir, one_stamp=False):
    """Empty files with 8.3 names (no long-name entries), stamps spread over
    the years so the dates differ from line to line; with `one_stamp`, every
    file and folder carries the same stamp, as on a card filled by one copy."""
    base = 946684800  # 2000-01-01
    for d in range(dirs):
        dpath = os.path.join(top, "D%04d" % d)
        os.mkdir(dpath)
        for i in range(files_per_dir):
            fd = os.open(os.path.join(dpath, "F%05d.DAT" % i), os.O_CREAT | os.O_WRONLY, 0o644)
            t = base if one_stamp else base + (d * files_per_dir + i) * 617
            os.utime(fd, (t, t))
            os.close(fd)
        t = base if one_stamp else base + d * 86400
        os.utime(dpath, (t, t))


def copy_tree(image, top):
    names = sorted(os.listdir(top))
    run(["mcopy", "-s", "-m", "-i", image] + [os.path.join(top, n) for n in names] + ["::"])


def make_tree_volume(path, size, label, dirs, files_per_dir, one_stamp=False, **width):
    tmp = path + ".part"
    t0 = time.time()
    mkfs(tmp, size, label, **width)
    with tempfile.TemporaryDirectory(dir=CACHE, prefix="tree-") as top:
        host_tree(top, dirs, files_per_dir, one_stamp)
        log("  host tree of %d files made in %.0f s; copying" % (dirs * files_per_dir,
                                                                time.time() - t0))
        copy_tree(tmp, top)
    os.rename(tmp, path)
    log("  %s made in %.0f s" % (os.path.basename(path), time.time() - t0))


def make_volume3(path):
    """Built with the project's image builder: a directory BIG of 65,533
    empty files (65,535 entries with "." and ".."), and a directory LONG whose
    chain is 100,000 clusters taken at a stride of 3, so no two follow each
    other on the disk. LONG's end mark is in its first cluster; the listing
    still reads every cluster of the chain, the rest of which are holes."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
    import fatimg
    t0 = time.time()
    v = fatimg.Volume(total_sectors=2 * GiB // 512, sectors_per_cluster=8, label=b"BENCH3")
    big = v.root.dir("BIG")
    for i in range(65533):
        big.file("F%05d.DAT" % i, size=0, date=fatimg.dos_date(2000 + i % 100, 1 + i % 12,
                                                               1 + i % 28),
                 time=fatimg.dos_time(i % 24, i % 60, i % 60))
    v.root.dir("LONG", chain=[200000 + 3 * i for i in range(100000)])
    v.save(path + ".part")
    os.rename(path + ".part", path)
    log("  %s made in %.0f s" % (os.path.basename(path), time.time() - t0))


def make_volume4(path):
    """The damaged set's long chain: a 1 GiB root chain through every data
    cluster, three entries and then the end mark."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import damaged_cases
    t0 = time.time()
    damaged_cases.long_chain(path + ".part")
    os.rename(path + ".part", path)
    log("  %s made in %.0f s" % (os.path.basename(path), time.time() - t0))


def make_exfat_card(path):
    """A camera card as formatters lay it out: 64 GiB, 128 KiB clusters,
    20,000 photos of 1.5 to 4 MB in 100 folders (allocated, not written, so
    the image stays sparse; one in ten FAT-chained), and 100 deleted sets.
    Built with the project's exFAT image builder."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
    import exfatimg
    t0 = time.time()
    v = exfatimg.Volume(size=64 * GiB, cluster_size=128 << 10, label="CARD64", serial=0x64CA4D00)
    dcim = v.root.dir("DCIM", stamp=(2023, 6, 1, 8, 0, 0))
    for d in range(100):
        folder = dcim.dir("%03dCANON" % (100 + d), stamp=(2023, 6, 1 + d % 28, 8, d % 60, 0))
        for i in range(200):
            n = d * 200 + i
            folder.file("IMG_%04d.JPG" % i, size=1500000 + n * 7919 % 2500000,
                        fat_chain=n % 10 == 0, utc=60 * (n % 3),
                        stamp=(2023, 6 + n % 6, 1 + n % 28, n % 24, n % 60, n % 60, n % 100))
            if i % 200 == 199:
                folder.file("IMG_%04d.CR2" % i, size=25 << 20, deleted=True)
    v.save(path)
    log("  %s made in %.0f s" % (os.path.basename(path), time.time() - t0))


def exfat_formatted(size, cluster, label):
    """Maker of an empty exFAT volume, formatted by mkfs.exfat."""
    def make(path):
        with open(path + ".part", "wb") as f:
            f.truncate(size)
        run([tool("mkfs.exfat"), "-c", str(cluster), "-L", label, path + ".part"],
            stdout=subprocess.DEVNULL)
        os.rename(path + ".part", path)
    return make


def formatted(size, label):
    """Maker of an empty volume."""
    def make(path):
        mkfs(path + ".part", size, label)
        os.rename(path + ".part", path)
    return make


VOLUMES = {
    # name: (description, maker)
    "vol1.img": ("1,000,000 files in 1,000 directories, 8 GiB",
                 lambda p: make_tree_volume(p, 8 * GiB, "BENCH1", 1000, 1000)),
    "vol1-stamp.img": ("vol1.img with one stamp on every entry (a card filled by one copy)",
                       lambda p: make_tree_volume(p, 8 * GiB, "BENCH1T", 1000, 1000,
                                                  one_stamp=True)),
    "vol1-small.img": ("50,000 files in 50 directories, 1 GiB (callgrind)",
                       lambda p: make_tree_volume(p, 1 * GiB, "BENCH1S", 50, 1000)),
    "vol1-empty.img": ("vol1-small.img without its files (callgrind's fixed cost)",
                       formatted(1 * GiB, "BENCH1S")),
    "vol2.img": ("256 GiB, 4 KiB clusters: a FAT of 64M entries", formatted(256 * GiB, "BENCH2")),
    "vol3.img": ("one directory of 65,535 entries, one chain of 100,000 clusters", make_volume3),
    "vol4.img": ("1 GiB, a root chain through all 261,628 data clusters, three entries",
                 make_volume4),
    "vol5.img": ("FAT16, 60,000 files in 60 directories, 512 MiB",
                 lambda p: make_tree_volume(p, 512 << 20, "BENCH5", 60, 1000,
                                            width=("-F", "16"))),
    # Just under 2 GiB: 2 GiB of 32 KiB clusters would be 65,536 clusters,
    # more than FAT16 holds.
    "vol6.img": ("FAT16, 60,000 files in 60 directories, 2047 MiB, 32 KiB clusters",
                 lambda p: make_tree_volume(p, 2047 << 20, "BENCH6", 60, 1000,
                                            width=("-F", "16", "-S", "512", "-s", "64"))),
    "exfat1.img": ("exFAT card, 64 GiB, 128 KiB clusters, 20,000 files in 100 folders",
                   make_exfat_card),
    "exfat2.img": ("exFAT, 256 GiB, 128 KiB clusters, as mkfs.exfat leaves it",
                   exfat_formatted(256 * GiB, 128 << 10, "CARD256")),
}


def make_volumes(names=None):
    os.makedirs(CACHE, exist_ok=True)
    for name, (what, maker) in VOLUMES.items():
        if names is not None and name not in names:
            continue
        path = os.path.join(CACHE, name)
        if os.path.exists(path):
            continue
        log("making %s: %s" % (name, what))
        maker(path)


# ------------------------------------------------------------- measuring

LISTING_LINE = re.compile(rb"^\d\d.\d\d.\d{4}  \d\d.\d\d  .{10}  \\", re.M)


def command_line(argv):
    # hyperfine -N splits this as a shell would, and runs the command itself
    # (no shell: a shell's start-up is near a FAT16 listing's whole time),
    # with standard input and output on /dev/null. Images are named relative
    # to the cache folder: a fatscope argument that begins with "/" would
    # open the device menu.
    return " ".join(shlex.quote(a) for a in argv)


def check_fatscope(binary, image):
    """Runs fatscope once (which also warms the page cache) and returns the
    number of listed entries; stops the benchmark when the run failed."""
    p = subprocess.run([binary, image], cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE)
    out = p.stdout
    if p.returncode != 0 or b"\nException: " in out:
        raise SystemExit("fatscope failed on %s:\n%s" % (image, out[-500:].decode("latin-1")))
    return len(LISTING_LINE.findall(out))


def probe(argv):
    """One untimed run, which warms the page cache; returns its wall time."""
    t0 = time.time()
    subprocess.run(argv, cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.time() - t0


def runs_for(seconds, quick):
    """As many runs as fit in about half a minute, 1 to 10, or up to 50 for
    a command under 50 ms, whose median a few runs slowed by the other
    work of a shared machine would move."""
    if quick:
        return 1
    return max(1, min(50 if seconds < 0.05 else 10, int(30 / max(seconds, 1e-3))))


def hyperfine(name, argv, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as js:
        # -i: fsck.fat exits non-zero when it finds something to report.
        run([tool("hyperfine"), "-N", "--style", "basic", "-i", "-r", str(runs), "--export-json",
             js.name, "-n", name, command_line(argv)], cwd=CACHE, stdout=sys.stderr)
        result = json.load(open(js.name))["results"][0]
    result["runs"] = runs
    return result


def timed_run(argv):
    """(wall, user+sys) seconds of one run of `argv` by itself: spawned
    without a shell, in the cache folder, standard input at its end and its
    output on /dev/null; the system's own accounting of the finished child."""
    null_in = os.open(os.devnull, os.O_RDONLY)
    null_out = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, null_in, 0), (os.POSIX_SPAWN_DUP2, null_out, 1),
               (os.POSIX_SPAWN_DUP2, null_out, 2)]
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, ENV, file_actions=actions)
        _, _, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    finally:
        os.close(null_in)
        os.close(null_out)
    return wall, usage.ru_utime + usage.ru_stime


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def interleaved(commands, quick, budget=30.0):
    """Runs the commands in turn, round after round (A B C, A B C, ...), one
    untimed round first, as many rounds as fit in about `budget` seconds (3
    to 40; 1 with `quick`). A machine whose speed drifts from minute to
    minute slows the commands of one round alike, so the ratio of two
    commands taken round by round holds where their separate medians would
    not. Returns {name: [(wall, cpu), ...]}, a pair per round."""
    here = os.getcwd()
    os.chdir(CACHE)  # images are named relative to it (see command_line)
    try:
        t0 = time.perf_counter()
        for argv in commands.values():
            timed_run(argv)
        warm = time.perf_counter() - t0
        # At least 3 rounds, so a round slowed by the machine's other work
        # stands out of the spread rather than making the median.
        rounds = 1 if quick else max(3, min(40, int(budget / max(warm, 1e-3))))
        times = {name: [] for name in commands}
        for _ in range(rounds):
            for name, argv in commands.items():
                times[name].append(timed_run(argv))
    finally:
        os.chdir(here)
    return times


def ratio_spread(times, peer, mine, field=0):
    """The peer's time over fatscope's, round by round: (median, min, max);
    `field` 1 for the processor time in place of the wall time."""
    r = [p[field] / max(m[field], 1e-6) for p, m in zip(times[peer], times[mine])]
    return median(r), min(r), max(r)


# The speed figures to hold: (volume, fatscope's command, peer, least ratio).
# The census is the report without options on the empty 256 GiB volume.
PAIR_TARGETS = [
    ("vol1.img", "fatscope", "mdir -/ -a", 50),
    ("vol1.img", "fatscope -L", "mdir -/ -a", 40),
    ("vol1.img", "fatscope --json", "mdir -/ -a", 30),
    ("vol1-stamp.img", "fatscope", "mdir -/ -a", 50),
    ("vol1-stamp.img", "fatscope -L", "mdir -/ -a", 40),
    ("vol1-stamp.img", "fatscope --json", "mdir -/ -a", 30),
    ("vol6.img", "fatscope -l", "mdir -/ -a", 30),
    ("vol6.img", "fatscope -L", "mdir -/ -a", 30),
    ("vol2.img", "fatscope --check", "fsck.fat -n", 50),
    ("vol2.img", "fatscope", "fsck.fat -n", 60),
    ("exfat1.img", "fatscope --check", "fsck.exfat -n", 2),
]


def pair_rows(fs, quick):
    """Every speed figure above, each volume's commands interleaved round
    by round with its peer's, all in one run; each ratio with its spread."""
    mdir = lambda image: ["mdir", "-/", "-a", "-i", image, "::"]
    peers = {"mdir -/ -a": mdir, "fsck.fat -n": lambda image: [tool("fsck.fat"), "-n", image],
             "fsck.exfat -n": lambda image: [tool("fsck.exfat"), "-n", image]}
    mine = {"fatscope": [], "fatscope -L": ["-L"], "fatscope -l": ["-l"],
            "fatscope --json": ["--json"], "fatscope --check": ["--check"]}
    results = []
    for image in dict.fromkeys(t[0] for t in PAIR_TARGETS):
        rows = [t for t in PAIR_TARGETS if t[0] == image]
        commands = {}
        for _, name, peer, _ in rows:
            commands[name] = [fs, image] + mine[name]
            commands[peer] = peers[peer](image)
        log("interleaving on %s: %s" % (image, ", ".join(commands)))
        times = interleaved(commands, quick)
        results.append((image, rows, times))
    print()
    print("Side by side, round by round (A B, A B, ...; wall medians, and the ratio of each")
    print("round's peer time to its fatscope time: median and range over the rounds):")
    print()
    print("| volume | command | rounds | median | user+sys | peer | peer median | "
          "peer / fatscope | range | user+sys ratio |")
    print("|---|---|---:|---:|---:|---|---:|---:|---:|---:|")
    checks = []
    for image, rows, times in results:
        for _, name, peer, need in rows:
            r, lo, hi = ratio_spread(times, peer, name)
            cpu = ratio_spread(times, peer, name, 1)[0]
            print("| %s | %s | %d | %s | %s | %s | %s | %.1fx | %.1fx-%.1fx | %.1fx |" % (
                image, name, len(times[name]), fmt_time(median(t[0] for t in times[name])),
                fmt_time(median(t[1] for t in times[name])), peer,
                fmt_time(median(t[0] for t in times[peer])), r, lo, hi, cpu))
            checks.append(("%s on %s at least %dx faster than %s (%.1fx, %.1fx-%.1fx)" % (
                name, image, need, peer, r, lo, hi), r >= need))
    print()
    for what, ok in checks:
        print("  %s  %s" % ("met    " if ok else "MISSED ", what))


def peak_memory_kib(argv):
    """Maximum resident set of a run, by /usr/bin/time: a process forked
    from this one would carry Python's own high-water mark with it."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, cwd=CACHE, env=ENV,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return int(out.read().split()[-1])


def read_requests(argv):
    """(requests, bytes) of a run's pread64 and read calls, by strace; the
    reads of standard input (at its end) are among them."""
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as out:
        subprocess.run(["strace", "-f", "-e", "trace=pread64,read", "-o", out.name] + argv,
                       cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        calls = [line for line in out.read().splitlines() if re.search(r"\b(pread64|read)\(", line)]
    total = 0
    for line in calls:
        m = re.search(r"= (\d+)$", line)
        total += int(m.group(1)) if m else 0
    return len(calls), total


def callgrind(binary, image):
    """(entries listed, instructions of the whole run, instructions inside
    ListDirectory, [(instructions, function)] of the costliest functions)."""
    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, "callgrind.out")
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file,
                            binary, image], cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        entries = len(LISTING_LINE.findall(p.stdout))
        total = int(re.search(rb"Collected : (\d+)", p.stderr).group(1))
        inclusive = subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file],
                                   stdout=subprocess.PIPE, check=True).stdout.decode()
        exclusive = subprocess.run(["callgrind_annotate", "--inclusive=no", out_file],
                                   stdout=subprocess.PIPE, check=True).stdout.decode()
    listing = 0
    for line in inclusive.splitlines():
        m = re.match(r"\s*([\d,]+) .*fatscope::(ListDirectory|WalkDirectory<)", line)
        if m:
            listing = max(listing, int(m.group(1).replace(",", "")))
    functions = []
    for line in exclusive.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(\S.*)", line)
        if m and "PROGRAM TOTALS" not in line:
            functions.append((int(m.group(1).replace(",", "")), function_name(m.group(2))))
    return entries, total, listing, functions[:6]


def function_name(where):
    """"file:name(args) [object]" -> name."""
    where = re.sub(r" \[[^]]*\]$", "", where).split(":", 1)[-1]
    if where.endswith(")"):
        depth = 0
        for i in range(len(where) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(where[i], 0)
            if depth == 0:
                return where[:i]
    return where


def census(image):
    out = subprocess.run([CENSUS_BENCH, image], cwd=CACHE, stdout=subprocess.PIPE, check=True,
                         text=True).stdout
    return {k: float(v) for k, v in (kv.split("=") for kv in out.split())}


def fmt_time(s):
    return "%.2f s" % s if s >= 1 else "%.1f ms" % (s * 1e3)


def print_results(results):
    """A table of hyperfine's figures, a row per command."""
    print()
    print("| command | runs | median | mean user+sys |")
    print("|---|---:|---:|---:|")
    for n, r in results.items():
        print("| %s | %d | %s | %s |" % (n, r["runs"], fmt_time(r["median"]),
                                        fmt_time(r["user"] + r["system"])))


def listing_rows(fs, mdir, quick):
    """-L and -l on volume 1 beside the default listing and mdir -/ -a (which
    prints long names too): times, ratios and peak memory."""
    image = "vol1.img"
    log("volume 1 (%s): %d entries listed" % (image, check_fatscope(fs, image)))
    commands = {"fatscope": [fs, image], "fatscope -L": [fs, image, "-L"],
                "fatscope -l": [fs, image, "-l"], "mdir -/ -a": mdir(image)}
    results = {n: hyperfine(n, argv, runs_for(probe(argv), quick)) for n, argv in commands.items()}
    memory = {n: peak_memory_kib(argv) for n, argv in commands.items()}
    print()
    print("| command | runs | median | mean user+sys | mdir / it | peak memory |")
    print("|---|---:|---:|---:|---:|---:|")
    for n, r in results.items():
        print("| %s | %d | %s | %s | %.1fx | %.1f MiB |" % (
            n, r["runs"], fmt_time(r["median"]), fmt_time(r["user"] + r["system"]),
            results["mdir -/ -a"]["median"] / r["median"], memory[n] / 1024))
    checks = [("%s at least %dx faster than mdir -/ -a (%.1fx)" % (
        n, need, results["mdir -/ -a"]["median"] / results[n]["median"]),
               results["mdir -/ -a"]["median"] / results[n]["median"] >= need)
              for n, need in (("fatscope", 50), ("fatscope -L", 40), ("fatscope -l", 20))]
    checks += [("%s within 1 MiB of the default listing's peak memory" % n,
                memory[n] - memory["fatscope"] <= 1024) for n in ("fatscope -L", "fatscope -l")]
    print()
    for what, ok in checks:
        print("  %s  %s" % ("met    " if ok else "MISSED ", what))


def machine_rows(fs, mdir, quick):
    """--json beside mdir -/ -a and --body -L beside fls -r -m / (which writes
    long names) on volume 1."""
    image = "vol1.img"
    log("volume 1 (%s): %d entries listed" % (image, check_fatscope(fs, image)))
    commands = {"fatscope --json": [fs, image, "--json"], "mdir -/ -a": mdir(image),
                "fatscope --body -L": [fs, image, "--body", "-L"],
                "fls -r -m /": [tool("fls"), "-r", "-m", "/", image]}
    results = {n: hyperfine(n, argv, runs_for(probe(argv), quick)) for n, argv in commands.items()}
    print_results(results)
    json_ratio = results["mdir -/ -a"]["median"] / results["fatscope --json"]["median"]
    body_ratio = results["fls -r -m /"]["median"] / results["fatscope --body -L"]["median"]
    print()
    for what, ratio, need in (("--json beside mdir -/ -a", json_ratio, 30),
                              ("--body -L beside fls -r -m /", body_ratio, 50)):
        print("  %s  %s: %.1fx (at least %dx)" % ("met    " if ratio >= need else "MISSED ",
                                                 what, ratio, need))


def fat16_rows(fs, mdir, quick, before):
    """-L and -l on the FAT16 volume 5 beside mdir -/ -a; with an older
    fatscope, the plain FAT32 listing of volume 1 beside it."""
    image = "vol5.img"
    commands = {"fatscope -L": [fs, image, "-L"], "fatscope -l": [fs, image, "-l"],
                "mdir -/ -a": mdir(image)}
    if before:
        commands["fatscope (volume 1)"] = [fs, "vol1.img"]
        commands["fatscope before (volume 1)"] = [before, "vol1.img"]
    results = {n: hyperfine(n, argv, runs_for(probe(argv), quick)) for n, argv in commands.items()}
    print_results(results)
    print()
    for n in ("fatscope -L", "fatscope -l"):
        ratio = results["mdir -/ -a"]["median"] / results[n]["median"]
        print("  %s  %s beside mdir -/ -a on FAT16: %.1fx (at least 30x)" % (
            "met    " if ratio >= 30 else "MISSED ", n, ratio))
    if before:
        ratio = (results["fatscope before (volume 1)"]["median"] /
                 results["fatscope (volume 1)"]["median"])
        print("  FAT32 listing of volume 1 beside the older build: %.2fx its speed" % ratio)


def exfat_rows(fs, quick):
    """-l beside fls -r -p and --check beside fsck.exfat -n, side by side,
    on the 64 GiB card of 20,000 files and the 256 GiB card; fatscope
    --check on the FAT32 volume 2 (256 GiB) for the order of the figures."""
    fls = tool("fls")
    fsck = tool("fsck.exfat")
    results, memory = {}, {}
    for vol, image in (("exFAT 64 GiB", "exfat1.img"), ("exFAT 256 GiB", "exfat2.img")):
        commands = {"fatscope -l": [fs, image, "-l"], "fls -r -p": [fls, "-r", "-p", image],
                    "fatscope --check": [fs, "--check", image], "fsck.exfat -n": [fsck, "-n", image]}
        for argv in (commands["fatscope -l"], commands["fatscope --check"]):
            p = subprocess.run(argv, cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if p.returncode != 0:
                raise SystemExit("fatscope %s failed on %s (%d):\n%s" % (
                    argv[-1], image, p.returncode, (p.stdout + p.stderr)[-500:].decode("latin-1")))
            if argv[-1] == "-l":
                log("%s (%s): %d lines listed" % (vol, image, p.stdout.count(b"\n")))
        results[vol] = {n: hyperfine(n, argv, runs_for(probe(argv), quick))
                        for n, argv in commands.items()}
        memory[vol] = {n: peak_memory_kib(commands[n]) for n in ("fatscope -l", "fatscope --check")}
    fat32 = [fs, "--check", "vol2.img"]
    results["FAT32 256 GiB"] = {"fatscope --check": hyperfine("fatscope --check", fat32,
                                                              runs_for(probe(fat32), quick))}
    print()
    print("exFAT (hyperfine medians; peak memory by /usr/bin/time):")
    print()
    print("| volume | command | runs | median | mean user+sys | peer / fatscope | peak memory |")
    print("|---|---|---:|---:|---:|---:|---:|")
    pairs = {"fls -r -p": "fatscope -l", "fsck.exfat -n": "fatscope --check"}
    for vol, rs in results.items():
        for n, r in rs.items():
            ratio = ""
            if n in pairs:
                ratio = "%.1fx" % (r["median"] / rs[pairs[n]]["median"])
            kib = memory.get(vol, {}).get(n)
            print("| %s | %s | %d | %s | %s | %s | %s |" % (
                vol, n, r["runs"], fmt_time(r["median"]), fmt_time(r["user"] + r["system"]),
                ratio, "" if kib is None else "%.1f MiB" % (kib / 1024)))
    card = results["exFAT 64 GiB"]
    fat32_check = results["FAT32 256 GiB"]["fatscope --check"]["median"]
    print()
    for what, ratio, need in (
            ("-l on the 64 GiB card beside fls -r -p",
             card["fls -r -p"]["median"] / card["fatscope -l"]["median"], 10),
            ("--check on the 64 GiB card beside fsck.exfat -n",
             card["fsck.exfat -n"]["median"] / card["fatscope --check"]["median"], 2)):
        print("  %s  %s: %.1fx (at least %dx)" % ("met    " if ratio >= need else "MISSED ", what,
                                                 ratio, need))
    # "Within the FAT32 figures' order": at most 10x the time of --check on
    # the FAT32 volume of 256 GiB.
    for vol in ("exFAT 64 GiB", "exFAT 256 GiB"):
        for n in ("fatscope -l", "fatscope --check"):
            mine = results[vol][n]["median"]
            print("  %s  %s on the %s card: %s, FAT32 --check on 256 GiB %s (at most 10x it)" % (
                "met    " if mine <= 10 * fat32_check else "MISSED ", n, vol.split(" ", 1)[1],
                fmt_time(mine), fmt_time(fat32_check)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--volumes", action="store_true", help="only make the volumes")
    ap.add_argument("--quick", action="store_true", help="one timed run per command")
    ap.add_argument("--fatscope", help="time this fatscope binary instead of the one built")
    ap.add_argument("--listing", action="store_true",
                    help="only the listing options' rows: -L and -l beside mdir on volume 1")
    ap.add_argument("--machine", action="store_true",
                    help="only --json beside mdir and --body beside fls -r -m / on volume 1")
    ap.add_argument("--before",
                    help="an older fatscope binary, timed beside it on volumes 1, 2 and 4")
    ap.add_argument("--fat16", action="store_true",
                    help="only -L and -l beside mdir on the FAT16 volume 5")
    ap.add_argument("--badmap", action="store_true",
                    help="only --badmap with 10,000 bad ranges beside the plain listing")
    ap.add_argument("--exfat", action="store_true",
                    help="only the exFAT cards: -l beside fls -r -p, --check beside fsck.exfat -n")
    ap.add_argument("--check-only", action="store_true",
                    help="only fatscope --check beside fsck.fat -n on volumes 1 and 2")
    ap.add_argument("--pairs", action="store_true",
                    help="only the speed figures, each beside its peer round by round")
    ap.add_argument("--map-only", action="store_true",
                    help="only fatscope --map beside fatscope --check on volumes 1 and 2")
    args = ap.parse_args()
    ensure_tools(hyperfine=not args.pairs)
    if args.pairs:
        make_volumes(list(dict.fromkeys(t[0] for t in PAIR_TARGETS)))
        build()
        return pair_rows(os.path.abspath(args.fatscope) if args.fatscope else FATSCOPE,
                         args.quick)
    if args.map_only:
        make_volumes(["vol1.img", "vol2.img"])
        build()
        fs = os.path.abspath(args.fatscope) if args.fatscope else FATSCOPE
        print_map(map_plan(fs, args.quick))
        return
    make_volumes()
    if args.volumes:
        return
    build()
    fs = os.path.abspath(args.fatscope) if args.fatscope else FATSCOPE
    before = os.path.abspath(args.before) if args.before else None
    mdir = lambda image: ["mdir", "-/", "-a", "-i", image, "::"]
    fsck = lambda image: [tool("fsck.fat"), "-n", image]
    if args.listing:
        return listing_rows(fs, mdir, args.quick)
    if args.machine:
        return machine_rows(fs, mdir, args.quick)
    if args.fat16:
        return fat16_rows(fs, mdir, args.quick, before)
    if args.badmap:
        return print_badmap(badmap_plan(fs, args.quick))
    if args.exfat:
        return exfat_rows(fs, args.quick)
    check_rows = check_plan(fs, fsck, args.quick)
    badmap = badmap_plan(fs, args.quick)
    map_rows = map_plan(fs, args.quick)
    if args.check_only:
        print_check(check_rows, fs)
        return
    older = {"fatscope before": lambda image: [before, image]} if before else {}
    plan = [
        ("1", "vol1.img", dict({"mdir -/ -a": mdir, "fsck.fat -n": fsck,
                                "fatscope -L": lambda image: [fs, image, "-L"],
                                "fatscope -l": lambda image: [fs, image, "-l"]}, **older)),
        ("2", "vol2.img", dict({"fsck.fat -n": fsck}, **older)),
        # fsck.fat takes minutes here (2.5 min seen): it compares the names
        # of the 65,535-entry directory pairwise.
        ("3", "vol3.img", {"mdir -/ -a": mdir}),
        ("4", "vol4.img", dict({"mdir -/ -a": mdir}, **older)),
    ]

    rows = []
    for vol, image, peers in plan:
        entries = check_fatscope(fs, image)
        commands = {"fatscope": [fs, image]}
        commands.update({name: make(image) for name, make in peers.items()})
        log("volume %s (%s): %d entries listed" % (vol, image, entries))
        results = {}
        for name, argv in commands.items():
            results[name] = hyperfine(name, argv, runs_for(probe(argv), args.quick))
        rows.append((vol, results))

    log("callgrind on vol1-small.img and vol1-empty.img")
    cg = callgrind(fs, "vol1-small.img")
    cg_empty = callgrind(fs, "vol1-empty.img")
    log("census of vol2.img")
    c = census("vol2.img")
    memory = {"fatscope": peak_memory_kib([fs, "vol1.img"]),
              "mdir -/ -a": peak_memory_kib(mdir("vol1.img"))}
    memory4 = {"fatscope": peak_memory_kib([fs, "vol4.img"])}
    if before:
        memory4["fatscope before"] = peak_memory_kib([before, "vol4.img"])
    fat4_kib = 4 * (1 << 30) // 4096 // 1024  # one FAT entry per 4 KiB cluster
    requests = {"vol1.img": read_requests([fs, "vol1.img"]),
                "vol4.img": read_requests([fs, "vol4.img"])}

    print()
    print("Volumes in %s:" % CACHE)
    for name, (what, _) in VOLUMES.items():
        print("  %-15s %s" % (name, what))
    print()
    print("Wall-clock medians from hyperfine (stdin /dev/null, stdout /dev/null):")
    print()
    print("| volume | command | runs | median | mean user+sys | peer / fatscope |")
    print("|---|---|---:|---:|---:|---:|")
    for vol, results in rows:
        base = results["fatscope"]
        for name, r in results.items():
            ratio = "" if name == "fatscope" else "%.1fx (cpu %.1fx)" % (
                r["median"] / base["median"], (r["user"] + r["system"]) /
                max(base["user"] + base["system"], 1e-6))
            print("| %s | %s | %d | %s | %s | %s |" % (vol, name, r["runs"], fmt_time(r["median"]),
                                                      fmt_time(r["user"] + r["system"]), ratio))
    entries, total, listing, top = cg
    fixed = cg_empty[1]
    print()
    print("Instructions (callgrind), vol1-small.img, %d entries listed:" % entries)
    print("  whole run        %6.0f per entry (%d)" % (total / entries, total))
    print("  less a run on the same volume empty (%d: start-up, census)  %6.0f per entry" %
          (fixed, (total - fixed) / entries))
    print("  inside ListDirectory %6.0f per entry" % (listing / entries))
    for ir, name in top:
        print("    %6.1f per entry  %s" % (ir / entries, name))
    print()
    print("Census of vol2.img, FAT of %.0f MiB (%d entries) in memory: %.1f ms = %.2f GB/s; "
          "its one read: %.1f ms (%.2f GB/s, from the page cache)" %
          (c["fat_bytes"] / 2**20, c["entries"], c["census_s"] * 1e3, c["census_gbps"],
           c["read_s"] * 1e3, c["read_gbps"]))
    print("Peak memory (max RSS) on vol1.img: " +
          ", ".join("%s %.1f MiB" % (n, kib / 1024) for n, kib in memory.items()))
    print("Peak memory (max RSS) on vol4.img (a FAT of %d KiB): " % fat4_kib +
          ", ".join("%s %.1f MiB" % (n, kib / 1024) for n, kib in memory4.items()))
    for image, (count, nbytes) in requests.items():
        print("Read requests of fatscope on %s (strace, pread64 and read): %d, %.1f MiB" %
              (image, count, nbytes / 2**20))

    vol1, vol2, vol3, vol4 = rows[0][1], rows[1][1], rows[2][1], rows[3][1]
    speedup = lambda results, peer: results[peer]["median"] / results["fatscope"]["median"]
    checks = [
        ("volume 1 at least 50x faster than mdir -/ -a", speedup(vol1, "mdir -/ -a") >= 50),
        ("volume 2 at least 60x faster than fsck.fat -n", speedup(vol2, "fsck.fat -n") >= 60),
        ("volume 3 at least 3x faster than mdir -/ -a", speedup(vol3, "mdir -/ -a") >= 3),
        ("at most 1,100 read requests on volume 1", requests["vol1.img"][0] <= 1100),
        ("peak memory on volume 4 under 16 MiB above its FAT",
         memory4["fatscope"] - fat4_kib < 16 * 1024),
        ("at most 208 instructions per listed entry (whole run)", round(total / entries) <= 208),
        ("census of volume 2 at 2 GB/s or more", c["census_gbps"] >= 2),
        ("peak memory on volume 1 below 64 MiB", memory["fatscope"] < 64 * 1024),
    ]
    if before:
        checks.append(("volume 4 at least 20x faster than the older build",
                       speedup(vol4, "fatscope before") >= 20))
        checks.append(("volume 1 no slower than the older build",
                       speedup(vol1, "fatscope before") >= 0.95))
    print()
    for what, ok in checks:
        print("  %s  %s" % ("met    " if ok else "MISSED ", what))
    print_check(check_rows, fs)
    print_badmap(badmap)
    print_map(map_rows)
    exfat_rows(fs, args.quick)
    pair_rows(fs, args.quick)


def check_plan(fs, fsck, quick):
    """fatscope --check and fsck.fat -n, side by side in one run, on the
    million-file volume and on the 256 GiB one."""
    rows = []
    for vol, image in (("1", "vol1.img"), ("2", "vol2.img")):
        commands = {"fatscope --check": [fs, "--check", image], "fsck.fat -n": fsck(image)}
        results = {name: hyperfine(name, argv, runs_for(probe(argv), quick))
                   for name, argv in commands.items()}
        rows.append((vol, image, results))
    return rows


def badmap_plan(fs, quick):
    """--badmap with a ddrescue mapfile of 10,000 bad ranges, each a sector
    of a directory's cluster on the million-file volume (its files are
    empty, so the directories hold every cluster), beside the plain listing
    in one run. The answer must name exactly the directories hit."""
    image = "vol1.img"
    listing = subprocess.run([fs, "--json", "--runs", "--list-only", image], cwd=CACHE, env=ENV,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True).stdout
    dirs = []
    for line in listing.splitlines():
        if b'"kind":"dir"' not in line:
            continue
        o = json.loads(line)
        clusters = [c for first, count in o["runs"] for c in range(first, first + count)]
        dirs.append((o["path"], clusters))
    with open(os.path.join(CACHE, image), "rb") as f:
        boot = f.read(512)
    bps, spc, reserved, fats = boot[11] | boot[12] << 8, boot[13], boot[14] | boot[15] << 8, boot[16]
    spf = int.from_bytes(boot[36:40], "little")
    data = reserved + fats * spf
    rng = random.Random(29)
    picked = set()
    # One sector in every directory first, then more in random ones.
    while len(picked) < 10000:
        path, clusters = dirs[len(picked)] if len(picked) < len(dirs) else rng.choice(dirs)
        c = rng.choice(clusters)
        picked.add((data + (c - 2) * spc + rng.randrange(spc), path))
    hit = {path for _, path in picked}
    sectors = sorted(s for s, _ in picked)
    mapfile = os.path.join(CACHE, "vol1-10000.map")
    with open(mapfile, "w") as f:
        f.write("# Mapfile. Created by bench.py\n0x00000000  +  1\n")
        pos = 0
        for s in sectors:
            at = s * bps
            if at > pos:
                f.write("0x%08X  0x%08X  +\n" % (pos, at - pos))
            f.write("0x%08X  0x%08X  -\n" % (at, bps))
            pos = at + bps
    answer = subprocess.run([fs, "--json", "--badmap", os.path.basename(mapfile), image],
                            cwd=CACHE, env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            check=True).stdout
    named = {json.loads(l)["path"] for l in answer.splitlines() if b'"type":"damaged"' in l}
    commands = {"fatscope (plain listing)": [fs, image],
                "fatscope --badmap": [fs, "--badmap", os.path.basename(mapfile), image]}
    results = {name: hyperfine(name, argv, runs_for(probe(argv), quick))
               for name, argv in commands.items()}
    memory = {name: peak_memory_kib(argv) for name, argv in commands.items()}
    memory["fatscope --check"] = peak_memory_kib([fs, "--check", image])
    return {"ranges": len(sectors), "hit": hit, "named": named, "results": results,
            "memory": memory}


def print_badmap(b):
    print()
    print("A failing card: --badmap with %d bad ranges on volume 1 (hyperfine medians):" %
          b["ranges"])
    print()
    print("| command | runs | median | peak memory |")
    print("|---|---:|---:|---:|")
    for name, r in b["results"].items():
        print("| %s | %d | %s | %.1f MiB |" % (name, r["runs"], fmt_time(r["median"]),
                                              b["memory"][name] / 1024))
    print("| fatscope --check | | | %.1f MiB |" % (b["memory"]["fatscope --check"] / 1024))
    plain = b["results"]["fatscope (plain listing)"]["median"]
    mine = b["results"]["fatscope --badmap"]["median"]
    checks = [
        ("--badmap names every directory hit and nothing else (%d)" % len(b["hit"]),
         b["named"] == b["hit"]),
        ("--badmap at most 2x the plain listing (%.2fx)" % (mine / plain), mine <= 2 * plain),
        ("--badmap's memory within --check's + 16 MiB for the queries",
         b["memory"]["fatscope --badmap"] <= b["memory"]["fatscope --check"] + 16 * 1024),
    ]
    print()
    for what, ok in checks:
        print("  %s  %s" % ("met    " if ok else "MISSED ", what))


def print_check(rows, fs):
    print()
    print("Consistency check (hyperfine medians; peak memory by /usr/bin/time):")
    print()
    print("| volume | fatscope --check | fsck.fat -n | fsck / fatscope | peak memory --check |")
    print("|---|---:|---:|---:|---:|")
    checks = []
    for vol, image, r in rows:
        mine, peer = r["fatscope --check"]["median"], r["fsck.fat -n"]["median"]
        kib = peak_memory_kib([fs, "--check", image])
        print("| %s | %s | %s | %.1fx | %.1f MiB |" % (vol, fmt_time(mine), fmt_time(peer),
                                                     peer / mine, kib / 1024))
        checks.append(("--check on volume %s at least 20x faster than fsck.fat -n" % vol,
                       peer / mine >= 20))
    print()
    for what, ok in checks:
        print("  %s  %s" % ("met    " if ok else "MISSED ", what))


def map_plan(fs, quick):
    """fatscope --map, on the console and as an SVG file, beside fatscope
    --check, side by side in one run on the million-file volume and on the
    256 GiB one, and the peak memory of each."""
    svg = os.path.join(tempfile.gettempdir(), "fatscope-bench-map.svg")
    rows = []
    for vol, image in (("1", "vol1.img"), ("2", "vol2.img")):
        commands = {"fatscope --check": [fs, "--check", image],
                    "fatscope --map": [fs, "--map", image],
                    "fatscope --map=FILE.svg": [fs, "--map=" + svg, image]}
        results = {name: hyperfine(name, argv, runs_for(probe(argv), quick))
                   for name, argv in commands.items()}
        memory = {name: peak_memory_kib(argv) for name, argv in commands.items()}
        rows.append((vol, results, memory))
    if os.path.exists(svg):
        os.remove(svg)
    return rows


def print_map(rows):
    print()
    print("The picture (hyperfine medians; peak memory by /usr/bin/time):")
    print()
    print("| volume | command | runs | median | mean user+sys | / --check | peak memory |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for vol, results, memory in rows:
        check = results["fatscope --check"]
        for name, r in results.items():
            print("| %s | %s | %d | %s | %s | %.2fx | %.1f MiB |" % (
                vol, name, r["runs"], fmt_time(r["median"]), fmt_time(r["user"] + r["system"]),
                r["median"] / check["median"], memory[name] / 1024))
    print()
    # The 256 GiB volume is the one the picture is held to. A few per cent
    # of time and 1 MiB of resident memory are the noise of one shared
    # machine.
    vol, results, memory = rows[-1]
    check = results["fatscope --check"]
    for name, extra in (("fatscope --map", 1024), ("fatscope --map=FILE.svg", 1024)):
        for what, ok in (
                ("%s at most the time of --check on volume %s (within 5%%)" % (name, vol),
                 results[name]["median"] <= 1.05 * check["median"]),
                ("%s within the memory of --check on volume %s (+%d MiB)" % (name, vol,
                                                                          extra // 1024),
                 memory[name] <= memory["fatscope --check"] + extra)):
            print("  %s  %s" % ("met    " if ok else "MISSED ", what))


if __name__ == "__main__":
    main()
