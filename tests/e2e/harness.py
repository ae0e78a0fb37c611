"""Runs the built tool end to end, as the Linux build or as the Windows
build under wine, and gives its whole output back.

The build under test comes from the environment that CTest sets:
  FATSCOPE_BIN  path of the Linux binary, or
  FATSCOPE_EXE  path of fatscope.exe, run with /usr/lib/wine/wine64 in a
                private WINEPREFIX made once per test process.
Work files go under FATSCOPE_WORK (a temp dir when it is unset).
"""
import atexit
import fcntl
import os
import shutil
import subprocess
import tempfile

WINE = "/usr/lib/wine/wine64"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def is_windows():
    return bool(os.environ.get("FATSCOPE_EXE"))


# Exit statuses: a whole report (and help, version, answer 0 at the menu),
# a failed console, a run that ended in the error report or a wrong command
# line.
OK_RC = 0
CONSOLE_RC = 1
ERROR_RC = 2
USAGE_RC = 2


def eol(windows=None):
    """The line end of the build under test (or of the Windows build when
    `windows` is true, of the Linux build when it is false): CR LF on
    Windows, LF on Linux."""
    if windows is None:
        windows = is_windows()
    return b"\r\n" if windows else b"\n"


def normalised(out):
    """Output with CR LF line ends made LF, for comparing the two builds."""
    return out.replace(b"\r\n", b"\n")


WINESERVER = "/usr/lib/wine/wineserver"
_prefix = None


def _work_root():
    root = os.environ.get("FATSCOPE_WORK") or os.path.join(tempfile.gettempdir(), "fatscope-e2e")
    os.makedirs(root, exist_ok=True)
    return root


