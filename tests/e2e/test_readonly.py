"""The tool never writes to its source: the bytes and the modification
time of the image are the same after a run, and every open of the source
asks for reading only. On Linux the open flags come from strace; under
wine from wine's own file trace (CreateFileW's access and sharing, and
the NT access mask it turns them into)."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import fatimg

OLD = (946684800, 946684800)  # 1 January 2000, so any touch of the file shows

# NT access bits that would allow a change of the file or its attributes.
WRITE_ACCESS = (0x40000000 | 0x10000000 | 0x00000002 | 0x00000004 | 0x00000010 |
                0x00000100 | 0x00010000 | 0x00040000 | 0x00080000)


def fingerprint(path):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return digest, os.stat(path).st_mtime_ns


class NeverWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = harness.work_dir("readonly")
        v = fatimg.Volume(total_sectors=4096, sectors_per_cluster=1, label=b"RO")
        docs = v.root.dir("DOCS", stamp=(2020, 1, 2, 3, 4, 0))
        docs.file("A.TXT", data=b"a" * 3000)
        cls.volume = v.save(os.path.join(work, "volume.img"))
        disk = fatimg.Disk()
        disk.partition(0, fatimg.Volume(total_sectors=4096, sectors_per_cluster=1), lba=64)
        cls.disk = disk.save(os.path.join(work, "disk.img"))
        for path in (cls.volume, cls.disk):
            os.utime(path, OLD)

    def check_unchanged(self, path, before):
        self.assertEqual(fingerprint(path), before, "the source changed")

    # --- Linux -----------------------------------------------------------
    def strace_run(self, cmd, cwd, stdin=b"\n"):
        trace = os.path.join(cwd, "trace.txt")
        env = dict(os.environ, LC_ALL="C")
        if os.environ.get("FATSCOPE_SANITIZED"):
            env["ASAN_OPTIONS"] = "detect_leaks=0"  # LeakSanitizer refuses to run under ptrace
        subprocess.run(["strace", "-f", "-qq", "-o", trace,
                        "-e", "trace=open,openat,creat,truncate,ftruncate,write,pwrite64,"
                        "pwritev,pwritev2,writev,close"] + cmd,
                       input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       cwd=cwd, env=env, timeout=120, check=True)
        with open(trace) as f:
            return f.read().splitlines()

    def check_trace(self, lines, name):
        opens = [l for l in lines if re.search(r'\bopen(at)?\(.*"[^"]*%s"' % re.escape(name), l)]
        self.assertTrue(opens, "no open of %s in the trace" % name)
        fds = set()
        for line in opens:
            flags = re.search(r'"\s*,\s*([A-Z_|]+)', line).group(1).split("|")
            self.assertIn("O_RDONLY", flags, line)
            for bad in ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"):
                self.assertNotIn(bad, flags, line)
            m = re.search(r"= (\d+)$", line)
            if m:
                fds.add(m.group(1))
        # Nothing is written through a descriptor of the source while open.
        open_fds = set()
        for line in lines:
            if line in opens and re.search(r"= (\d+)$", line):
                open_fds.add(re.search(r"= (\d+)$", line).group(1))
                continue
            m = re.search(r"\b(close|write|pwrite64|pwritev2?|writev|ftruncate)\((\d+)", line)
            if not m or m.group(2) not in open_fds:
                continue
            self.assertEqual(m.group(1), "close", "write to the source: " + line)
            open_fds.discard(m.group(2))
        self.assertTrue(fds)

    @unittest.skipIf(harness.is_windows(), "Linux build")
    def test_linux_command_line_opens_read_only(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (tools/install-deps.sh installs it)")
        tool = harness.linux_binary()
        out = os.path.join(os.path.dirname(self.volume), "readonly-out")
        self.addCleanup(shutil.rmtree, out, True)
        for path, args in ((self.volume, []), (self.disk, ["-MBR"]),
                           (self.volume, ["-D", "--extract", "readonly-out"]),
                           (self.volume, ["--cat", "docs/a.txt"]),
                           (self.disk, ["-MBR", "--extract", "readonly-out"])):
            with self.subTest(image=os.path.basename(path), args=args):
                before = fingerprint(path)
                lines = self.strace_run([tool, os.path.basename(path)] + args,
                                        os.path.dirname(path))
                self.check_trace(lines, os.path.basename(path))
                self.check_unchanged(path, before)

    @unittest.skipIf(harness.is_windows(), "Linux build")
    def test_linux_menu_probe_and_open_read_only(self):
        driver = harness.menu_driver()
        if not driver or not shutil.which("strace"):
            self.skipTest("needs the menu driver and strace")
        before = fingerprint(self.disk)
        lines = self.strace_run([driver, "--disk", self.disk], os.path.dirname(self.disk),
                                stdin=b"1\n\n")
        probes_and_open = [l for l in lines if self.disk in l and "open" in l]
        self.assertGreaterEqual(len(probes_and_open), 2, lines[-20:])  # probe, then open
        self.check_trace(lines, os.path.basename(self.disk))
        self.check_unchanged(self.disk, before)

    # --- Windows under wine ----------------------------------------------
    def wine_run(self, args, cwd, stdin=b"\n"):
        cmd, env = harness.tool_command(args, {"WINEDEBUG": "+file"})
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, env=env, timeout=180)
        return p.stdout, p.stderr.decode("latin-1").splitlines()

    def check_wine_trace(self, lines, name, access="GENERIC_READ", sharing="FILE_SHARE_READ"):
        create = [l for l in lines if "CreateFileW" in l and name in l]
        self.assertTrue(create, "no CreateFileW of %s" % name)
        for line in create:
            m = re.search(r'CreateFileW L"[^"]*" (.*?)\s+creation (\d+)', line)
            self.assertIsNotNone(m, line)
            self.assertEqual(m.group(1).split(), [access] + sharing.split(), line)
            self.assertEqual(m.group(2), "3", line)  # OPEN_EXISTING
        nt = [l for l in lines if "NtCreateFile" in l and name in l]
        self.assertTrue(nt, "no NtCreateFile of %s" % name)
        for line in nt:
            mask = int(re.search(r"access=([0-9a-fA-F]+)", line).group(1), 16)
            self.assertEqual(mask & WRITE_ACCESS, 0, line)
        return create

    @unittest.skipUnless(harness.is_windows(), "Windows build")
    def test_windows_command_line_opens_generic_read_only(self):
        for path, args in ((self.volume, []), (self.disk, ["-MBR"])):
            with self.subTest(image=os.path.basename(path)):
                before = fingerprint(path)
                out, lines = self.wine_run([os.path.basename(path)] + args,
                                           os.path.dirname(path))
                self.assertIn(b"=== Clusters ===", out)
                self.check_wine_trace(lines, os.path.basename(path))
                self.check_unchanged(path, before)

    @unittest.skipUnless(harness.is_windows(), "Windows build")
    def test_windows_device_probe_and_open(self):
        # \\.\D: is the disk image through the prefix's dosdevices link.
        link = os.path.join(harness.wine_prefix(), "dosdevices", "d::")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.volume, link)
        try:
            before = fingerprint(self.volume)
            menu, _ = self.wine_run([], os.path.dirname(self.volume), stdin=b"0\n")
            number = re.search(rb"\[(\d+)\] \\\\\.\\D:", menu).group(1)
            out, lines = self.wine_run([], os.path.dirname(self.volume),
                                       stdin=number + b"\n\n")
            self.assertIn(b"=== Clusters ===", out)
            device = [l for l in lines if "CreateFileW" in l and '\\\\\\\\.\\\\D:"' in l]
            self.assertEqual(len(device), 2, device)  # the probe and the open
            probe = re.search(r'" (.*?)\s+creation', device[0]).group(1).split()
            self.assertEqual(probe, ["GENERIC_READ", "FILE_SHARE_READ", "FILE_SHARE_WRITE"])
            opened = re.search(r'" (.*?)\s+creation', device[1]).group(1).split()
            self.assertEqual(opened, ["GENERIC_READ", "FILE_SHARE_READ"])
            self.check_unchanged(self.volume, before)
        finally:
            os.remove(link)


if __name__ == "__main__":
    unittest.main()
