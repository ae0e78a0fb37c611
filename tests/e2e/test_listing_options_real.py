"""-L, -D and -l on a volume made with mkfs.fat and filled with mcopy from a
host tree of long, mixed-case and non-ASCII names, some deleted with mdel
and mdeltree, compared with fls (names, deleted entries, sizes and stamps
to the second) and with mdir's long-name column on the same volume."""
import calendar
import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8", LANG="C.UTF-8")
SEP = "\\" if h.is_windows() else "/"
VERSION = 1  # bump when the tree changes

NAMES = [
    "long file name 1.data", "lower.txt", "UPPER.TXT", "MixedCase.Txt", "docs",
    "R\u00e9sum\u00e9 final.txt", "\u00f1and\u00fa.txt", "\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt",
    "caf\u00e9", "abcdefghijklm", "abcdefghijklmnopqrstuvwxyz", "a.b.c", "name  two  spaces",
    "sub/Case Only.txt", "Other/case only.TXT", "sub/deeper/\u00c5ngstr\u00f6m unit.dat",
    "doomed long name.txt", "DOOMED2.TXT", "gone/inner/x.txt", "gone/Also Gone.txt",
]
DELETE = ["doomed long name.txt", "DOOMED2.TXT"]
DELETE_TREE = ["gone"]


def mtools(*args):
    subprocess.run([h.tool(args[0])] + list(args[1:]), env=ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_image(path):
    with open(path, "wb") as f:
        f.truncate(40 << 20)
    subprocess.run([h.tool("mkfs.fat"), "-F", "32", "-s", "1", "-i", "5AFE0001", "-n", "REALNAMES",
                    path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    host = tempfile.mkdtemp(prefix="fatscope-names-")
    try:
        for i, name in enumerate(NAMES):
            full = os.path.join(host, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(b"x" * (i * 37))
            t = calendar.timegm((1990 + i, 1 + i % 12, 1 + i, i % 24, i, (2 * i + 1) % 60))
            os.utime(full, (t, t))
        mtools("mcopy", "-s", "-m", "-i", path,
               *[os.path.join(host, n) for n in sorted(os.listdir(host))], "::")
    finally:
        shutil.rmtree(host)
    for name in DELETE:
        mtools("mdel", "-i", path, "::/" + name)
    for name in DELETE_TREE:
        mtools("mdeltree", "-i", path, "::/" + name)


def image():
    path = os.path.join(h.work_dir("listing-options-real"), "names-v%d.img" % VERSION)
    if not os.path.exists(path):
        make_image(path + ".partial")
        os.replace(path + ".partial", path)
    return path


def fls_lines(path):
    """fls -r -p -l: (deleted, path, mtime text, size) of every entry but the
    label and the virtual files; None when fls can't read the volume."""
    p = subprocess.run([h.tool("fls"), "-r", "-p", "-l", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, env=ENV)
    if p.returncode != 0:
        return None
    out = []
    for text in p.stdout.decode("utf-8", "replace").splitlines():
        head, _, rest = text.partition(":\t")
        fields = rest.split("\t")
        if head.lower().startswith("v/v") or "(Volume Label Entry)" in fields[0]:
            continue
        out.append(("*" in head, fields[0], fields[1].replace(" (UTC)", ""),
                    None if head.startswith("d/d") else int(fields[5])))
    return out


def ours(path, *args):
    # The listing alone: every line an entry, the last one's end the end.
    r = h.run_image(path, "--list-only", "-l", *args)
    assert r.rc == h.OK_RC, r.err
    lines = r.out.decode("utf-8").split(h.eol().decode())
    assert lines[-1] == "", lines[-3:]
    out = []
    for text in lines[:-1]:
        date, time, size, attrs, cluster, name = text.split(" ", 5)
        if "V" in attrs:
            continue
        deleted = name.startswith("*")
        out.append((deleted, name.lstrip("*")[1:].replace(SEP, "/"), date + " " + time,
                    None if size == "<DIR>" else int(size)))
    return out


class RealVolume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = image()
        cls.fls = fls_lines(cls.path)

    def test_names_stamps_and_sizes_match_fls(self):
        if self.fls is None:
            self.skipTest("fls can't read the volume")
        live = [e for e in self.fls if not e[0]]
        # fls shows short names outside ASCII as "^"; mtools writes them in
        # code page 850.
        mine = ours(self.path, "-L", "--codepage", "850")
        self.assertEqual(len(mine), len(live))
        for m, f in zip(mine, live):
            if "^" in f[1]:
                self.assertEqual(len(m[1]), len(f[1]), (m, f))
                continue
            self.assertEqual(m, f)
        self.assertIn((False, "sub/deeper/\u00c5ngstr\u00f6m unit.dat"), [e[:2] for e in mine])

    def test_deleted_entries_match_fls(self):
        if self.fls is None:
            self.skipTest("fls can't read the volume")
        mine = ours(self.path, "-L", "-D")
        self.assertEqual([e for e in mine if e[0]], [e for e in self.fls if e[0]])
        self.assertIn((True, "doomed long name.txt"), [e[:2] for e in mine])
        self.assertIn((True, "_one/_nner/_.txt"), [e[:2] for e in mine])

    def test_long_names_match_mdir(self):
        out = subprocess.run([h.tool("mdir"), "-/", "-a", "-i", self.path, "::"], env=ENV,
                             check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
        shown = set()
        for text in out.splitlines():
            if len(text) < 23 or text.startswith((" ", "Directory")) or text[:1] == ".":
                continue
            long_name = text[42:].strip()
            base, ext = text[:8].rstrip(), text[9:12].rstrip()
            shown.add(long_name or base + ("." + ext if ext else ""))
        mine = {e[1].rsplit("/", 1)[-1] for e in ours(self.path, "-L", "--codepage", "850")}
        self.assertEqual(mine, shown)


if __name__ == "__main__":
    unittest.main()
