"""Runs the built tool end to end, as the Linux build or as the Windows
build under wine, and gives its whole output back.

The build under test comes from the environment that CTest sets:
  FATSCOPE_BIN  path of the Linux binary, or
  FATSCOPE_EXE  path of fatscope.exe, run with wine in this process's
                private prefix (see wine.py).
Work files go under FATSCOPE_WORK (a temp dir when it is unset).
"""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from wine import WINE, wine_env, work_root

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


def linux_binary():
    """The Linux build (also known to the Windows runs, for comparisons)."""
    return os.environ.get("FATSCOPE_BIN", os.path.join(ROOT, "build/linux/fatscope"))


def tool_command(args=(), env_extra=None):
    """The command line and environment that run the build under test with
    `args`: the C locale unless the environment names one, this process's
    wine prefix for the Windows build, then `env_extra`."""
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    if is_windows():
        cmd, env = [WINE, os.environ["FATSCOPE_EXE"]], wine_env(env)
    else:
        cmd = [linux_binary()]
    env.update(env_extra or {})
    return cmd + list(args), env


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


def _tell_silent_run(cmd, rc):
    """A Windows run that failed and wrote nothing at all (seen about once
    in 250 runs of a suite under load, cause not yet known): its exit
    status and the wine processes then alive go to the test's standard
    error, so that the next one explains itself in the test log."""
    ps = subprocess.run(["ps", "-eo", "pid,ppid,etimes,args"], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True).stdout
    alive = [line for line in ps.splitlines() if "wine" in line or ".exe" in line]
    sys.stderr.write("silent wine run: exit status %r, %r\n%s\n" % (rc, cmd, "\n".join(alive)))


# The tool never fails without a word: its failures write the error report
# on standard output or a usage line on standard error. A Windows run that
# fails and writes nothing was ended by wine around it, and is run again.
_SILENT_RUNS_TRIED = 3


def _run_to_files(cmd, stdin, cwd, env, timeout, out):
    """Runs `cmd` with its output into the file `out` and its standard error
    into a temporary one: should wine start a helper process that inherits
    the handles, waiting for the end of a pipe would wait for that helper
    too. Returns the exit status and standard error's bytes."""
    for _ in range(_SILENT_RUNS_TRIED):
        with tempfile.TemporaryFile() as err:
            p = subprocess.run(cmd, input=stdin, stdout=out, stderr=err, cwd=cwd, env=env,
                               timeout=timeout)
            err.seek(0)
            data = err.read()
        silent = p.returncode != 0 and not data and os.fstat(out.fileno()).st_size == 0
        if not silent or not is_windows():
            break
        _tell_silent_run(cmd, p.returncode)
    return p.returncode, data


def run(args, stdin=b"\n", cwd=None, timeout=60, env_extra=None):
    """Runs the tool with `args` (already converted with tool_path where they
    are paths) and `stdin` as standard input."""
    cmd, env = tool_command(args, env_extra)
    if not is_windows():
        p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=cwd, env=env, timeout=timeout)
        return Result(p.stdout, p.stderr, p.returncode)
    with tempfile.TemporaryFile() as out:
        rc, err = _run_to_files(cmd, stdin, cwd, env, timeout, out)
        out.seek(0)
        return Result(out.read(), err, rc)


def run_wine(args, stdin=b"\n", cwd=None, timeout=60, env=None):
    """Runs a Windows program (`args[0]`) under wine in this process's prefix."""
    env = dict(os.environ if env is None else env)
    env.setdefault("LC_ALL", "C")
    with tempfile.TemporaryFile() as out:
        rc, err = _run_to_files([WINE] + list(args), stdin, cwd, wine_env(env), timeout, out)
        out.seek(0)
        return Result(out.read(), err, rc)


