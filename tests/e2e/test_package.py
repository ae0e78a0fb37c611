"""The release packages: the .deb of the Linux build and the .zip of the
Windows build are made with cpack from the build under test, unpacked into a
temporary root, and the tool they hold must run the demo disk exactly like
the build itself."""
import os
import shutil
import subprocess
import unittest
import zipfile

import harness

VERSION = "1.0.0"


def fresh_dir(name):
    path = harness.work_dir(name)
    shutil.rmtree(path)
    os.makedirs(path)
    return path


def demo_image(work):
    path = os.path.join(work, "demo.img")
    harness.fatimg.demo_disk().save(path)
    return path


def cpack(build_dir, generator, out_dir):
    """Runs cpack in `build_dir` and returns the one package it made."""
    subprocess.run(["cpack", "-G", generator, "-B", out_dir], cwd=build_dir, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    ext = "." + generator.lower()
    made = [f for f in os.listdir(out_dir) if f.endswith(ext)]
    assert len(made) == 1, made
    return os.path.join(out_dir, made[0])


def report(binary, image, wine=False):
    """The whole output of `binary` on the demo disk; the image is named
    relative to its directory (for the Windows build a leading "/" would
    choose the menu)."""
    env = dict(os.environ, LC_ALL="C")
    if wine:
        env.update(WINEPREFIX=harness.wine_prefix(), WINEDEBUG="-all")
    cmd = ([harness.WINE] if wine else []) + [os.path.abspath(binary)]
    p = subprocess.run(cmd + [os.path.basename(image), "-MBR"], input=b"\n",
                       cwd=os.path.dirname(image), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=120)
    return p.returncode, p.stdout


class PackageTest(unittest.TestCase):
    def check_report(self, installed, built, image, wine=False):
        rc, out = report(installed, image, wine)
        self.assertEqual(rc, harness.OK_RC)
        eol = harness.eol(windows=wine)
        self.assertIn(b"=== Clusters ===" + eol, out)
        self.assertTrue(out.endswith(b"Pulsa [ENTER] para cerrar el programa ..." + eol))
        self.assertEqual(out, report(built, image, wine)[1])

    @unittest.skipIf(harness.is_windows(), "the .deb holds the Linux build")
    def test_deb_installs_tool_and_manual(self):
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
        self.check_report(installed, built, demo_image(work))

        # The manual renders cleanly: groff warns about nothing, man reads it.
        manual = os.path.join(root, "usr/share/man/man1/fatscope.1")
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        g = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", manual], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual((g.returncode, g.stderr), (0, ""))
        m = subprocess.run(["man", "-l", manual], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.assertEqual((m.returncode, m.stderr), (0, ""))
        self.assertIn("EXIT STATUS", m.stdout)

    @unittest.skipUnless(harness.is_windows(), "the .zip holds the Windows build")
    def test_zip_holds_exe_and_readme(self):
        built = os.environ["FATSCOPE_EXE"]
        work = fresh_dir("package-zip")
        package = cpack(os.path.dirname(built), "ZIP", os.path.join(work, "out"))
        top = "fatscope-%s-win64/" % VERSION
        with zipfile.ZipFile(package) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(names, [top + "README.md", top + "fatscope.exe"])
            z.extractall(os.path.join(work, "root"))
        installed = os.path.join(work, "root", top, "fatscope.exe")
        self.check_report(installed, built, demo_image(work), wine=True)


if __name__ == "__main__":
    unittest.main()
