"""The driver: choosing the source from the command line or the device
menu, the MBR switch, the error report, the closing lines and exit codes.

The menu cases run the Linux test driver (tests/menu_driver.cpp), whose
menu lists image files; the Windows build's real menu is tested under wine
elsewhere, so they skip there."""
import os
import re
import shutil
import subprocess
import unittest

import harness as h
from harness import CLOSING, fatimg

WORK = h.work_dir("driver")


def volume(label):
    return h.small_volume(label=label)


def make_fixtures():
    if os.path.exists(os.path.join(WORK, "-MBR")):
        os.remove(os.path.join(WORK, "-MBR"))  # made by a test, must not exist before
    vols = {}
    for name in ("A", "B", "C"):
        v = volume(b"VOL" + name.encode())
        v.save(os.path.join(WORK, "vol%s.img" % name))
        vols[name] = v
    dv = volume(b"ONDISK")
    disk = fatimg.Disk()
    disk.partition(0, dv, lba=2048)
    disk.save(os.path.join(WORK, "disk.img"))
    with open(os.path.join(WORK, "disk.img"), "rb") as f:
        mbr = f.read(512)
    return vols, dv, mbr


VOLS, DISK_VOLUME, MBR = make_fixtures()


def volume_report(name):
    return h.empty_volume_report(VOLS[name])


def disk_report():
    entries = [(2048, DISK_VOLUME.total_sectors, True)] + [(0, 0, False)] * 3
    return [h.mbr_sections(MBR, entries), h.empty_volume_report(DISK_VOLUME, ptype=0x0C)]


def sector0_as_boot_sector():
    """The disk read from byte 0 without the switch: the MBR fails the
    System ID test (its bytes 82-89 are boot code, here zeros)."""
    return [h.boot_section(MBR), "Exception: Invalid System ID = ", h.ANY]


def full_path(name):
    """What the system's full-path routine makes of a name in WORK."""
    real = os.path.join(os.path.realpath(WORK), name)
    return h.tool_path(real) if h.is_windows() else real


