#!/usr/bin/env python3
"""Times --extract and --cat against their peers, side by side in one run.

Makes a camera-card volume once (FAT32, sparse image in the bench cache:
by default 2 GiB holding 400 files of 1-8 MiB in DCIM folders), then with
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


def make_card(path, size_mib, files):
    log("making %s (%d MiB, %d files)" % (path, size_mib, files))
    with open(path + ".partial", "wb") as f:
        f.truncate(size_mib << 20)
    subprocess.run(["mkfs.fat", "-F", "32", "-s", "64", path + ".partial"], check=True,
                   stdout=subprocess.DEVNULL, env=ENV)
    host = tempfile.mkdtemp(prefix="fatscope-card-")
    try:
        rng = random.Random(1)
        left = (size_mib << 20) * 8 // 10 - (1 << 30)  # room for the 1 GiB file
        for i in range(files):
            folder = os.path.join(host, "DCIM", "%03dCANON" % (100 + i // 100))
            os.makedirs(folder, exist_ok=True)
            size = min(rng.randint(1 << 20, 8 << 20), max(left // max(files - i, 1), 1 << 20))
            with open(os.path.join(folder, "IMG_%04d.JPG" % i), "wb") as f:
                f.write(rng.randbytes(size))
        with open(os.path.join(host, "BIG.MOV"), "wb") as f:
            block = rng.randbytes(1 << 20)
            for _ in range(1024):
                f.write(block)
        subprocess.run(["mcopy", "-s", "-m", "-i", path + ".partial",
                        os.path.join(host, "DCIM"), os.path.join(host, "BIG.MOV"), "::"],
                       check=True, env=ENV)
        shutil.move(os.path.join(host, "BIG.MOV"), path + ".big")
    finally:
        shutil.rmtree(host)
    os.replace(path + ".partial", path)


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
        make_card(card, args.size_mib, args.files)
    work = tempfile.mkdtemp(prefix="fatscope-files-out-", dir=CACHE)
    try:
        out = os.path.join(work, "out")
        tool = os.path.abspath(args.tool)
        ours = ["sh", "-c", "rm -rf %s && %s %s --extract %s >/dev/null 2>&1" % (out, tool, card, out)]
        bench("--extract vs mcopy -s", ours,
              "sh -c 'rm -rf %s && mkdir %s && mcopy -s -m -i %s ::/DCIM ::/BIG.MOV %s'"
              % (out, out, card, out), args.runs)
        bench("--extract vs tsk_recover -a", ours,
              "sh -c 'rm -rf %s && mkdir %s && tsk_recover -a %s %s >/dev/null'"
              % (out, out, card, out), args.runs)
        bench("--cat of 1 GiB vs cat", ["sh", "-c", "%s %s --cat BIG.MOV >/dev/null" % (tool, card)],
              "sh -c 'cat %s.big >/dev/null'" % card, args.runs)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
