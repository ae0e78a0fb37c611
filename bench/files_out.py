#!/usr/bin/env python3
"""Times --extract and --cat against their peers, side by side in one run.

Volumes, made once in the bench cache (sparse images):
  card     a camera card: FAT32, 2 GiB holding 400 files of 1-8 MiB in
           DCIM folders (--size-mib, --files change it);
  million  bench.py's vol1.img: 1,000,000 empty files in 1,000 folders;
  small    the same tree with 1 to 512 bytes in every file (FAT32, 1 GiB,
           512-byte clusters), so every tool makes every file; not in the
           default set: removing a million written files between runs
           takes minutes here;
  big      one file of 1 GiB, for --cat.

The commands of a volume run in turn, one run each per round (A B C A B C
...), so a machine whose speed drifts slows them alike:

  fatscope --extract DIR      beside  mcopy -s (mtools) and tsk_recover -a
                                      (The Sleuth Kit), on card and million
  fatscope --cat (1 GiB file) beside  cat of the same bytes in a host file

On million, --floor adds a row that only makes its million empty files
(open with O_CREAT|O_EXCL, close; no stamps, no volume read) in eight
processes, each its own folders': what any tool must spend to write that
tree here, whatever it does beside.

Every tool's DIR is made in the bench cache (a disk), or with --dest in
another folder, the same for all tools: on a tmpfs (--dest /dev/shm) a
run measures the tools rather than the disk's file system. The folder
made there is removed at the end.

Before each run, untimed, DIR is removed and the page cache's dirty pages
are written out (sync), so no run pays for the one before. Wall time is
the median of the runs, with their range; user+sys from the system's own
accounting of the finished command.

  bench/files_out.py [--volumes card,million,big,small] [--runs 5]
                     [--size-mib 2048] [--files 400] [--tool build/linux/fatscope]
                     [--floor] [--dest FOLDER]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "fatscope-bench")
ENV = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1", LC_ALL="C")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def make_volume(path, size_mib, fill, sectors_per_cluster=32):
    """A FAT32 volume of `size_mib` that mcopy -s -m fills with the tree
    `fill(host)` writes."""
    log("making %s" % path)
    with open(path + ".partial", "wb") as f:
        f.truncate(size_mib << 20)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", str(sectors_per_cluster), path + ".partial"],
                   check=True, stdout=subprocess.DEVNULL, env=ENV)
    host = tempfile.mkdtemp(prefix="fatscope-card-", dir=CACHE)
    try:
        fill(host)
        subprocess.run(["mcopy", "-s", "-m", "-i", path + ".partial"] +
                       [os.path.join(host, n) for n in sorted(os.listdir(host))] + ["::"],
                       check=True, env=ENV)
    finally:
        shutil.rmtree(host)
    os.replace(path + ".partial", path)


def camera_files(size_mib, files):
    """DCIM/1xxCANON/IMG_nnnn.JPG, 1-8 MiB each, some 85% of the volume."""
    def fill(host):
        rng = random.Random(1)
        sizes = [rng.randint(1 << 20, 8 << 20) for _ in range(files)]
        scale = min(1.0, (size_mib << 20) * 0.85 / sum(sizes))
        block = rng.randbytes(8 << 20)
        for i, size in enumerate(sizes):
            folder = os.path.join(host, "DCIM", "%03dCANON" % (100 + i // 100))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "IMG_%04d.JPG" % i), "wb") as f:
                f.write(block[:max(1 << 20, int(size * scale))])
    return fill


def small_files(host):
    """vol1.img's tree (D0000/F00000.DAT ...), each file 1 to 512 bytes."""
    rng = random.Random(3)
    block = rng.randbytes(512)
    base = 946684800  # 2000-01-01
    for d in range(1000):
        folder = os.path.join(host, "D%04d" % d)
        os.mkdir(folder)
        for i in range(1000):
            path = os.path.join(folder, "F%05d.DAT" % i)
            with open(path, "wb") as f:
                f.write(block[:rng.randint(1, 512)])
            t = base + (d * 1000 + i) * 617
            os.utime(path, (t, t))


def one_big_file(host):
    rng = random.Random(2)
    with open(os.path.join(host, "BIG.MOV"), "wb") as f:
        for _ in range(1024):
            f.write(rng.randbytes(1 << 20))


def million_volume():
    """bench.py's volume 1, made by bench.py's own maker when missing."""
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    import bench
    path = os.path.join(CACHE, "vol1.img")
    if not os.path.exists(path):
        log("making vol1.img: " + bench.VOLUMES["vol1.img"][0])
        bench.VOLUMES["vol1.img"][1](path)
    return path


