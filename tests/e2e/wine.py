"""The wine prefix the Windows build runs in: one booted template per work
directory, cloned into a private prefix for each test process, with its
own wine server kept up between runs.

A wine server with no program left starts to shut down after its
persistence time: it tells the background services to end, then kills what
is left with exit status 1, and a run that starts meanwhile ends with that
status and nothing on its standard output or error. How long a loaded
machine takes between two runs must not decide a test: one idle wine
program holds the server up for as long as the test process lives, and a
prefix goes only once its server has ended."""
import atexit
import fcntl
import os
import shutil
import subprocess
import tempfile

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
_prefix = None
_keeper = None


def work_root():
    """The directory shared by every test process of a run: $FATSCOPE_WORK,
    or one under the system's temp directory."""
    root = os.environ.get("FATSCOPE_WORK") or os.path.join(tempfile.gettempdir(), "fatscope-e2e")
    os.makedirs(root, exist_ok=True)
    return root


def _wine_env(prefix):
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")


def wine_env(base=None, **extra):
    """`base` (the process's environment when None) with this process's
    prefix and wine's own messages off, then `extra`."""
    env = dict(os.environ if base is None else base, WINEPREFIX=wine_prefix(), WINEDEBUG="-all")
    env.update(extra)
    return env


def _wine_template():
    """A booted prefix shared by every test process of this work directory:
    `wineboot -i` runs once (about 20 s on a busy machine), not once per
    suite. Named by the wine version, so an upgrade makes a new one."""
    version = subprocess.run([WINE, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout.strip() or "wine"
    root = work_root()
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


def _server_ended(env):
    """Waits until no server runs for the prefix of `env` (wineserver -w
    returns when the server's lock is free, that is when it has exited)."""
    subprocess.run([WINESERVER, "-w"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)


def _drop_prefix(prefix):
    env = _wine_env(prefix)
    if _keeper is not None:
        _keeper.stdin.close()
    subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    # -k gives up waiting after some seconds and sends SIGKILL without
    # waiting for its effect: the folder goes once the server has ended.
    _server_ended(env)
    if _keeper is not None:
        _keeper.wait(timeout=60)
    shutil.rmtree(prefix, True)


def wine_prefix():
    """The private wine prefix of this test process (made on first use from
    the shared template), with its own wine server kept up between runs."""
    global _prefix, _keeper
    if _prefix is None:
        template = _wine_template()
        prefix = tempfile.mkdtemp(prefix="fatscope-wine-", dir=work_root())
        atexit.register(_drop_prefix, prefix)
        _clone_prefix(template, prefix)
        env = _wine_env(prefix)
        subprocess.run([WINESERVER, "-p60"], env=env, timeout=60)
        # Wine's background services start with the first program and
        # inherit its standard handles: start them here, on null handles,
        # or the first test's pipes would stay open until they end.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        # The keeper: a cmd reading its standard input, whose other end
        # only this process holds. It ends when this process closes it, or
        # when this process ends in any way, and the server a minute later.
        _keeper = subprocess.Popen([WINE, "cmd"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _prefix = prefix
    return _prefix
