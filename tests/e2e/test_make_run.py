"""`make run`: one line while the build runs, its output in a log, then the
report on the demo disk; a failed build names the log and shows its end.
The build is a stand-in `cmake` on PATH (it installs the Linux build under
test), so the suite runs in seconds and needs no compiler."""
import os
import subprocess
import unittest

import harness as h

NOISE = "\n".join("[%3d%%] Building CXX object step %d" % (i % 100, i) for i in range(150))
FAKE_CMAKE = """#!/bin/sh
# A configure run: noise. A build run: noise, then the binary, or a failure.
cat <<'NOISE'
%s
NOISE
if [ "$1" = "--build" ]; then
  if [ -n "$FAIL_BUILD" ]; then echo "error: the compiler gave up"; exit 2; fi
  mkdir -p "$2" && cp "$FATSCOPE_UNDER_TEST" "$2/fatscope"
fi
""" % NOISE


@unittest.skipIf(h.is_windows(), "make run is the Linux front door")
class MakeRun(unittest.TestCase):

    def setUp(self):
        # A tree of its own: the project's Makefile and scripts, a fresh
        # build directory, as in a new clone.
        self.tree = h.work_dir("make_run/tree-" + self.id().rsplit(".", 1)[-1])
        subprocess.run(["rm", "-rf", os.path.join(self.tree, "build")], check=True)
        for name in ("Makefile", "tools", "tests"):
            link = os.path.join(self.tree, name)
            if not os.path.lexists(link):
                os.symlink(os.path.join(h.ROOT, name), link)
        bin_dir = h.work_dir("make_run/bin")
        cmake = os.path.join(bin_dir, "cmake")
        with open(cmake, "w") as f:
            f.write(FAKE_CMAKE)
        os.chmod(cmake, 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], LC_ALL="C",
                        FATSCOPE_UNDER_TEST=h.linux_binary(), MAKEFLAGS="")
        # Run as from a shell: under `make test` a make level would add make's
        # own "Entering directory" line.
        for name in ("MAKELEVEL", "MFLAGS", "MAKEOVERRIDES"):
            self.env.pop(name, None)

    def make_run(self, **env):
        return subprocess.run(["make", "run"], cwd=self.tree, env=dict(self.env, **env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def test_the_report_after_one_line(self):
        p = self.make_run()
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        first, rest = p.stdout.split(b"\n", 1)
        self.assertEqual(first, b"Building fatscope (the build's output goes to "
                                b"build/logs/run-build.log) ...")
        # The rest is the tool's report on the demo disk, closing lines too.
        demo = os.path.join(self.tree, "build", "demo", "demo.img")
        expected = subprocess.run([h.linux_binary(), "demo.img", "-MBR"], cwd=os.path.dirname(demo),
                                  env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  timeout=60).stdout
        self.assertTrue(rest.startswith(b"=== Master Boot Record ==="), rest[:200])
        self.assertEqual(rest, expected)
        with open(os.path.join(self.tree, "build", "logs", "run-build.log")) as f:
            self.assertIn("Building CXX object step 149", f.read())

    def test_a_failed_build_names_its_log(self):
        p = self.make_run(FAIL_BUILD="1")
        self.assertNotEqual(p.returncode, 0)
        self.assertNotIn(b"Master Boot Record", p.stdout)
        err = p.stderr.decode()
        self.assertIn("make run: the build failed; its whole output is in build/logs/run-build.log",
                      err)
        self.assertIn("error: the compiler gave up", err)
        # The tail only, not the whole build's noise.
        self.assertNotIn("step 0\n", err)


FAKE_CPACK = """#!/bin/sh
# cpack -B OUT: noise, then a package named after the build tree.
cat <<'NOISE'
%s
NOISE
mkdir -p "$2/_CPack_Packages" && : > "$2/package-of-$(basename "$PWD")"
""" % NOISE


@unittest.skipIf(h.is_windows(), "make package runs on Linux")
class MakePackage(unittest.TestCase):

    def test_one_line_a_step_then_the_packages(self):
        run = MakeRun("test_the_report_after_one_line")
        run.setUp()
        with open(os.path.join(h.work_dir("make_run/bin"), "cpack"), "w") as f:
            f.write(FAKE_CPACK)
        os.chmod(os.path.join(h.work_dir("make_run/bin"), "cpack"), 0o755)
        p = subprocess.run(["make", "package"], cwd=run.tree, env=run.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        lines = p.stdout.decode().split("\n")
        steps = [(name, line) for name, line in zip(("deps", "linux", "windows", "deb", "zip"),
                                                    lines)]
        for name, line in steps:
            self.assertTrue(line.endswith("(the output goes to build/logs/package-%s.log) ..."
                                          % name), line)
        self.assertEqual(lines[5], "The packages, in build/packages:")
        self.assertNotIn("Building CXX object", p.stdout.decode())
        listed = "\n".join(lines[6:])
        for package in ("package-of-release", "package-of-windows"):
            self.assertIn(package, listed)
        self.assertNotIn("_CPack_Packages", listed)
        with open(os.path.join(run.tree, "build", "logs", "package-linux.log")) as f:
            self.assertIn("Building CXX object step 149", f.read())


if __name__ == "__main__":
    unittest.main()