def make_empty_files(top, workers=8):
    """vol1.img's tree of empty files under `top`, nothing else: folder d
    made and filled by process d % workers."""
    os.mkdir(top)
    pids = []
    for w in range(workers):
        pid = os.fork()
        if pid == 0:
            try:
                for d in range(w, 1000, workers):
                    folder = os.path.join(top, "D%04d" % d)
                    os.mkdir(folder)
                    at = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                    for i in range(1000):
                        os.close(os.open("F%05d.DAT" % i,
                                         os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666,
                                         dir_fd=at))
                    os.close(at)
            finally:
                os._exit(0)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)


def timed(command):
    """(wall, user+sys) seconds of one run of the shell command."""
    t0 = time.monotonic()
    p = subprocess.Popen(["sh", "-c", command], env=ENV, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed (%d): %s" % (os.waitstatus_to_exitcode(status), command))
    return wall, usage.ru_utime + usage.ru_stime


def side_by_side(title, commands, prepare, runs):
    """Runs `commands` ({name: shell command}, fatscope's first) in turn,
    one warm-up round and `runs` timed ones; prints a table of medians."""
    log("== " + title)
    times = {name: [] for name in commands}
    for round_ in range(runs + 1):
        for name, command in commands.items():
            subprocess.run(["sh", "-c", prepare], check=True, env=ENV)
            wall, cpu = timed(command)
            if round_:
                times[name].append((wall, cpu))
            log("  %s round %d: %.2f s (cpu %.2f s)%s" % (name, round_, wall, cpu,
                                                       "" if round_ else ", warm-up"))
    base = statistics.median(w for w, _ in times[next(iter(commands))])
    print()
    print("%s, %d runs each in turn:" % (title, runs))
    print()
    print("| command | median | range | median user+sys | peer / fatscope |")
    print("|---|---:|---:|---:|---:|")
    for name, rows in times.items():
        walls = [w for w, _ in rows]
        median = statistics.median(walls)
        ratio = "" if median == base else "%.2fx" % (median / base)
        print("| %s | %.2f s | %.2f-%.2f s | %.2f s | %s |" % (
            name, median, min(walls), max(walls), statistics.median(c for _, c in rows), ratio))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--volumes", default="card,million,big")
    ap.add_argument("--size-mib", type=int, default=2048)
    ap.add_argument("--files", type=int, default=400)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "linux", "fatscope"))
    ap.add_argument("--floor", action="store_true")
    ap.add_argument("--dest", metavar="FOLDER",
                    help="where every tool's DIR is made (default: the bench cache)")
    ap.add_argument("--make-empty-files", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.make_empty_files:
        make_empty_files(args.make_empty_files)
        return
    os.makedirs(CACHE, exist_ok=True)
    tool = os.path.abspath(args.tool)
    work = tempfile.mkdtemp(prefix="fatscope-files-out-", dir=args.dest or CACHE)
    where = "" if not args.dest else ", DIR in %s" % args.dest
    out = os.path.join(work, "out")
    prepare = "rm -rf %s && sync" % out
    try:
        for name in args.volumes.split(","):
            if name == "card":
                image = os.path.join(CACHE, "card-%d-%d.img" % (args.size_mib, args.files))
                if not os.path.exists(image):
                    make_volume(image, args.size_mib, camera_files(args.size_mib, args.files))
                what = "camera card (%d MiB, %d files)" % (args.size_mib, args.files)
            elif name == "million":
                image = million_volume()
                what = "1,000,000 empty files in 1,000 folders"
            elif name == "small":
                image = os.path.join(CACHE, "small-1m.img")
                if not os.path.exists(image):
                    make_volume(image, 1024, small_files, sectors_per_cluster=1)
                what = "1,000,000 files of 1-512 bytes in 1,000 folders"
            elif name == "big":
                image = os.path.join(CACHE, "big-1g.img")
                if not os.path.exists(image):
                    make_volume(image, 1200, one_big_file)
                if not os.path.exists(image + ".host"):
                    with open(image + ".host", "wb") as f:
                        subprocess.run([tool, image, "--cat", "BIG.MOV"], stdout=f, check=True)
                side_by_side("--cat of a 1 GiB file beside cat", {
                    "fatscope --cat": "%s %s --cat BIG.MOV | cat >/dev/null" % (tool, image),
                    "cat": "cat %s.host | cat >/dev/null" % image,
                }, "true", args.runs)
                continue
            else:
                sys.exit("unknown volume " + name)
            commands = {
                "fatscope --extract": "%s %s --extract %s >/dev/null" % (tool, image, out),
                "mcopy -s -m": "mkdir %s && mcopy -s -m -i %s ::/ %s" % (out, image, out),
                "tsk_recover -a": "mkdir %s && tsk_recover -a %s %s >/dev/null" % (
                    out, image, out),
            }
            if args.floor and name == "million":
                commands["floor: the empty files made, nothing else"] = (
                    "%s %s --make-empty-files %s" % (sys.executable, os.path.abspath(__file__),
                                                     out))
            side_by_side("--extract of the %s%s" % (what, where), commands, prepare, args.runs)
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
