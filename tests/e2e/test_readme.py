"""The README and the guides in doc/ keep telling the truth: their samples
are the tool's current output on the demo disk (regenerate them with
tools/readme-sample.sh), and every `fatscope ...` command of their fenced
blocks runs, on fixtures named as the guides name them, and exits as they
say."""
import glob
import os
import re
import shutil
import stat
import subprocess
import unittest

import harness

BEGIN, END = "<!-- BEGIN demo report -->", "<!-- END demo report -->"
GUIDES = ["README.md"] + sorted(os.path.relpath(p, harness.ROOT)
                                for p in glob.glob(os.path.join(harness.ROOT, "doc", "*.md")))


def read(name):
    with open(os.path.join(harness.ROOT, name), encoding="utf-8") as f:
        return f.read()


def demo_sample():
    m = re.search(re.escape(BEGIN) + r"\n```text\n(.*?)```\n" + re.escape(END),
                  read("doc/reading.md"), re.S)
    assert m, "doc/reading.md has no sample block between the markers"
    return m.group(1)


def fenced_commands(name):
    """(line number, command) for each command line of a shell block, and
    each `$ fatscope` line of an output sample, in guide `name`."""
    found, fence = [], None
    for number, line in enumerate(read(name).split("\n"), 1):
        if line.startswith("```"):
            fence = line[3:] if fence is None else None
            continue
        text = line.strip()
        if fence is None:
            continue
        if text.startswith("$ "):
            text = text[2:]
        elif fence != "sh":
            continue
        if re.match(r"(sudo )?fatscope\b", text):
            found.append((number, text))
    return found


# The devices the guides name, and the fixtures that stand for them.
DEVICES = [("/dev/mmcblk0p1", "card.img"), ("/dev/mmcblk0", "disk.img")]
# Commands left out, and why.
LEFT_OUT = {"sudo fatscope": "the device menu would read this machine's devices"}
# Commands whose documented exit status is not 0 (none yet: a guide shows a
# failing run in an output sample, not as a command to type).
EXIT_STATUS = {}


def card_volume():
    """card.img: the camera card of the guides' examples."""
    v = harness.fatimg.Volume(total_sectors=65536, sectors_per_cluster=1, label=b"CARD")
    r = v.root
    r.label(stamp=(2024, 5, 1, 10, 30, 0))
    canon = r.dir("DCIM", stamp=(2024, 5, 1, 10, 30, 0)).dir("100CANON")
    canon.file("IMG_0001.JPG", data=b"\xFF\xD8\xFF\xE0" + b"J" * 3000, stamp=(2024, 5, 1, 10, 31, 0))
    canon.file("IMG_0002.JPG", size=1500000, stamp=(2024, 5, 1, 10, 32, 0))
    sub = r.dir("SUBDIR", long_name="SubDir")
    sub.file("LONGNA~1.BIN", data=b"L" * 5000, long_name="long name file.bin")
    # A deleted photo whose clusters are all free still: _MG_0042.JPG.
    first = 60000
    data = b"\xFF\xD8" + b"D" * 2046
    r.raw(b"\xE5" + harness.fatimg.entry("XMG_0042.JPG", cluster=first, size=len(data))[1:])
    for i in range(0, len(data), 512):
        v.write_cluster(first + i // 512, data[i:i + 512])
    return v


def disk_image():
    """disk.img: two primary partitions, then an extended one holding one
    logical partition (-p 5)."""
    fatimg = harness.fatimg
    d = fatimg.Disk(total_sectors=104448)
    d.partition(0, card_volume(), lba=2048)
    d.partition(1, fatimg.demo_volume(), lba=67584, active=False)
    d.entry(2, type=0x05, lba=83968, count=20480)
    d.put(83968 * 512, fatimg.ebr([(0x0C, 2048, 16384)]))
    logical = fatimg.Volume(total_sectors=16384, sectors_per_cluster=1, label=b"LOGICAL",
                            hidden=86016)
    logical.root.file("L.TXT", data=b"logical\n")
    d.put(86016 * 512, logical)
    return d


class Samples(unittest.TestCase):
    def test_sample_matches_demo_report(self):
        image = os.path.join(harness.work_dir("readme"), "demo.img")
        harness.fatimg.demo_disk().save(image)
        # Named relative to its folder (on Windows a leading "/" would choose
        # the menu), in the C locale that the sample shows.
        r = harness.run(["demo.img", "-MBR"], cwd=os.path.dirname(image),
                        env_extra={"LC_ALL": "C"})
        self.assertEqual(r.rc, harness.OK_RC)
        self.maxDiff = None
        self.assertEqual(harness.normalised(r.out).decode("latin-1"), demo_sample(),
                         "doc/reading.md is stale: run tools/readme-sample.sh")

    def test_readme_picture_is_the_tools_svg(self):
        folder = harness.work_dir("readme-svg")
        harness.fatimg.demo_disk().save(os.path.join(folder, "demo.img"))
        r = harness.run(["demo.img", "-MBR", "--map=demo.svg"], cwd=folder,
                        env_extra={"LC_ALL": "C"})
        self.assertEqual(r.rc, harness.OK_RC, r.err)
        self.assertIn("](doc/map-demo.svg)", read("README.md"))
        with open(os.path.join(folder, "demo.svg"), "rb") as made, \
                open(os.path.join(harness.ROOT, "doc", "map-demo.svg"), "rb") as kept:
            self.assertTrue(made.read() == kept.read(),
                            "doc/map-demo.svg is stale: run tools/readme-sample.sh")


def anchors(name):
    """The anchors of guide `name`'s headings, as GitHub makes them."""
    found, fence = set(), False
    for line in read(name).split("\n"):
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"#{1,6} ", line):
            text = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


