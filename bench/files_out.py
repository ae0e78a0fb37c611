#!/usr/bin/env python3
"""Times --extract and --cat against their peers, side by side in one run.

Makes a camera-card volume once (FAT32, sparse image in the bench cache:
by default 2 GiB holding 400 files of 1-8 MiB in DCIM folders) and a
volume holding one file of 1 GiB, then with
farm-bench, each pair run in turn:

  fatscope --extract DIR      vs  mcopy -s (mtools)
  fatscope --extract DIR      vs  tsk_recover -a (The Sleuth Kit)
  fatscope --cat (1 GiB file) vs  cat of the same bytes in a host file

  bench/files_out.py [--size-mib 2048] [--files 400] [--runs 3]
                     [--tool build/linux/fatscope]
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "fatscope-bench")
ENV = dict(os.environ, TZ="UTC", MTOOLS_SKIP_CHECK="1", LC_ALL="C")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def make_volume(path, size_mib, fill):
    """A FAT32 volume of `size_mib` that mcopy -s -m fills with the tree
    `fill(host)` writes."""
    log("making %s" % path)
    with open(path + ".partial", "wb") as f:
        f.truncate(size_mib << 20)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", "32", path + ".partial"], check=True,
                   stdout=subprocess.DEVNULL, env=ENV)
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


def one_big_file(host):
    rng = random.Random(2)
    with open(os.path.join(host, "BIG.MOV"), "wb") as f:
        for _ in range(1024):
            f.write(rng.randbytes(1 << 20))


def bench(name, a, b, runs):
    log("== " + name)
    subprocess.run(["farm-bench", "-n", str(runs), "--timeout", "3000", "--vs", b, "--"] + a,
                   check=False)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mib", type=int, default=2048)
    ap.add_argument("--files", type=int, default=400)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "linux", "fatscope"))
    args = ap.parse_args()
    os.makedirs(CACHE, exist_ok=True)
    card = os.path.join(CACHE, "card-%d-%d.img" % (args.size_mib, args.files))
    if not os.path.exists(card):
        make_volume(card, args.size_mib, camera_files(args.size_mib, args.files))
    big = os.path.join(CACHE, "big-1g.img")
    if not os.path.exists(big):
        make_volume(big, 1200, one_big_file)
    if not os.path.exists(big + ".host"):
        with open(big + ".host", "wb") as f:
            subprocess.run([args.tool, big, "--cat", "BIG.MOV"], stdout=f, check=True)
    work = tempfile.mkdtemp(prefix="fatscope-files-out-", dir=CACHE)
    try:
        out = os.path.join(work, "out")
        tool = os.path.abspath(args.tool)
        ours = ["sh", "-c", "rm -rf %s && %s %s --extract %s >/dev/null 2>&1" % (out, tool, card, out)]
        bench("--extract vs mcopy -s", ours,
              "sh -c 'rm -rf %s && mkdir %s && mcopy -s -m -i %s ::/DCIM %s'"
              % (out, out, card, out), args.runs)
        bench("--extract vs tsk_recover -a", ours,
              "sh -c 'rm -rf %s && mkdir %s && tsk_recover -a %s %s >/dev/null'"
              % (out, out, card, out), args.runs)
        bench("--cat of 1 GiB vs cat", ["sh", "-c", "%s %s --cat BIG.MOV | cat >/dev/null" % (tool, big)],
              "sh -c 'cat %s.host | cat >/dev/null'" % big, args.runs)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
