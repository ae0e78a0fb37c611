"""The Windows build's own device menu and command line, through the real
Win32 calls under wine.

Wine opens "\\\\.\\D:" as the file that $WINEPREFIX/dosdevices/d:: points
to, so volume images mapped on letters are real devices to probe, list,
open and read. Wine itself lists more: "\\\\.\\C:" and
"\\\\.\\PhysicalDrive0" open (reading them fails), so entry numbers are
taken from the printed menu, not assumed."""
import os
import re
import shutil
import subprocess
import threading
import unittest

import harness as h
from harness import CLOSING, fatimg

PROMPT = "Escoge: "
VOLUME_NAMES = ["\\\\.\\%s:" % chr(c) for c in range(ord("A"), ord("Z") + 1)]
DRIVE_NAMES = ["\\\\.\\PhysicalDrive%d" % n for n in range(17)]
D, E, F, G = "\\\\.\\D:", "\\\\.\\E:", "\\\\.\\F:", "\\\\.\\G:"
HOLD_OPEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "hold_open.cpp")


def crlf_only(test, out):
    """Every line of `out` ends in exactly CR LF."""
    test.assertNotIn(b"\r\r", out)
    test.assertEqual(out.count(b"\n"), out.count(b"\r\n"))


@unittest.skipUnless(h.is_windows(), "the Win32 device menu is the Windows build's")
class WindowsMenu(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = h.work_dir("windows_menu")
        cls.vol_d = h.small_volume(label=b"LETTER D", serial=0xD0D0D0D0)
        cls.vol_f = fatimg.Volume(total_sectors=8192, sectors_per_cluster=4, label=b"LETTER F",
                                  serial=0xF0F0F0F0)
        cls.vol_f.root.dir("DOCS", stamp=(2007, 12, 31, 23, 59, 0)).file(
            "REPORT.TXT", data=b"x" * 1152, stamp=(2007, 12, 31, 23, 59, 0))
        cls.img_d = os.path.join(cls.work, "d.img")
        cls.img_f = os.path.join(cls.work, "f.img")
        # A FAT of 2 TiB claimed on a 4 MiB volume.
        cls.vol_g = fatimg.Volume(total_sectors=8192, sectors_per_cluster=8, label=b"LETTER G")
        cls.vol_g.set_boot("sectors_per_fat", 0xFFFFFFFF)
        cls.img_g = os.path.join(cls.work, "g.img")
        for v, img in [(cls.vol_d, cls.img_d), (cls.vol_f, cls.img_f), (cls.vol_g, cls.img_g)]:
            v.save(img)
        dosdevices = os.path.join(h.wine_prefix(), "dosdevices")
        for name in ("d::", "e::", "e:", "f::", "g::"):
            if os.path.lexists(os.path.join(dosdevices, name)):
                os.remove(os.path.join(dosdevices, name))
        for letter, img in [("d", cls.img_d), ("f", cls.img_f), ("g", cls.img_g)]:
            os.symlink(img, os.path.join(dosdevices, letter + "::"))
        cls.menu = cls.read_menu()

    @classmethod
    def read_menu(cls):
        r = h.run([], stdin=b"0\n", cwd=cls.work)
        lines = r.lines
        return lines[:lines.index(PROMPT)]

    def number(self, name):
        for line in self.menu:
            m = re.fullmatch(r"\[(\d+)\] (.*)", line)
            if m and m.group(2) == name:
                return int(m.group(1))
        self.fail("%s is not in the menu %r" % (name, self.menu))

    def choose(self, answers):
        return h.run([], stdin=answers.encode() + b"\n\n", cwd=self.work)

    def test_menu_lists_the_devices_that_open(self):
        r = h.run([], stdin=b"0\n", cwd=self.work)
        crlf_only(self, r.out)
        # Answer 0: the menu, the prompt, an empty line and nothing more.
        h.report(self, r, [self.menu, PROMPT, ""])
        self.assertEqual(self.menu[0], "[0] Salir")
        names = []
        for n, line in enumerate(self.menu[1:], 1):
            m = re.fullmatch(r"\[(\d+)\] (.*)", line)
            self.assertTrue(m and int(m.group(1)) == n, line)
            names.append(m.group(2))
        self.assertIn(D, names)
        self.assertIn(F, names)
        self.assertNotIn(E, names)
        # Volumes in letter order, then physical drives in number order.
        candidates = VOLUME_NAMES + DRIVE_NAMES
        self.assertTrue(all(n in candidates for n in names), names)
        self.assertEqual(names, sorted(names, key=candidates.index))

    def test_answers_choose_the_entry(self):
        d, f = self.number(D), self.number(F)
        d_report = h.empty_volume_report(self.vol_d)
        for answers in ["%d" % d, "$%X" % d, "0x%X" % d, "X%x" % d, "  +%03d" % d,
                        # Rejected answers prompt again with nothing between.
                        "abc\n\t%d\n%d " % (d, d) + "\n-1\n$FFFFFFFF\n%d" % d]:
            with self.subTest(answers):
                r = self.choose(answers)
                prompts = PROMPT * (answers.count("\n") + 1)
                h.report(self, r, [self.menu, prompts, d_report, CLOSING])
        # The volume read through "\\.\F:" gives the report that the same
        # image gives from the command line.
        direct = h.run([os.path.basename(self.img_f)], cwd=self.work)
        r = self.choose("$%x" % f)
        self.assertEqual(r.lines[len(self.menu) + 1:], direct.lines)
        self.assertIn("\\DOCS\\REPORT.TXT", r.text)
        crlf_only(self, r.out)

    def test_device_size_bounds_the_fat(self):
        # The device's size is known, so a FAT claimed past its end fails
        # as a read, before any buffer is allocated for it.
        summary = dict(h.volume_summary(self.vol_g), spf=0xFFFFFFFF)
        h.report(self, self.choose("%d" % self.number(G)),
                 [self.menu, PROMPT, h.boot_section(self.vol_g.boot_sector(), summary),
                  h.error_report("Stream read error"), CLOSING])

    def test_slash_argument_takes_the_menu(self):
        # "/MBR" as argument 1 takes the menu route; a volume entry (tag 0)
        # is read without the master boot record sections.
        r = h.run(["/MBR"], stdin=b"%d\n\n" % self.number(D), cwd=self.work)
        h.report(self, r, [self.menu, PROMPT, h.empty_volume_report(self.vol_d), CLOSING])

    def test_answer_past_the_end(self):
        count = len(self.menu)
        for answer in [count, count + 3, 2147483647]:
            with self.subTest(answer):
                r = self.choose("%d" % answer)
                h.report(self, r, [self.menu, PROMPT,
                                   h.error_report("List index out of bounds (%d)" % answer),
                                   CLOSING])

    def test_answer_0_and_end_of_input(self):
        # Each ends the run after the empty line, without the closing lines.
        for stdin in [b"0\n", b"$0\n", b"-0\n", b"", b"abc\n", b"\x1a\n2\n"]:
            with self.subTest(stdin):
                r = h.run([], stdin=stdin, cwd=self.work)
                prompts = PROMPT * (2 if stdin == b"abc\n" else 1)
                h.report(self, r, [self.menu, prompts, ""])

    def hold_open(self, name, mode):
        """Starts the helper that holds `name` open as another program
        would; closing its standard input ends it."""
        exe = os.path.join(self.work, "hold_open.exe")
        if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(HOLD_OPEN):
            compiler = (shutil.which("x86_64-w64-mingw32-g++-posix") or
                        shutil.which("x86_64-w64-mingw32-g++"))
            if not compiler:
                self.skipTest("the mingw-w64 compiler is not installed")
            subprocess.run([compiler, "-O2", "-static", "-o", exe, HOLD_OPEN], check=True)
        p = subprocess.Popen([h.WINE, exe, name, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=h.wine_env())
        self.addCleanup(p.wait, 60)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        self.assertEqual(p.stdout.readline(), b"held\r\n")
        return p

    def test_device_held_for_writing_is_listed_but_refuses_the_open(self):
        # The probe shares reads and writes, the open shares reads only.
        self.hold_open(D, "writer")
        r = self.choose("%d" % self.number(D))
        opened = re.compile(re.escape('Exception: Cannot open file "%s". ' % D) + r".*[^. ]")
        h.report(self, r, [self.menu, PROMPT, opened, h.ANY, "ParamStr(1): ", CLOSING])

    def test_device_held_exclusively_is_left_out(self):
        self.hold_open(D, "exclusive")
        names = [line.split("] ", 1)[1] for line in self.menu[1:] if not line.endswith(D)]
        menu = ["[0] Salir"] + ["[%d] %s" % (n, name) for n, name in enumerate(names, 1)]
        h.report(self, h.run([], stdin=b"0\n", cwd=self.work), [menu, PROMPT, ""])

    def test_prompt_reaches_the_console_before_input_is_read(self):
        # Answer only once the prompt has arrived: a prompt left in a buffer
        # would make this wait until the timeout.
        cmd, env = h.tool_command([], {"LC_ALL": "C"})
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, cwd=self.work, env=env)
        # A prompt that never comes must fail the test, not hang it.
        watchdog = threading.Timer(120, p.kill)
        watchdog.start()
        try:
            seen = b""
            while not seen.endswith(PROMPT.encode()):
                chunk = p.stdout.read1(4096)
                self.assertTrue(chunk, "output ended before the prompt: %r" % seen)
                seen += chunk
            p.stdin.write(b"%d\n" % self.number(D))
            p.stdin.flush()
            seen = b""
            while not seen.endswith(b"cerrar el programa ...\r\n"):
                chunk = p.stdout.read1(4096)
                self.assertTrue(chunk, "output ended before the closing prompt: %r" % seen)
                seen += chunk
            # Standard output is a pipe, not a console: no wait for ENTER,
            # though standard input stays open.
            self.assertEqual(p.wait(timeout=60), h.OK_RC)
            self.assertEqual(p.stdout.read(), b"")
            p.stdin.close()
        finally:
            watchdog.cancel()
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()


@unittest.skipUnless(h.is_windows(), "the raw command line is the Windows build's")
class WindowsCommandLine(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = h.work_dir("windows_command_line")
        cls.vol = h.small_volume(label=b"QUOTED")
        cls.vol.save(os.path.join(cls.work, "my vol.img"))
        cls.disk_volume = h.small_volume(label=b"ONDISK")
        disk = fatimg.Disk()
        disk.partition(0, cls.disk_volume, lba=2048)
        disk.save(os.path.join(cls.work, "-MBR"))
        with open(os.path.join(cls.work, "-MBR"), "rb") as f:
            cls.mbr = f.read(512)

    def full_path(self, name):
        return h.tool_path(os.path.join(os.path.realpath(self.work), name))

    def test_words_of_the_command_line(self):
        # Argument 1 as the error report shows it, from raw command lines.
        for line, arg1 in [('"no such.img"', "no such.img"),
                           ('""nofile.img', "nofile.img"),
                           ('no" "such".img', "no such.img"),
                           ('\tnofile.img\t-MBR', "nofile.img"),
                           ('"open ended.img', "open ended.img")]:
            with self.subTest(line):
                r = h.run_command_line(line, cwd=self.work)
                crlf_only(self, r.out)
                h.report(self, r, [
                    re.compile(re.escape('Exception: Cannot open file "%s". ' %
                                         self.full_path(arg1)) + r".*[^. ]"),
                    h.ANY, "ParamStr(1): " + arg1, CLOSING])

    def test_a_word_of_quotes_alone_is_an_empty_argument(self):
        # As `fatscope "%IMG%"` with IMG empty: a source that can't be opened.
        r = h.run_command_line('""', cwd=self.work)
        h.report(self, r, [re.compile(r'Exception: Cannot open file ""\. .*[^. ]'), h.ANY,
                           "ParamStr(1): ", CLOSING])
        # Before another source it is one too many.
        for line, extra in [('"" nofile.img', "nofile.img"), ('"""" "" nofile.img', ""),
                            ('"" "my vol.img"', "my vol.img"), ('"" -MBR -- -MBR', "-MBR")]:
            with self.subTest(line):
                r = h.run_command_line(line, cwd=self.work)
                self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
                self.assertEqual(r.err_lines[:2], ["fatscope: extra argument '%s': one SOURCE at "
                                                   "a time" % extra, "Try 'fatscope --help'."])

    def test_quoted_path_with_blanks(self):
        report = h.empty_volume_report(self.vol)
        # "/Mb" is not the MBR switch: the volume is read from byte 0.
        for line in ['"my vol.img"', 'my" "vol.img /Mb']:
            with self.subTest(line):
                h.report(self, h.run_command_line(line, cwd=self.work), [report, CLOSING])

    def test_mbr_switch_and_a_source_named_like_it(self):
        # "-MBR" is the switch; after "--" it names the source (the disk).
        entries = [(2048, self.disk_volume.total_sectors, True)] + [(0, 0, False)] * 3
        expected = [h.mbr_sections(self.mbr, entries),
                    h.empty_volume_report(self.disk_volume, ptype=0x0C), CLOSING]
        for line in ["-MBR -- -MBR", '"-MBR" -- "-MBR"']:
            with self.subTest(line):
                h.report(self, h.run_command_line(line, cwd=self.work), expected)


@unittest.skipUnless(h.is_windows(), "the Win32 console is the Windows build's")
class WindowsTerminal(unittest.TestCase):

    def test_control_bytes_masked_on_a_console(self):
        # Wine makes a console of a terminal, so GetConsoleMode answers for
        # it as Windows does for a console window.
        work = h.work_dir("windows_terminal")
        h.small_volume(label=b"A\x01B\x7fC", oem=b"OK\x1bOK").save(
            os.path.join(work, "ctl.img"))
        self.assertIn("Volume label:        A\x01B\x7fC", h.run(["ctl.img"], cwd=work).lines)
        cmd, env = h.tool_command(["ctl.img"], {"LC_ALL": "C"})
        out, rc = h.run_on_terminal(cmd, cwd=work, env=env)
        self.assertEqual(rc, 0)
        lines = h.terminal_lines(out)
        self.assertIn("Volume label:        A?B?C", lines)
        self.assertIn("OEM ID:              OK?OK", lines)


if __name__ == "__main__":
    unittest.main()
