"""The command line as a Linux user or a script meets it: absolute paths,
help and version, unknown options, exit statuses, no wait for ENTER when
standard output is not a terminal, the failure on standard error, line
ends, and sources that are neither files nor disks."""
import os
import pty
import re
import select
import subprocess
import time
import unittest

import harness as h
from harness import CLOSING, fatimg

WORK = h.work_dir("command_line")


def make_fixtures():
    v = h.small_volume(label=b"CMDLINE")
    v.save(os.path.join(WORK, "vol.img"))
    dv = h.small_volume()
    disk = fatimg.Disk()
    disk.partition(0, dv, lba=2048)
    disk.save(os.path.join(WORK, "disk.img"))
    with open(os.path.join(WORK, "disk.img"), "rb") as f:
        return v, dv, f.read(512)


VOLUME, DISK_VOLUME, DISK_MBR = make_fixtures()
VOLUME_REPORT = h.empty_volume_report(VOLUME)
# The disk read as a volume: its master boot record fails the System ID test.
SECTOR0_FAILS = [h.boot_section(DISK_MBR), "Exception: Invalid System ID = ", h.ANY]


def project_version():
    with open(os.path.join(h.ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(fatscope VERSION ([0-9.]+)", f.read()).group(1)


def on_terminal(args, answer_after=None, timeout=60):
    """Runs the build under test with standard output on a pseudo-terminal,
    standard input a pipe that stays open and silent, standard error a pipe.
    With `answer_after` seconds, checks that the run is still going then and
    answers one line. Returns (output lines, stderr, exit status)."""
    cmd, env = h.tool_command(args, {"LC_ALL": "C"})
    master, slave = pty.openpty()
    p = subprocess.Popen(cmd, cwd=WORK, env=env, stdin=subprocess.PIPE, stdout=slave,
                         stderr=subprocess.PIPE)
    os.close(slave)
    out, deadline, answered = b"", time.time() + timeout, answer_after is None
    try:
        while True:
            wait = 0.2 if answered else answer_after
            ready, _, _ = select.select([master], [], [], wait)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the last writer closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
                continue
            if not answered and b"Pulsa [ENTER]" in out:
                # The prompt is shown and nothing answered it yet.
                answered = True
                if p.poll() is not None:
                    raise AssertionError("the run did not wait for ENTER on a terminal")
                p.stdin.write(b"\n")
                p.stdin.flush()
            elif p.poll() is not None:
                break
            if time.time() > deadline:
                p.kill()
                raise AssertionError("the run did not end: %r" % out[-200:])
        err = p.stderr.read()
        # Wine's console adds its own control sequences (cursor on, off).
        out = re.sub(rb"\x1b\[[0-9?;]*[A-Za-z]", b"", out)
        return h.terminal_lines(out), err, p.wait(timeout=timeout)
    finally:
        os.close(master)
        p.stdin.close()
        p.stderr.close()


class Paths(unittest.TestCase):

    @unittest.skipIf(h.is_windows(), "an absolute path on Linux")
    def test_absolute_path_names_the_source(self):
        path = os.path.join(os.path.realpath(WORK), "vol.img")
        h.report(self, h.run([path]), [VOLUME_REPORT, CLOSING])
        r = h.run(["/" + os.path.join(os.path.realpath(WORK), "disk.img"), "/mbr"])
        self.assertEqual(r.lines[0], "=== Master Boot Record ===")
        self.assertEqual(r.rc, h.OK_RC)
        missing = "/nonexistent-dir/card.img"
        h.report(self, h.run([missing, "-MBR"]),
                 [re.compile(r'Exception: Cannot open file "%s"\. .*[^. ]' % re.escape(missing)),
                  h.ANY, "ParamStr(1): " + missing, CLOSING])

    @unittest.skipUnless(h.is_windows(), "on Windows \"/\" starts switches")
    def test_argument_one_beginning_with_slash_selects_the_menu(self):
        for args in (["/x"], ["/tmp/vol.img", "vol.img"]):
            with self.subTest(args):
                r = h.run(args, stdin=b"0\n", cwd=WORK)
                self.assertEqual(r.lines[0], "[0] Salir")
                self.assertEqual(r.lines[-2:], ["Escoge: ", ""])
                self.assertEqual(r.rc, h.OK_RC)

    def test_an_empty_argument_is_a_source_that_cannot_be_opened(self):
        # `fatscope "$IMG"` with IMG empty: no menu, no success.
        for args, param1 in [([""], ""), (["", "-MBR"], ""), (["-p", "1", ""], "")]:
            with self.subTest(args):
                r = h.run_with_open_stdin(args, cwd=WORK)
                h.report(self, r, [re.compile(r'Exception: Cannot open file ""\. .*[^. ]'), h.ANY,
                                   "ParamStr(1): " + param1, h.ending(args)])
                self.assertTrue(r.err_lines[0].startswith('fatscope: Cannot open file "". '),
                                r.err)

    def test_options_before_the_path(self):
        h.report(self, h.run(["-mbr", "disk.img"], cwd=WORK),
                 [h.mbr_sections(DISK_MBR, [(2048, 4096, True)] + [(0, 0, False)] * 3),
                  h.empty_volume_report(DISK_VOLUME, ptype=0x0C), CLOSING])
        h.report(self, h.run(["--", "vol.img"], cwd=WORK), [VOLUME_REPORT, CLOSING])


class HelpAndVersion(unittest.TestCase):

    def test_version(self):
        for option in ("--version", "-V"):
            with self.subTest(option):
                r = h.run_with_open_stdin([option, "vol.img"], cwd=WORK)
                self.assertEqual((r.lines, r.err, r.rc),
                                 (["fatscope " + project_version(), ""], b"", h.OK_RC))

    def test_help(self):
        options = ["-h", "--help"] + (["/?"] if h.is_windows() else [])
        for option in options:
            with self.subTest(option):
                r = h.run_with_open_stdin(["vol.img", option], cwd=WORK)
                self.assertEqual((r.err, r.rc), (b"", h.OK_RC))
                lines = r.lines
                self.assertTrue(lines[0].startswith("Usage: fatscope "), lines[0])
                self.assertEqual(lines[-1], "")
                text = "\n".join(lines)
                for part in ("-MBR", "--version", "Exit status", "see fatscope(1)"):
                    self.assertIn(part, text)
                self.assertNotIn("Pulsa [ENTER]", text)
        if not h.is_windows():
            # "/?" is a path on Linux.
            r = h.run(["/?"])
            self.assertTrue(r.lines[0].startswith('Exception: Cannot open file "/?". '))

    def test_usage_mistakes(self):
        unknown = "unknown option '%s'"
        extra = "extra argument '%s': one SOURCE at a time"
        for args, message in [(["-x"], unknown % "-x"), (["vol.img", "--MBR"], unknown % "--MBR"),
                              (["-MBR2", "vol.img"], unknown % "-MBR2"),
                              (["--help=x"], unknown % "--help=x"),
                              # A second source is not passed over.
                              (["vol.img", "disk.img"], extra % "disk.img"),
                              (["-MBR", "disk.img", "--", "-vol.img"], extra % "-vol.img"),
                              (["vol.img", ""], extra % ""),
                              (["-p", "1", "disk.img", "2"], extra % "2"),
                              # N forgotten: the source is no number.
                              (["-p", "disk.img"], "option '-p' needs a value"),
                              (["-MBR", "--partition", "disk.img"],
                               "option '--partition' needs a value")]:
            with self.subTest(args):
                r = h.run_with_open_stdin(args, cwd=WORK)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.err_lines, ["fatscope: " + message,
                                               "Try 'fatscope --help'.", ""])
                self.assertEqual(r.rc, h.USAGE_RC)
        # After "--" nothing is an option.
        r = h.run(["--", "-x"], cwd=WORK)
        self.assertTrue(r.lines[0].startswith("Exception: Cannot open file "), r.lines[0])


class ExitStatusAndPipes(unittest.TestCase):

    def test_no_wait_when_output_is_not_a_terminal(self):
        # Standard input stays open and silent: the run must end by itself,
        # with the closing lines still written.
        for args, expected in [(["vol.img"], [VOLUME_REPORT, CLOSING]),
                               (["disk.img"], [SECTOR0_FAILS, "ParamStr(1): disk.img", CLOSING])]:
            with self.subTest(args):
                h.report(self, h.run_with_open_stdin(args, cwd=WORK), expected)

    def test_the_failure_on_standard_error(self):
        r = h.run(["disk.img"], cwd=WORK)
        self.assertEqual(r.rc, h.ERROR_RC)
        self.assertEqual(r.err_lines[0], "fatscope: Invalid System ID = ")
        r = h.run(["vol.img"], cwd=WORK)
        self.assertEqual((r.err, r.rc), (b"", h.OK_RC))

    def test_on_a_terminal_the_prompt_waits_and_stderr_stays_quiet(self):
        lines, err, rc = on_terminal(["vol.img"], answer_after=1.5)
        self.assertEqual(h.compare(lines, [VOLUME_REPORT, CLOSING]), [])
        self.assertEqual((err, rc), (b"", h.OK_RC))
        lines, err, rc = on_terminal(["disk.img"], answer_after=1.5)
        # (Wine's console drops a line's trailing blanks.)
        self.assertEqual(h.compare([line.rstrip() for line in lines[-6:]],
                                   ["Exception: Invalid System ID =", h.ANY,
                                    "ParamStr(1): disk.img", CLOSING]), [])
        self.assertEqual(rc, h.ERROR_RC)
        # The report already shows the failure; only the hint comes on stderr.
        self.assertNotIn(b"Invalid System ID", err)

    def test_line_ends(self):
        out = h.run(["vol.img"], cwd=WORK).out
        if h.is_windows():
            self.assertEqual(out.count(b"\n"), out.count(b"\r\n"))
        else:
            self.assertNotIn(b"\r", out)
        self.assertTrue(out.endswith(b"Pulsa [ENTER] para cerrar el programa ..." + h.eol()))


def stderr_on_terminal(args):
    """Runs the build under test with standard output a pipe and standard
    error on a pseudo-terminal. Returns (output, stderr lines, exit status)."""
    cmd, env = h.tool_command(args)
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(cmd, cwd=WORK, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        slave = None
        out = p.stdout.read()
        return out, h.terminal_lines(h.read_terminal(master)), p.wait(timeout=60)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)


class TerminalText(unittest.TestCase):
    """Control characters from the disk or the command line reach a terminal
    as one "?" each: C0 controls, and the UTF-8 forms of C1 controls (C2 80
    to C2 9F; C2 9B is CSI, and "CSI 2 J" erases the screen). Redirected
    output keeps the bytes."""

    def test_disk_text_on_a_terminal(self):
        v = h.small_volume(label=b"A\xc2\x9b2JB", oem=b"OK\xc2\x80OK")
        v.root.raw(fatimg.entry(b"\xc2\x9b2J    TXT"))
        v.save(os.path.join(WORK, "c1.img"))
        lines, _, rc = on_terminal(["c1.img"], answer_after=1.5)
        for line in ("Volume label:        A?2JB", "OEM ID:              OK?OK",
                     h.listing_line("00/00/1980  00:00", 0, "\\?2J.TXT")):
            self.assertIn(line, lines)
        self.assertEqual(rc, h.OK_RC)
        piped = h.run(["c1.img"], cwd=WORK).out
        self.assertIn(b"A\xc2\x9b2JB" + h.eol(), piped)
        self.assertIn(b"\\\xc2\x9b2J.TXT" + h.eol(), piped)

    @unittest.skipIf(h.is_windows(), "wine turns argument bytes into its code page")
    def test_command_line_text_on_a_terminal(self):
        # The path in "Cannot open file", the partition number and
        # ParamStr(1), on standard output and in the notices on standard
        # error; redirected, as given.
        missing = b"no\xc2\x9b2J\x1b.img"
        full = os.path.join(os.path.realpath(WORK), "no?2J?.img")
        for args, message, param1 in [
                ([missing], 'Cannot open file "%s". ' % full, "no?2J?.img"),
                ([b"-p", b"1\xc2\x9b2J", b"vol.img"], "Invalid partition number = 1?2J",
                 "vol.img")]:
            with self.subTest(args):
                lines, _, rc = on_terminal(args, answer_after=0.5)
                self.assertEqual(rc, h.ERROR_RC)
                self.assertTrue(any(line.startswith("Exception: " + message) for line in lines),
                                lines)
                self.assertIn("ParamStr(1): " + param1, lines)
                out, err, rc = stderr_on_terminal(args)
                self.assertTrue(err[0].startswith("fatscope: " + message), err)
                self.assertIn(b"ParamStr(1): " + args[-1] + b"\n", out)  # the source
                self.assertIn(args[-2 if args[0] == b"-p" else 0], out)
        out, err, rc = stderr_on_terminal([b"-x\xc2\x9b2J"])
        self.assertEqual((out, err[0], rc), (b"", "fatscope: unknown option '-x?2J'", h.USAGE_RC))


class OddSources(unittest.TestCase):

    def test_fifo_fails_at_once(self):
        fifo = os.path.join(WORK, "pipe.img")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        r = h.run_with_open_stdin([h.tool_path(fifo)], timeout=30)
        h.report(self, r, [h.error_report("Stream read error", h.tool_path(fifo)), CLOSING])
        # A pipe has no size: it is not an empty source.
        self.assertNotIn(b"hint", r.err)

    @unittest.skipIf(h.is_windows(), "the Linux text for error code 0")
    def test_a_failed_check_shows_the_text_for_code_0(self):
        # Neither the locale set-up nor the open leaves its code behind.
        r = h.run(["disk.img"], cwd=WORK, env_extra={"LC_ALL": "xx_XX.UTF-8"})
        self.assertIn("LastError: " + os.strerror(0), r.lines)

    def test_a_bad_partition_number_shows_the_text_for_code_0(self):
        # Nothing was opened for a number that is none: the code that the
        # start-up left must not show.
        checked = [line for line in h.run(["disk.img"], cwd=WORK).lines
                   if line.startswith("LastError: ")]
        r = h.run(["-p", "x", "disk.img"], cwd=WORK)
        self.assertEqual(r.lines[0], "Exception: Invalid partition number = x")
        self.assertEqual(r.lines[1:2], checked)

    @unittest.skipIf(h.menu_driver() is None, "the menu test driver is a Linux build")
    def test_after_the_menu_the_last_probe_leaves_nothing(self):
        r = h.run_menu([("missing.img", 0), ("disk.img", 0)], stdin=b"1\n", cwd=WORK)
        self.assertIn("LastError: " + os.strerror(0), r.lines)
        r = h.run_menu([("missing.img", 0)], stdin=b"1\n", cwd=WORK)
        self.assertIn("LastError: " + os.strerror(0), r.lines)

    @unittest.skipUnless(h.is_windows(), "the Windows text for error code 0")
    def test_a_failed_check_shows_no_code_of_the_open(self):
        missing = h.run(["missing.img"], cwd=WORK).lines[1]
        checked = h.run(["disk.img"], cwd=WORK).lines
        self.assertIn("Exception: Invalid System ID = ", checked)
        last_error = [line for line in checked if line.startswith("LastError: ")]
        self.assertEqual(len(last_error), 1)
        self.assertNotEqual(last_error[0], missing)
        # The same text as a failure that no call caused at all.
        index = h.run(["/x"] if h.is_windows() else [], stdin=b"99\n", cwd=WORK).lines
        self.assertIn(last_error[0], index)


if __name__ == "__main__":
    unittest.main()
