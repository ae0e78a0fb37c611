"""Standard output that fails while the report is written: closed, on a
full disk, or a pipe whose reader has gone. The run must end and never
hang: with exit code 1 and a notice on standard error, but quietly (as
other tools in a pipeline) when the pipe's reader has gone."""
import hashlib
import os
import signal
import subprocess
import unittest

import harness
from harness import fatimg

STAMP = (2021, 3, 4, 5, 6, 0)


class OutputFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.work_dir("output_failures")
        # Small: the whole report is still in the console's buffer when
        # the closing prompt flushes it.
        cls.small = os.path.join(work, "small.img")
        v = fatimg.Volume(total_sectors=4096, sectors_per_cluster=1)
        v.root.dir("D", stamp=STAMP).file("F.TXT", data=b"f", stamp=STAMP)
        v.save(cls.small)
        # Large: 20,000 lines, well past the buffer and a pipe's capacity,
        # so writes fail in the middle of the listing.
        cls.large = os.path.join(work, "large.img")
        v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=8)
        v.root.dir("MANY", chain=list(range(3, 3 + 160)), stamp=STAMP)
        v.save(cls.large)
        date, time = fatimg.dos_date(*STAMP[:3]), fatimg.dos_time(*STAMP[3:])
        data = b"".join(fatimg.entry("F%07d" % i, size=i, date=date, time=time)
                        for i in range(20000))
        with open(cls.large, "r+b") as f:
            f.seek(v.cluster_offset(3))
            f.write(data)

    def run_shell(self, image, redirect, timeout=60):
        """Runs the tool on `image` through sh with `redirect` applied to
        its standard output; returns (exit code, stderr)."""
        cmd, env = harness.tool_command()
        script = '"$@" %s' % redirect
        p = subprocess.run(["sh", "-c", script, "sh"] + cmd + [os.path.basename(image)],
                           cwd=os.path.dirname(image), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr

    def assert_failed_with_notice(self, rc, err):
        self.assertEqual(rc, harness.CONSOLE_RC, err)
        self.assertIn(b"fatscope:", err)

    def test_closed_and_full_output_end_with_exit_code_1(self):
        for image in (self.small, self.large):
            before = hashlib.sha256(open(image, "rb").read()).hexdigest()
            for redirect in (">&-", ">/dev/full"):
                with self.subTest(image=os.path.basename(image), redirect=redirect):
                    self.assert_failed_with_notice(*self.run_shell(image, redirect))
            # With standard output closed the image takes descriptor 1:
            # opened read-only, the report can't land in it.
            self.assertEqual(hashlib.sha256(open(image, "rb").read()).hexdigest(), before)

    def test_closed_pipe_ends_quietly(self):
        # As `yes | head` does: on Linux the run dies by SIGPIPE (status 141
        # in a shell), on Windows it ends with exit code 1; no notice either
        # way, and no hang.
        cmd, env = harness.tool_command()
        tool = subprocess.Popen(cmd + [os.path.basename(self.large)],
                                cwd=os.path.dirname(self.large), env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        head = subprocess.Popen(["head", "-3"], stdin=tool.stdout, stdout=subprocess.PIPE)
        tool.stdout.close()  # only head reads the pipe now
        tool.stdout = None
        try:
            first, _ = head.communicate(timeout=60)
            _, err = tool.communicate(timeout=60)
        finally:
            for p in (tool, head):
                if p.poll() is None:
                    p.kill()
        self.assertEqual(first.split(harness.eol())[0], b"=== Boot Sector ===")
        self.assertEqual(len(first.split(harness.eol())), 4, first)
        self.assertEqual(err, b"")
        self.assertEqual(tool.returncode,
                         harness.CONSOLE_RC if harness.is_windows() else -signal.SIGPIPE)

    @unittest.skipIf(harness.is_windows(), "a shell pipeline on Linux")
    def test_closed_pipe_in_a_shell_pipeline(self):
        # What a script sees with pipefail: the status of a tool killed by
        # SIGPIPE, and nothing on standard error.
        cmd, env = harness.tool_command()
        p = subprocess.run(["bash", "-c", 'set -o pipefail; "$@" | head -3 >/dev/null', "bash"] +
                           cmd + [os.path.basename(self.large)],
                           cwd=os.path.dirname(self.large), env=env, stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (128 + signal.SIGPIPE, b""))

if __name__ == "__main__":
    unittest.main()
