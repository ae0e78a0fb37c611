"""A source that shrinks during a run: the image is cut while the tool stands
at a breakpoint right after it loaded the FAT (gdb, so nothing depends on
timing). Every mode then ends in its error report with "Stream read error",
never by a signal. On Windows the sharing mode of the open keeps other
programs' writers out, but not a card pulled out of its reader: under wine
a Linux program cuts the image right after wine mapped a view of it (gdb
stops wine at that mmap), and the run must end in the same report, not by
an unhandled page fault."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness as h
from harness import fatimg

WORK = h.work_dir("shrinking")
MODES = [[], ["-l"], ["--json"], ["--body"], ["--check"]]


def volume(path):
    v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=1, label=b"SHRINKS")
    docs = v.root.dir("DOCS")
    for i in range(40):
        docs.file("F%02d.TXT" % i, data=b"x" * 700)
    return v.save(path)


def run_cut_after_fat_load(image, args, cut_to):
    """Runs the Linux build under gdb with `args`, stops it when LoadFat has
    returned, cuts `image` to `cut_to` bytes and lets it go on. Returns (how
    the run ended as gdb tells it, standard output, standard error)."""
    out, err = os.path.join(WORK, "out.txt"), os.path.join(WORK, "err.txt")
    # The signal a cut may raise goes to the tool, as it would without gdb.
    cmd = ["gdb", "-nx", "-batch", "-ex", "handle SIGBUS nostop noprint pass", "-ex",
           "set breakpoint pending on", "-ex",
           "break fatscope::LoadFat", "-ex", "run %s </dev/null >%s 2>%s" % (
               " ".join(args + [image]), out, err),
           "-ex", "finish", "-ex", "shell truncate -s %d %s" % (cut_to, image), "-ex", "continue",
           "--args", h.linux_binary()]
    env = dict(os.environ, LC_ALL="C")
    if os.environ.get("FATSCOPE_SANITIZED"):
        env["ASAN_OPTIONS"] = "detect_leaks=0"  # LeakSanitizer refuses to run under ptrace
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                       timeout=120)
    said = p.stdout.decode(errors="replace")
    with open(out, "rb") as f, open(err, "rb") as g:
        return said, f.read(), g.read()


@unittest.skipIf(h.is_windows(), "a file cut under a run; Windows keeps writers out")
@unittest.skipIf(shutil.which("gdb") is None, "needs gdb")
class ShrinkingSource(unittest.TestCase):

    def test_every_mode_ends_in_a_read_error(self):
        pristine = volume(os.path.join(WORK, "pristine.img"))
        image = os.path.join(WORK, "cut.img")
        reserved = 32 * 512  # the FAT starts here: cut it away with all behind it
        for args in MODES:
            with self.subTest(args=args):
                shutil.copyfile(pristine, image)
                said, out, err = run_cut_after_fat_load(image, args, reserved)
                end = said[said.rfind("Breakpoint 1, "):]  # it did stop after the load
                self.assertTrue(end, said)
                self.assertNotIn("terminated with signal", end, end[-300:])
                self.assertRegex(end, r"exited with code 02\b")
                self.assertIn(b"Stream read error", out if args == [] else out + err)
        os.remove(image)
        os.remove(pristine)

    def test_extract_ends_in_a_read_error_where_the_file_bytes_were_cut(self):
        # The directories stay, the bytes of the later files go: files large
        # enough to be seen in place must come to a read error too, and the
        # files before the cut are written whole.
        v = fatimg.Volume(total_sectors=32768, sectors_per_cluster=8, label=b"SHRINKS")
        for i in range(12):
            v.root.file("F%02d.BIN" % i, data=bytes([i + 1]) * (300 << 10))
        pristine = v.save(os.path.join(WORK, "pristine.img"))
        image = os.path.join(WORK, "cut.img")
        shutil.copyfile(pristine, image)
        with open(image, "rb") as f:
            first = f.read().index(bytes([1]) * (300 << 10))
        out_dir = os.path.join(WORK, "out")
        shutil.rmtree(out_dir, ignore_errors=True)
        said, out, err = run_cut_after_fat_load(image, ["--extract", out_dir],
                                                first + 4 * (300 << 10) + 1000)
        end = said[said.rfind("Breakpoint 1, "):]
        self.assertTrue(end, said)
        self.assertNotIn("terminated with signal", end, end[-300:])
        self.assertRegex(end, r"exited with code 02\b")
        self.assertIn(b"Stream read error", err)
        written = out.decode().splitlines()
        self.assertTrue(written, err)
        for line in written:
            volume_path, host = line.split("\t")[:2]
            with open(host, "rb") as f:
                self.assertEqual(f.read(), bytes([int(volume_path[2:4]) + 1]) * (300 << 10), line)
        shutil.rmtree(out_dir)
        os.remove(image)
        os.remove(pristine)


# Run inside gdb: stops wine at each mmap until one maps the image, lets
# that one return, cuts the image and lets the run go on.
CUT_AT_VIEW = """
import gdb, os
image, cut_to = os.path.realpath(os.environ["CUT_IMAGE"]), int(os.environ["CUT_TO"])
for command in ("set pagination off", "set confirm off", "set detach-on-fork on",
                "handle SIGSEGV SIGBUS SIGUSR1 SIGUSR2 SIGQUIT SIGPIPE nostop noprint pass",
                "catch syscall mmap", "run"):
    gdb.execute(command)
while gdb.selected_inferior().pid:
    pid, fd = gdb.selected_inferior().pid, int(gdb.parse_and_eval("$r8")) & 0xFFFFFFFF
    try:
        mapped = os.readlink("/proc/%d/fd/%d" % (pid, fd)) if fd < 1 << 20 else ""
    except OSError:
        mapped = ""
    if mapped == image:
        gdb.execute("continue")  # to the return of that mmap
        os.truncate(image, cut_to)
        print("CUT AT THE VIEW", flush=True)
        gdb.execute("delete")
    gdb.execute("continue")
"""


@unittest.skipUnless(h.is_windows(), "wine: a view of an image cut by a Linux program")
@unittest.skipIf(shutil.which("gdb") is None, "needs gdb")
class WineShrinkingSource(unittest.TestCase):

    def test_a_view_cut_ends_in_a_read_error(self):
        pristine = volume(os.path.join(WORK, "pristine-wine.img"))
        image = os.path.join(WORK, "cut-wine.img")
        script = os.path.join(WORK, "cut_at_view.py")
        with open(script, "w") as f:
            f.write(CUT_AT_VIEW)
        reserved = 32 * 512  # the FAT starts here: cut it away with all behind it
        for args in MODES:
            with self.subTest(args=args):
                shutil.copyfile(pristine, image)
                cmd, env = h.tool_command([os.path.basename(image)] + args,
                                          {"CUT_IMAGE": image, "CUT_TO": str(reserved)})
                # Into a file: wine's helpers (its crash dialog among them)
                # inherit the handles and would hold a pipe open.
                with tempfile.TemporaryFile() as out:
                    subprocess.run(["gdb", "-nx", "-batch", "-x", script, "--args"] + cmd,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   cwd=WORK, env=env, timeout=300)
                    out.seek(0)
                    said = out.read().decode("latin-1")
                end = said[said.find("CUT AT THE VIEW"):]
                self.assertIn("CUT AT THE VIEW", said, said[-600:])
                self.assertNotIn("Unhandled page fault", end, end[-600:])
                self.assertRegex(end, r"exited with code 02\b", end[-600:])
                self.assertIn("Stream read error", end)
        os.remove(image)
        os.remove(pristine)


if __name__ == "__main__":
    unittest.main()