def _wine_env(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")


def _wine_template():
    """A booted prefix shared by every test process of this work directory:
    `wineboot -i` runs once (about 20 s on a busy machine), not once per
    suite. Named by the wine version, so an upgrade makes a new one."""
    version = subprocess.run([WINE, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout.strip() or "wine"
    root = _work_root()
    template = os.path.join(root, "wine-template-" + version.replace(" ", "_"))
    with open(os.path.join(root, "wine-template.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(template, ".update-timestamp")):
            shutil.rmtree(template, True)
            building = tempfile.mkdtemp(prefix="wine-template-", dir=root)
            env = _wine_env(building)
            subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=600, check=True)
            # The registry reaches the disk when the server ends.
            subprocess.run([WINESERVER, "-w"], env=env, timeout=120)
            os.rename(building, template)
    return template


def _clone_prefix(template, prefix):
    """Hard links for the big, read-only part (the system DLLs under
    drive_c/windows), real copies for all the rest, which wine writes in
    place (the registry above all)."""
    try:
        subprocess.run(["cp", "-al", template + "/.", prefix], check=True,
                       stderr=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        shutil.rmtree(prefix, True)
        shutil.copytree(template, prefix, symlinks=True)
        return
    shared = os.path.join(prefix, "drive_c", "windows")
    for top, dirs, files in os.walk(prefix):
        if top == shared:
            dirs[:] = []
            continue
        for name in files:
            path = os.path.join(top, name)
            if os.path.islink(path):
                continue
            copy = path + ".copy"
            shutil.copy2(path, copy)
            os.replace(copy, path)


def _drop_prefix(prefix):
    subprocess.run([WINESERVER, "-k"], env=_wine_env(prefix), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(prefix, True)


def wine_prefix():
    """The private wine prefix of this test process (made on first use from
    the shared template), with its own wine server kept up between runs."""
    global _prefix
    if _prefix is None:
        template = _wine_template()
        prefix = tempfile.mkdtemp(prefix="fatscope-wine-", dir=_work_root())
        atexit.register(_drop_prefix, prefix)
        _clone_prefix(template, prefix)
        # Keep the server up between runs, so each run starts warm; it
        # still ends by itself a minute after the last run if this process
        # is killed. Wine's background services start with the first
        # program and inherit its standard handles: start them here, on
        # null handles, or the first test's pipes would stay open until
        # they end.
        env = _wine_env(prefix)
        subprocess.run([WINESERVER, "-p60"], env=env, timeout=60)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        _prefix = prefix
    return _prefix


def linux_binary():
    """The Linux build (also known to the Windows runs, for comparisons)."""
    return os.environ.get("FATSCOPE_BIN", os.path.join(ROOT, "build/linux/fatscope"))


def tool_path(path):
    """A path as the build under test must be given it on its command line:
    unchanged for Linux, as a Z: path for wine (a leading "/" would take the
    menu route there)."""
    if not is_windows():
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Result:
    def __init__(self, out, err, rc):
        self.out = out    # bytes, as written
        self.err = err
        self.rc = rc

    @property
    def text(self):
        return self.out.decode("latin-1")

    @property
    def lines(self):
        """Output split at the build's line end (see eol()); the output of a
        whole run must end with one."""
        if is_windows():
            assert self.out == b"" or self.out.endswith(b"\r\n") or not self.out.endswith(b"\n"), \
                "output lines must end in CR LF"
        else:
            assert not self.out.endswith(b"\r\n"), "output lines must end in LF alone"
        return self.out.decode("latin-1").split(eol().decode())

    @property
    def err_lines(self):
        """Standard error's lines, split as the output's are."""
        return self.err.decode("latin-1").split(eol().decode())


def run(args, stdin=b"\n", cwd=None, timeout=60, env_extra=None):
    """Runs the tool with `args` (already converted with tool_path where they
    are paths) and `stdin` as standard input."""
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    if env_extra:
        env.update(env_extra)
    if not is_windows():
        cmd = [linux_binary()] + list(args)
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, env=env, timeout=timeout)
        return Result(p.stdout, p.stderr, p.returncode)
    return run_wine([os.environ["FATSCOPE_EXE"]] + list(args), stdin, cwd, timeout, env)


def run_wine(args, stdin=b"\n", cwd=None, timeout=60, env=None):
    """Runs a Windows program (`args[0]`) under wine in this process's prefix."""
    env = dict(os.environ if env is None else env)
    env.setdefault("LC_ALL", "C")
    env.update(WINEPREFIX=wine_prefix(), WINEDEBUG="-all")
    cmd = [WINE] + list(args)
    # Output into files, not pipes: should wine start a helper process
    # that inherits the handles, waiting for the end of a pipe would wait
    # for that helper too.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(cmd, input=stdin, stdout=out, stderr=err, cwd=cwd, env=env,
                           timeout=timeout)
        out.seek(0)
        err.seek(0)
        return Result(out.read(), err.read(), p.returncode)


def run_with_open_stdin(args, cwd=None, timeout=60):
    """Runs the build under test with standard input a pipe that stays open
    and silent, and standard output a pipe (Linux) or a file (wine, see
    run_wine): the run must end by itself, or the test fails after
    `timeout` seconds."""
    import threading
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    if is_windows():
        env.update(WINEPREFIX=wine_prefix(), WINEDEBUG="-all")
        cmd = [WINE, os.environ["FATSCOPE_EXE"]] + list(args)
    else:
        cmd = [linux_binary()] + list(args)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE,
                             stdout=out if is_windows() else subprocess.PIPE, stderr=err,
                             cwd=cwd, env=env)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            piped = b"" if is_windows() else p.stdout.read()
            rc = p.wait()
        finally:
            timer.cancel()
            p.stdin.close()
            if p.stdout:
                p.stdout.close()
        if rc == -9:
            raise AssertionError("the run waited on its silent standard input: %r" % (args,))
        out.seek(0)
        err.seek(0)
        return Result(out.read() if is_windows() else piped, err.read(), rc)


def run_command_line(line, stdin=b"\n", cwd=None, timeout=60):
    """Runs the Windows build with `line` as its raw command line after the
    program's name, through a batch file: cmd.exe hands the line on as
    typed, while a list of arguments would be quoted by wine. cmd.exe still
    expands "%" and treats "&", "|", "<", ">" and "^" as its own."""
    exe = tool_path(os.environ["FATSCOPE_EXE"])
    fd, bat = tempfile.mkstemp(suffix=".bat", dir=_work_root())
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(("@echo off\r\n\"%s\" %s\r\n" % (exe, line)).encode("latin-1"))
        return run_wine(["cmd", "/c", tool_path(bat)], stdin, cwd, timeout)
    finally:
        os.remove(bat)


CLOSING = ["", "Pulsa [ENTER] para cerrar el programa ...", ""]


def closing_bytes():
    """The bytes a whole run's output ends with: the last report line's end,
    then the closing lines, in the build's line ends."""
    return eol() + eol().join(line.encode() for line in CLOSING)


# --- shared helpers for the suites -------------------------------------------
import re
import sys
import unittest

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
import fatimg  # noqa: E402  (the project's image builder)


def work_dir(name):
    """A fresh-enough directory for one suite's images under $FATSCOPE_WORK."""
    base = os.environ.get("FATSCOPE_WORK")
    if not base:
        base = tempfile.mkdtemp(prefix="fatscope-e2e-")
        atexit.register(shutil.rmtree, base, True)
    path = os.path.join(base, name)
    os.makedirs(path, exist_ok=True)
    return path


def run_image(path, *args, stdin=b"\n", timeout=60):
    """Runs the tool on an image by its name relative to its directory, the
    current one for the run: a name that both builds take alike."""
    return run([os.path.basename(path)] + list(args), stdin=stdin,
               cwd=os.path.dirname(os.path.abspath(path)), timeout=timeout)


def run_image_to_file(path, out_path, *args, stdin=b"\n", timeout=60):
    """As run_image, with the output written to the file `out_path` rather
    than held (for reports of hundreds of MB); the Result's out is empty."""
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    cwd = os.path.dirname(os.path.abspath(path))
    args = [os.path.basename(path)] + list(args)
    if is_windows():
        env.update(WINEPREFIX=wine_prefix(), WINEDEBUG="-all")
        cmd = [WINE, os.environ["FATSCOPE_EXE"]] + args
    else:
        cmd = [linux_binary()] + args
    with open(out_path, "wb") as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(cmd, input=stdin, stdout=out, stderr=err, cwd=cwd, env=env,
                           timeout=timeout)
        err.seek(0)
        return Result(b"", err.read(), p.returncode)


def file_lines(out_path):
    """The lines of a report written by run_image_to_file, one at a time,
    without their line ends (as Result.lines, the last one "" too)."""
    with open(out_path, "rb") as f:
        rest = b""
        for chunk in iter(lambda: f.read(1 << 20), b""):
            rest += chunk
            parts = rest.split(eol())
            rest = parts.pop()
            for part in parts:
                yield part.decode("latin-1")
        yield rest.decode("latin-1")


def menu_driver():
    """The Linux test driver whose device menu lists given image files, or
    None when it is not available (the Windows build)."""
    if is_windows():
        return None
    path = os.environ.get("FATSCOPE_MENU_DRIVER",
                          os.path.join(ROOT, "build/linux/tests/menu_driver"))
    return path if os.access(path, os.X_OK) else None


def run_menu(devices, args=(), stdin=b"0\n", cwd=None, timeout=60):
    """Runs the menu driver; `devices` are (path, tag) pairs, tag 1 a disk."""
    cmd = [menu_driver()]
    for path, tag in devices:
        cmd += ["--disk" if tag else "--volume", path]
    cmd += ["--"] + list(args)
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, env=env, timeout=timeout)
    return Result(p.stdout, p.stderr, p.returncode)


ANY = re.compile(r".*")  # one line of any content (the system's error text)


class Dump:
    """Stands for the hex dump lines of `data` in an expected report: the
    offsets, the hex bytes and the character column are checked by parsing."""

    LINE = re.compile(r"([0-9A-F]{8}):  ((?:[0-9A-F]{2} ){8}) ((?:[0-9A-F]{2} ){8}) \|(.{16})\|")

    def __init__(self, data):
        self.data = bytes(data)

    def check(self, lines):
        problems = []
        for i in range(0, len(self.data), 16):
            line = lines[i // 16] if i // 16 < len(lines) else "<missing>"
            m = self.LINE.fullmatch(line)
            chunk = self.data[i:i + 16]
            if len(chunk) < 16 or not m:
                problems.append("dump line %d: %r" % (i // 16, line))
                continue
            if int(m.group(1), 16) != i or bytes.fromhex(m.group(2) + m.group(3)) != chunk:
                problems.append("dump line %d holds other bytes: %r" % (i // 16, line))
            for b, c in zip(chunk, m.group(4)):
                if c != (chr(b) if chr(b).isascii() and chr(b).isalnum() else "."):
                    problems.append("dump line %d: character column %r" % (i // 16, line))
                    break
        return problems

    def __len__(self):
        return (len(self.data) + 15) // 16


def expand(expected):
    """Flattens an expected report: strings, patterns, Dump and lists."""
    out = []
    for e in expected:
        if isinstance(e, (list, tuple)):
            out.extend(expand(e))
        else:
            out.append(e)
    return out


def compare(actual, expected):
    """Differences between report lines and an expected report (exact
    strings, compiled patterns matched whole, Dump items); [] when equal."""
    problems = []
    i = 0
    for e in expand(expected):
        if isinstance(e, Dump):
            problems += e.check(actual[i:i + len(e)])
            i += len(e)
            continue
        got = actual[i] if i < len(actual) else None
        ok = got is not None and (e.fullmatch(got) if isinstance(e, re.Pattern) else got == e)
        if not ok:
            problems.append("line %d: expected %r, got %r" % (i + 1, getattr(e, "pattern", e), got))
        i += 1
    if i < len(actual):
        problems.append("%d extra lines from line %d: %r" % (len(actual) - i, i + 1, actual[i:i + 3]))
    return problems


def report(test, result, expected, rc=None):
    """Asserts the whole output of `result` (every line, the build's line
    ends) and its exit status: `rc`, or when it is None, ERROR_RC for an
    expected report holding an error report (see error_report()) and OK_RC
    for any other."""
    lines = result.lines
    problems = compare(lines, expected)
    if problems:
        test.fail("report differs:\n  " + "\n  ".join(problems[:12]) +
                  "\n--- output ---\n" + "\n".join(lines[:200]))
    if rc is None:
        texts = [re.sub(r"\\(.)", r"\1", e.pattern) if isinstance(e, re.Pattern) else e
                 for e in expand(expected) if not isinstance(e, Dump)]
        rc = ERROR_RC if any(t.startswith("Exception: ") for t in texts) else OK_RC
    test.assertEqual(result.rc, rc, result.err)


# Expected-report pieces built from known field values.

def error_report(message, param1=""):
    return ["Exception: " + message, re.compile(r"LastError: .*"), "ParamStr(1): " + param1]


def boot_section(sector, summary=None, ptype=None):
    """The boot sector section: heading, dump, empty line, then (when the
    sector passes) the type line, the summary and the closing empty line."""
    out = ["=== Boot Sector ===", Dump(sector[:512]), ""]
    if summary is None:
        return out
    if ptype is not None:
        out.append("Partiton type:       0x%02X (FAT32)" % ptype)
    return out + summary_lines(**summary) + [""]


def summary_lines(system_id="FAT32", oem="MSWIN4.1", label="NO NAME", serial=0, bps=512,
                  spc=8, reserved=32, fats=2, spf=0, root=2, bpc=None, clusters=None):
    return [
        "Signature:           55AA",
        "System ID:           " + system_id,
        "OEM ID:              " + oem,
        "Volume label:        " + label,
        "Volume serial:       %08X" % serial,
        "Bytes per sector:    %d" % bps,
        "Sectors per cluster: %d" % spc,
        "Bytes per cluster:   %d" % (bps * spc if bpc is None else bpc),
        "Reserved sectors:    %d" % reserved,
        "Number of FATs:      %d" % fats,
        "Sectors per FAT:     %d" % spf,
        "Cluster count:       %d" % (spf * bps // 4 if clusters is None else clusters),
        "Root cluster:        %d" % root,
    ]


def volume_summary(v):
    """summary_lines() arguments for a fatimg.Volume as built."""
    return dict(system_id=v.system_id.decode("latin-1").strip(), oem=v.oem.decode("latin-1").strip(),
                label=v.label.decode("latin-1").strip(), serial=v.serial, bps=v.bps, spc=v.spc,
                reserved=v.reserved, fats=v.fats, spf=v.spf, root=v.root_cluster)


def census(free, used, bad=0):
    return ["=== Clusters ===", "Free: %d" % free, "Used: %d" % used, "Bad:  %d" % bad, ""]


def mbr_sections(sector, entries):
    """The master boot record sections; `entries` are the four partition
    lines' (first sector, count, active) values."""
    out = ["=== Master Boot Record ===", Dump(sector), "", "=== Table ===", Dump(sector[446:510]),
           "", "=== Partitions ==="]
    for i, (lba, count, active) in enumerate(entries):
        out.append("[%d] %08X/%08X%s" % (i, lba, count, " A" if active else ""))
    return out + ["", "Go to partition 0 ...", ""]


def tool(name):
    """Path of an external tool, also in the sbin directories."""
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/local/sbin")
    if not found:
        raise unittest.SkipTest(name + " is not installed (tools/install-deps.sh installs it)")
    return found


def sh(*cmd, env_extra=None, codes=(0,), **kw):
    """Runs a peer tool; returns its stdout as text; fails loudly on an
    exit code outside `codes`."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C")
    if env_extra:
        env.update(env_extra)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kw)
    if p.returncode not in codes:
        raise AssertionError("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr.decode(errors="replace")))
    return p.stdout.decode("latin-1")



def empty_volume_report(v, ptype=None, **summary):
    """Boot sector section and census of a fatimg.Volume whose root is empty
    (FAT entries 0, 1 and the root cluster used), without the closing lines."""
    s = dict(volume_summary(v), **summary)
    clusters = v.spf * v.bps // 4
    return [boot_section(v.boot_sector(), s, ptype), census(clusters - 3, 3)]


def run_on_terminal(cmd, cwd=None, env=None, stdin=b"\n", timeout=60):
    """Runs `cmd` with standard output on a pseudo-terminal and `stdin` piped
    in; returns (output bytes, exit code). The terminal turns each LF into
    CR LF, so callers split lines with terminal_lines()."""
    import pty
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=slave,
                             stderr=subprocess.DEVNULL)
        os.close(slave)
        slave = None
        p.stdin.write(stdin)
        p.stdin.close()
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the last writer has closed the terminal
                break
            if not chunk:
                break
            out += chunk
        return out, p.wait(timeout=timeout)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)


def terminal_lines(out):
    """Lines of output read from a pseudo-terminal, which writes every LF
    as CR LF: the build's own line end comes out as CR CR LF (Windows) or
    CR LF (Linux)."""
    return out.decode("latin-1").replace("\r\r\n", "\r\n").split("\r\n")