def run_with_open_stdin(args, cwd=None, timeout=60):
    """Runs the build under test with standard input a pipe that stays open
    and silent, and standard output a pipe (Linux) or a file (wine, see
    _run_to_files): the run must end by itself, or the test fails after
    `timeout` seconds."""
    cmd, env = tool_command(args)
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
        r = Result(out.read() if is_windows() else piped, err.read(), rc)
        if is_windows() and rc != 0 and not r.out and not r.err:
            _tell_silent_run(cmd, rc)
        return r


def run_command_line(line, stdin=b"\n", cwd=None, timeout=60):
    """Runs the Windows build with `line` as its raw command line after the
    program's name, through a batch file: cmd.exe hands the line on as
    typed, while a list of arguments would be quoted by wine. cmd.exe still
    expands "%" and treats "&", "|", "<", ">" and "^" as its own."""
    exe = tool_path(os.environ["FATSCOPE_EXE"])
    fd, bat = tempfile.mkstemp(suffix=".bat", dir=work_root())
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(("@echo off\r\n\"%s\" %s\r\n" % (exe, line)).encode("latin-1"))
        return run_wine(["cmd", "/c", tool_path(bat)], stdin, cwd, timeout)
    finally:
        os.remove(bat)


_own_dir = None


def work_dir(name):
    """A directory for a suite's images under $FATSCOPE_WORK, in a folder
    of this test process alone (suites import each other's fixtures, and
    their processes run side by side). The folder goes when the process
    ends, so that a run of the suites leaves no image behind;
    FATSCOPE_KEEP_WORK=1 keeps it, to look into a failure."""
    global _own_dir
    if _own_dir is None:
        base = os.environ.get("FATSCOPE_WORK") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        _own_dir = tempfile.mkdtemp(prefix="suite-", dir=base)
        if not os.environ.get("FATSCOPE_KEEP_WORK"):
            atexit.register(shutil.rmtree, _own_dir, True)
    path = os.path.join(_own_dir, name)
    os.makedirs(path, exist_ok=True)
    return path


def sparse_copy(source, target):
    """Copies a file, leaving its runs of zero bytes as holes: a copy of a
    mostly empty image costs the disk what its data does."""
    block = 1 << 16
    with open(source, "rb") as f, open(target, "wb") as g:
        for data in iter(lambda: f.read(block), b""):
            if data.count(0) == len(data):
                g.seek(len(data), os.SEEK_CUR)
            else:
                g.write(data)
        g.truncate()
    return target


def run_image(path, *args, stdin=b"\n", timeout=60):
    """Runs the tool on an image by its name relative to its directory, the
    current one for the run: a name that both builds take alike."""
    return run([os.path.basename(path)] + list(args), stdin=stdin,
               cwd=os.path.dirname(os.path.abspath(path)), timeout=timeout)


def run_image_to_file(path, out_path, *args, stdin=b"\n", timeout=60):
    """As run_image, with the output written to the file `out_path` rather
    than held (for reports of hundreds of MB); the Result's out is empty."""
    cmd, env = tool_command([os.path.basename(path)] + list(args))
    with open(out_path, "wb") as out:
        rc, err = _run_to_files(cmd, stdin, os.path.dirname(os.path.abspath(path)), env, timeout,
                                out)
        return Result(b"", err, rc)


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


def read_terminal(master):
    """Everything written to a pseudo-terminal until its last writer closes it."""
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the last writer has closed the terminal
            break
        if not chunk:
            break
        out += chunk
    return out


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
        return read_terminal(master), p.wait(timeout=timeout)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)


def terminal_lines(out):
    """Lines of output read from a pseudo-terminal, which writes every LF
    as CR LF: the build's own line end comes out as CR CR LF (Windows) or
    CR LF (Linux)."""
    return out.decode("latin-1").replace("\r\r\n", "\r\n").split("\r\n")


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
        raise AssertionError("%s failed (%d): %s" % (cmd[0], p.returncode,
                                                     p.stderr.decode(errors="replace")))
    return p.stdout.decode("latin-1")
