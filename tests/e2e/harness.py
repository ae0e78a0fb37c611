"""Runs the built tool end to end, as the Linux build or as the Windows
build under wine, and gives its whole output back.

The build under test comes from the environment that CTest sets:
  FATSCOPE_BIN  path of the Linux binary, or
  FATSCOPE_EXE  path of fatscope.exe, run with /usr/lib/wine/wine64 in a
                private WINEPREFIX made once per test process.
"""
import atexit
import os
import shutil
import subprocess
import tempfile

WINE = "/usr/lib/wine/wine64"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def is_windows():
    return bool(os.environ.get("FATSCOPE_EXE"))


_prefix = None


def wine_prefix():
    """The private wine prefix of this test process (made on first use)."""
    global _prefix
    if _prefix is None:
        _prefix = tempfile.mkdtemp(prefix="fatscope-wine-")
        atexit.register(shutil.rmtree, _prefix, True)
        env = dict(os.environ, WINEPREFIX=_prefix, WINEDEBUG="-all")
        subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
    return _prefix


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
        """Output split at CR LF; every line must end so."""
        assert self.out == b"" or self.out.endswith(b"\r\n") or not self.out.endswith(b"\n"), \
            "output lines must end in CR LF"
        return self.out.decode("latin-1").split("\r\n")


def run(args, stdin=b"\n", cwd=None, timeout=60, env_extra=None):
    """Runs the tool with `args` (already converted with tool_path where they
    are paths) and `stdin` as standard input."""
    env = dict(os.environ)
    env.setdefault("LC_ALL", "C")
    if env_extra:
        env.update(env_extra)
    if is_windows():
        env.update(WINEPREFIX=wine_prefix(), WINEDEBUG="-all")
        cmd = [WINE, os.environ["FATSCOPE_EXE"]] + list(args)
    else:
        cmd = [os.environ.get("FATSCOPE_BIN", os.path.join(ROOT, "build/linux/fatscope"))] + list(args)
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, env=env, timeout=timeout)
    return Result(p.stdout, p.stderr, p.returncode)


CLOSING = ["", "Pulsa [ENTER] para cerrar el programa ...", ""]