class Links(unittest.TestCase):
    def test_every_link_between_guides_lands(self):
        for name in GUIDES:
            for target in re.findall(r"\]\(([^)\s]+)\)", read(name)):
                if re.match(r"[a-z]+:", target):
                    continue  # a web address
                path, _, anchor = target.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                with self.subTest(guide=name, link=target):
                    self.assertTrue(os.path.exists(os.path.join(harness.ROOT, path)))
                    if anchor:
                        self.assertIn(anchor, anchors(path))


class Examples(unittest.TestCase):
    """Each command runs in a folder of its own, where the fixtures lie under
    the names the guides use, and `fatscope` on PATH is the build under test."""

    @classmethod
    def setUpClass(cls):
        work = harness.work_dir("readme-examples")
        cls.fixtures = os.path.join(work, "fixtures")
        os.makedirs(cls.fixtures, exist_ok=True)
        card_volume().save(os.path.join(cls.fixtures, "card.img"))
        disk_image().save(os.path.join(cls.fixtures, "disk.img"))
        harness.fatimg.demo_disk().save(os.path.join(cls.fixtures, "demo.img"))
        # A ddrescue mapfile of disk.img: 4 KiB unread in the card's photo.
        with open(os.path.join(cls.fixtures, "disk.map"), "w") as f:
            f.write("# Mapfile. Created by GNU ddrescue version 1.27\n"
                    "# current_pos  current_status  current_pass\n"
                    "0x00000000     +               1\n"
                    "#      pos        size  status\n"
                    "0x00000000  0x00200000  +\n"
                    "0x00200000  0x00001000  -\n"
                    "0x00201000  0x03000000  +\n")
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        tool = os.path.join(bin_dir, "fatscope")
        cls.env = dict(os.environ, LC_ALL="C", PATH=bin_dir + os.pathsep + os.environ["PATH"])
        if harness.is_windows():
            cls.env = harness.wine_env(cls.env)
            with open(tool, "w") as f:
                f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (harness.WINE,
                                                             os.environ["FATSCOPE_EXE"]))
            os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR)
        else:
            os.symlink(os.path.abspath(harness.linux_binary()), tool)
        cls.work = work

    def run_example(self, name, number, command):
        line = command
        if line.startswith("sudo "):
            line = line[5:]
        for device, fixture in DEVICES:
            line = line.replace(device, fixture)
        folder = os.path.join(self.work, "%s-%d" % (os.path.basename(name), number))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for fixture in os.listdir(self.fixtures):
            os.symlink(os.path.join(self.fixtures, fixture), os.path.join(folder, fixture))
        p = subprocess.run(["bash", "-o", "pipefail", "-c", line], cwd=folder, env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=180)
        self.assertEqual(p.returncode, EXIT_STATUS.get(command, 0),
                         "%s:%d: %s\n%s" % (name, number, command,
                                            p.stderr.decode("utf-8", "replace")))
        return p.stdout.decode("utf-8", "replace")

    def test_every_example_runs(self):
        for name in GUIDES:
            for number, command in fenced_commands(name):
                if command not in LEFT_OUT:
                    with self.subTest(guide=name, line=number, command=command):
                        self.run_example(name, number, command)
        # The parser found the README's ten.
        self.assertGreaterEqual(len(fenced_commands("README.md")), 10)

    def test_awk_example_lists_only_large_files(self):
        awk = [(n, c) for n, c in fenced_commands("README.md") if "| awk" in c]
        self.assertEqual(len(awk), 1)
        out = self.run_example("README.md", *awk[0])
        # IMG_0002.JPG alone: no <DIR> line, nothing of 1,000,000 bytes or less.
        paths = [line.rstrip("\r").split(" ", 5)[5].replace("\\", "/")
                 for line in out.splitlines()]
        self.assertEqual(paths, ["/DCIM/100CANON/IMG_0002.JPG"])


if __name__ == "__main__":
    unittest.main()