class CommandLine(unittest.TestCase):

    def run_in_work(self, args, stdin=b"\n"):
        return h.run(args, stdin=stdin, cwd=WORK)

    def test_volume_image(self):
        h.report(self, self.run_in_work(["volA.img"]), [volume_report("A"), CLOSING])

    def test_missing_file(self):
        for args, resolved in [(["nofile.img"], "nofile.img"),
                               ([os.path.join("sub", "..", "nofile.img")], "nofile.img"),
                               (["--", "-MBR"], "-MBR"), (["no such file.img"], "no such file.img")]:
            with self.subTest(args):
                r = self.run_in_work(args)
                msg = re.compile(r'Exception: Cannot open file "%s"\. .*[^. ]' %
                                 re.escape(full_path(resolved)))
                h.report(self, r, [msg, h.ANY, "ParamStr(1): " + args[0], CLOSING])

    def test_mbr_switch(self):
        on = [disk_report(), CLOSING]
        off = [sector0_as_boot_sector(), "ParamStr(1): disk.img", CLOSING]
        for extra, expected in [(["-mbr"], on), (["/MBR"], on), (["/Mbr"], on), ([], off)]:
            with self.subTest(extra):
                h.report(self, self.run_in_work(["disk.img"] + extra), expected)
        # Without its "-" or "/", MBR is a second source.
        r = self.run_in_work(["disk.img", "MBR"])
        self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
        self.assertEqual(r.err_lines[0], "fatscope: extra argument 'MBR': one SOURCE at a time")

    def test_switch_before_the_path_and_after_the_options_end(self):
        # After "--" every argument is a path, "-MBR" too (here a copy of
        # the disk); the switch before it still counts.
        shutil.copyfile(os.path.join(WORK, "disk.img"), os.path.join(WORK, "-MBR"))
        for args in (["-MBR", "disk.img"], ["-mbr", "--", "-MBR"]):
            with self.subTest(args):
                h.report(self, self.run_in_work(args), [disk_report(), CLOSING])
        h.report(self, self.run_in_work(["--", "-MBR"]),
                 [sector0_as_boot_sector(), "ParamStr(1): --", CLOSING])
        r = self.run_in_work(["--", "-MBR", "-MBR"])
        self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
        self.assertEqual(r.err_lines[0], "fatscope: extra argument '-MBR': one SOURCE at a time")

    def test_path_with_blanks_and_empty_argument(self):
        shutil.copyfile(os.path.join(WORK, "volB.img"), os.path.join(WORK, "my vol B.img"))
        h.report(self, self.run_in_work(["my vol B.img"]), [volume_report("B"), CLOSING])
        # An empty argument is a source of its own: with the image, two.
        r = self.run_in_work(["", "volB.img"])
        self.assertEqual((r.out, r.rc), (b"", h.USAGE_RC))
        self.assertEqual(r.err_lines[0], "fatscope: extra argument 'volB.img': one SOURCE at a time")

    def test_closing_prompt_waits_for_a_line(self):
        # Only the first line is taken; the end of input ends the wait too.
        for stdin in (b"\n", b"rest\nmore\n", b""):
            with self.subTest(stdin=stdin):
                h.report(self, self.run_in_work(["volA.img"], stdin=stdin),
                         [volume_report("A"), CLOSING])

    @unittest.skipIf(h.is_windows(), "the address-space cap is a Linux limit")
    def test_endless_line_at_the_closing_prompt(self):
        # 64 MiB without a line end, with the address space capped at 32 MiB:
        # the line is read to its end but not kept.
        import resource
        binary = h.linux_binary()
        with open(binary, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build reserves terabytes of shadow memory")
        cap = lambda: resource.setrlimit(resource.RLIMIT_AS, (32 << 20, 32 << 20))
        p = subprocess.run([binary, "volA.img"], input=b"x" * (64 << 20), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=WORK, preexec_fn=cap, timeout=60)
        h.report(self, h.Result(p.stdout, p.stderr, p.returncode), [volume_report("A"), CLOSING])

    @unittest.skipIf(h.is_windows(), "closing the output of a wine process is not portable")
    def test_output_failure_while_closing(self):
        # Standard output that takes nothing: the error report itself fails,
        # so the failure escapes with exit code 1 and a notice on stderr.
        with open("/dev/full", "wb") as full:
            p = subprocess.run([h.linux_binary(),
                                "volA.img"], stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, cwd=WORK, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertNotEqual(p.stderr, b"")


MENU = ["[0] Salir"]


@unittest.skipIf(h.menu_driver() is None, "the menu test driver is a Linux build")
class Menu(unittest.TestCase):
    ABC = [("volA.img", 0), ("volB.img", 0), ("disk.img", 1)]
    MENU_ABC = MENU + ["[1] volA.img", "[2] volB.img", "[3] disk.img"]

    def menu(self, devices, stdin, args=()):
        return h.run_menu(devices, args, stdin=stdin, cwd=WORK)

    def test_nothing_opens(self):
        devices = [("missing.img", 0), ("/nonexistent/disk", 1)]
        h.report(self, self.menu(devices, b"0\n"), [MENU, "Escoge: ", ""])
        h.report(self, self.menu(devices, b"1\n"),
                 [MENU, "Escoge: ", h.error_report("List index out of bounds (1)"), CLOSING])

    def test_answers_choosing_entry_2(self):
        for answer in ["2", "$2", "0x2", "0X2", "x2", "X2", "+2", "002", "  2", "$00000002"]:
            with self.subTest(answer=answer):
                h.report(self, self.menu(self.ABC, answer.encode() + b"\n\n"),
                         [self.MENU_ABC, "Escoge: ", volume_report("B"), CLOSING])

    def test_hex_entry_10(self):
        devices = [("volA.img", 0)] * 9 + [("volC.img", 0)]
        menu = MENU + ["[%d] volA.img" % i for i in range(1, 10)] + ["[10] volC.img"]
        for answer in (b"$a", b"$A", b"0xA", b"10"):
            with self.subTest(answer=answer):
                h.report(self, self.menu(devices, answer + b"\n\n"),
                         [menu, "Escoge: ", volume_report("C"), CLOSING])

    def test_rejected_answers_prompt_again(self):
        rejected = [b"abc", b"1.5", b"+", b"-", b"$", b"0x", b"", b"   ", b"2 ", b"\t2", b"2147483648",
                    b"-1", b"-5", b"$FFFFFFFF", b"$80000000", b"$100000000", b"-2147483649"]
        stdin = b"\n".join(rejected) + b"\n1\n\n"
        h.report(self, self.menu(self.ABC, stdin),
                 [self.MENU_ABC, "Escoge: " * (len(rejected) + 1), volume_report("A"), CLOSING])

    def test_overlong_answer_is_rejected(self):
        # More than 64 KiB on one line is no answer, whatever it holds.
        for stdin, prompts in [(b" " * 70000 + b"1\n", 2), (b"0" * 70000 + b"1\n2\n\n", 2)]:
            with self.subTest(len=len(stdin)):
                r = self.menu(self.ABC, stdin)
                tail = [volume_report("B"), CLOSING] if stdin.endswith(b"\n2\n\n") else [""]
                h.report(self, r, [self.MENU_ABC, "Escoge: " * prompts, tail])
        # Up to 64 KiB, leading blanks and zeros are read as usual.
        h.report(self, self.menu(self.ABC, b" " * 30000 + b"0" * 30000 + b"2\n\n"),
                 [self.MENU_ABC, "Escoge: ", volume_report("B"), CLOSING])

    def test_answer_0_ends_the_run(self):
        for answer in (b"0", b"+0", b"-0", b"00", b"$0", b"0x0"):
            with self.subTest(answer=answer):
                h.report(self, self.menu(self.ABC, answer + b"\n\n"), [self.MENU_ABC, "Escoge: ", ""])
        # After rejected answers, too.
        h.report(self, self.menu(self.ABC, b"x\n-3\n0\n"), [self.MENU_ABC, "Escoge: " * 3, ""])

    def test_end_of_input_ends_like_answer_0(self):
        for stdin in (b"", b"abc\n", b"abc"):
            with self.subTest(stdin=stdin):
                prompts = 1 if stdin == b"" else 2
                h.report(self, self.menu(self.ABC, stdin), [self.MENU_ABC, "Escoge: " * prompts, ""])

    def test_index_past_the_end(self):
        devices = self.ABC + [("volC.img", 0)]  # numbers 0 to 4
        menu = self.MENU_ABC + ["[4] volC.img"]
        for answer in (b"7", b"5", b"2147483647", b"$7FFFFFFF"):
            n = int(answer.lstrip(b"$"), 16 if answer.startswith(b"$") else 10)
            with self.subTest(answer=answer):
                h.report(self, self.menu(devices, answer + b"\n\n"),
                         [menu, "Escoge: ", h.error_report("List index out of bounds (%d)" % n),
                          CLOSING])

    def test_disk_entry_reads_the_master_boot_record(self):
        h.report(self, self.menu(self.ABC, b"3\n\n"), [self.MENU_ABC, "Escoge: ", disk_report(), CLOSING])
        # The same image as a volume entry: sector 0 is taken as the boot sector.
        h.report(self, self.menu([("disk.img", 0)], b"1\n\n"),
                 [MENU, "[1] disk.img", "Escoge: ", sector0_as_boot_sector(), "ParamStr(1): ", CLOSING])

    def test_switch_alone_takes_the_menu(self):
        # The switch names no source, and the chosen entry alone says
        # whether the source starts with a master boot record.
        for args in (["/MBR"], ["-MBR"]):
            with self.subTest(args=args):
                h.report(self, self.menu(self.ABC, b"1\n\n", args),
                         [self.MENU_ABC, "Escoge: ", volume_report("A"), CLOSING])
        h.report(self, self.menu([("disk.img", 0)], b"1\n\n", ["/MBR"]),
                 [MENU, "[1] disk.img", "Escoge: ", sector0_as_boot_sector(), "ParamStr(1): /MBR",
                  CLOSING])

    def test_listed_entry_that_refuses_the_open(self):
        # A directory passes the probe but is no source: the open's report.
        msg = re.compile(r'Exception: Cannot open file "%s"\. .*[^. ]' % re.escape(os.path.realpath(WORK)))
        h.report(self, self.menu([(".", 0), ("volA.img", 0)], b"1\n\n"),
                 [MENU, "[1] .", "[2] volA.img", "Escoge: ", msg, h.ANY, "ParamStr(1): ", CLOSING])

    def test_unopenable_entries_are_left_out(self):
        devices = [("missing.img", 0), ("volA.img", 0), ("missing2.img", 1), ("disk.img", 1)]
        h.report(self, self.menu(devices, b"2\n\n"),
                 [MENU, "[1] volA.img", "[2] disk.img", "Escoge: ", disk_report(), CLOSING])


class RealMenu(unittest.TestCase):
    """The built tool's own menu, without arguments: whatever devices this
    machine offers, a failing run names no argument."""

    def test_run_without_arguments(self):
        r = h.run([], stdin=b"2147483647\n\n", cwd=WORK)
        lines = r.lines
        i = lines.index("Escoge: ")
        self.assertEqual(lines[0], "[0] Salir")
        for n, line in enumerate(lines[1:i], 1):
            self.assertTrue(line.startswith("[%d] " % n), line)
        h.report(self, r, [lines[:i], "Escoge: ",
                           h.error_report("List index out of bounds (2147483647)"), CLOSING])


if __name__ == "__main__":
    unittest.main()
