"""The release packages: the .deb of the Linux build and the .zip of the
Windows build are made with cpack from the build under test, unpacked into a
temporary root, and the tool they hold must run the demo disk exactly like
the build itself. The .deb must pass lintian; the .zip holds what a Windows
user needs, in Windows text."""
import gzip
import os
import re
import shutil
import subprocess
import unittest
import zipfile

import harness

with open(os.path.join(harness.ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(fatscope VERSION ([0-9.]+)", f.read()).group(1)


def fresh_dir(name):
    path = harness.work_dir(name)
    shutil.rmtree(path)
    os.makedirs(path)
    return path


def cpack(build_dir, generator, out_dir):
    """Runs cpack in `build_dir` and returns the one package it made."""
    subprocess.run(["cpack", "-G", generator, "-B", out_dir], cwd=build_dir, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    ext = "." + generator.lower()
    made = [f for f in os.listdir(out_dir) if f.endswith(ext)]
    assert len(made) == 1, made
    return os.path.join(out_dir, made[0])


def report(binary, folder, wine=False):
    """The run of `binary` on the demo disk, made in `folder` and named
    relative to it (for the Windows build a leading "/" would choose the
    menu)."""
    image = "demo.img"
    if not os.path.exists(os.path.join(folder, image)):
        harness.fatimg.demo_disk().save(os.path.join(folder, image))
    if wine:
        return harness.run_wine([binary, image, "-MBR"], cwd=folder, timeout=120)
    p = subprocess.run([os.path.abspath(binary), image, "-MBR"], input=b"\n", cwd=folder,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, LC_ALL="C"), timeout=120)
    return harness.Result(p.stdout, p.stderr, p.returncode)


class PackageTest(unittest.TestCase):
    def check_report(self, installed, built, folder, wine=False):
        run = report(installed, folder, wine)
        self.assertEqual(run.rc, harness.OK_RC, run.err)
        self.assertIn("=== Clusters ===", run.lines)
        self.assertEqual(run.lines[-len(harness.CLOSING):], harness.CLOSING)
        self.assertEqual(run.out, report(built, folder, wine).out)
        # The tool's version is the packages' version.
        if wine:
            version = harness.run_wine([installed, "--version"], cwd=folder)
        else:
            p = subprocess.run([installed, "--version"], stdout=subprocess.PIPE)
            version = harness.Result(p.stdout, b"", p.returncode)
        self.assertEqual(version.lines, ["fatscope " + VERSION, ""])

    @unittest.skipIf(harness.is_windows(), "the .deb holds the Linux build")
    def test_deb_installs_tool_manual_and_documents(self):
        built = harness.linux_binary()
        work = fresh_dir("package-deb")
        deb = cpack(os.path.dirname(built), "DEB", os.path.join(work, "out"))

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
        self.assertEqual(field("Package"), "fatscope")
        self.assertEqual(field("Version"), VERSION)
        self.assertIn("libc6", field("Depends"))

        root = os.path.join(work, "root")
        subprocess.run(["dpkg", "-x", deb, root], check=True)
        installed = os.path.join(root, "usr/bin/fatscope")
        self.assertTrue(os.access(installed, os.X_OK))
        self.check_report(installed, built, work)

        # Installed-Size is the payload in KiB, give or take its directories.
        files = dirs = 0
        for top, names, leaves in os.walk(root):
            dirs += len(names)
            files += sum(os.path.getsize(os.path.join(top, n)) for n in leaves)
        size = int(field("Installed-Size"))
        self.assertGreaterEqual(size, -(-files // 1024))
        self.assertLessEqual(size, -(-files // 1024) + 4 * dirs)

        # The manual: gzipped, of this version, rendered cleanly by groff
        # (no warning) and by man.
        manual = os.path.join(root, "usr/share/man/man1/fatscope.1.gz")
        with gzip.open(manual, "rt") as f:
            source = f.read()
        self.assertRegex(source, r'\n\.TH FATSCOPE 1 "[^"]+" "fatscope %s"' % re.escape(VERSION))
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        g = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((g.returncode, g.stderr), (0, ""))
        m = subprocess.run(["man", "-l", manual], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual((m.returncode, m.stderr), (0, ""))
        self.assertIn("EXIT STATUS", m.stdout)

        # The changelog parses as Debian's, its newest entry this version;
        # the copyright file carries the licence.
        doc = os.path.join(root, "usr/share/doc/fatscope")
        c = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(doc, "changelog.gz"),
                            "-S", "Version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertEqual((c.returncode, c.stdout.strip(), c.stderr), (0, VERSION, ""))
        with open(os.path.join(doc, "copyright")) as f:
            copyright = f.read()
        with open(os.path.join(harness.ROOT, "LICENSE")) as f:
            holder = re.search(r"\nCopyright \(c\) (.+)\n", f.read()).group(1)
        self.assertIn("\nCopyright: %s\nLicense: Expat\n" % holder, copyright)
        self.assertIn(" Permission is hereby granted, free of charge,", copyright)

        # lintian: nothing at the error and warning levels; and none of the
        # hardening or strip tags that it reports only as information.
        self.assertTrue(shutil.which("lintian"), "tools/install-deps.sh installs lintian")
        p = subprocess.run(["lintian", "--tag-display-limit", "0", "--display-info", deb],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=600)
        tags = [line for line in p.stdout.splitlines() if re.match(r"[EWI]: ", line)]
        self.assertEqual([t for t in tags if not t.startswith("I: ")], [], p.stdout)
        self.assertEqual([t for t in tags if re.search(
            r": (hardening-\S+|binary-has-unneeded-section|unstripped-\S+) ", t)], [], p.stdout)

    @unittest.skipUnless(harness.is_windows(), "the .zip holds the Windows build")
    def test_zip_holds_exe_licence_and_quick_start(self):
        built = os.environ["FATSCOPE_EXE"]
        work = fresh_dir("package-zip")
        package = cpack(os.path.dirname(built), "ZIP", os.path.join(work, "out"))
        top = "fatscope-%s-win64/" % VERSION
        with zipfile.ZipFile(package) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(names, [top + "LICENSE.txt", top + "README.txt",
                                     top + "fatscope.exe"])
            for text in ("LICENSE.txt", "README.txt"):
                data = z.read(top + text)
                self.assertTrue(data.endswith(b"\r\n"), text)
                self.assertNotRegex(data, rb"(?<!\r)\n", text + " has a line end without CR")
            readme = z.read(top + "README.txt").decode("ascii")
            z.extractall(os.path.join(work, "root"))
        self.assertTrue(readme.startswith("fatscope %s for Windows" % VERSION))
        for command in (r"fatscope.exe \\.\E:", r"fatscope.exe \\.\PhysicalDrive1 -MBR",
                        "fatscope.exe card.img"):
            self.assertIn(command, readme)
        # Every option a Windows user can give, and every exit status.
        for option in ("-p N", "--partitions", "-L", "-D", "-l", "--codepage N", "--list-only",
                       "--check", "--json", "--body"):
            self.assertRegex(readme, r"\r\n  %s[ ,]" % re.escape(option))
        for status in "0421":
            self.assertRegex(readme, r"\r\n%s  " % status)
        # Run from its own folder, as a user who unpacked it would.
        folder = os.path.join(work, "root", top)
        self.check_report("fatscope.exe", built, folder, wine=True)


if __name__ == "__main__":
    unittest.main()
