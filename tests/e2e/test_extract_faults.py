"""--extract where the host pushes back: trees deeper than the descriptors
a process may hold, a disk that fills, --only paths that name nothing, and
names that meet on the host (cut to its longest, alike in its case, alike
once masked)."""
import hashlib
import os
import resource
import subprocess
import tempfile
import unittest

import harness as h
from test_extract import SEP, host_file, run_extract

def scratch(test, prefix):
    """A folder for one test's output, removed after it (by rm: a tree
    thousands of levels deep is past shutil.rmtree's recursion)."""
    parent = tempfile.mkdtemp(prefix=prefix, dir=h.work_dir("extract"))
    test.addCleanup(subprocess.run, ["rm", "-rf", parent])
    return parent


def rows(r):
    return [line.split("\t") for line in r.out.decode("utf-8").split(h.eol().decode()) if line]

fatimg = h.fatimg


def sanitized():
    with open(h.linux_binary(), "rb") as f:
        return b"__asan_init" in f.read()


def deep_tree(path, depth, every):
    """`depth` nested folders "D" of one 64-byte cluster, each holding the
    next and, every `every` levels, a file after it (written once the walk
    is back from below); BOTTOM.TXT at the bottom."""
    bps = 64
    files = depth // every + 1
    clusters = depth + files
    spf = ((clusters + 8) * 4 + bps - 1) // bps
    v = fatimg.Volume(bytes_per_sector=bps, sectors_per_cluster=1, reserved=32, fats=1,
                      sectors_per_fat=spf, total_sectors=32 + spf + clusters + 4, fsinfo=False,
                      label=b"DEEPX")
    w = dict(date=fatimg.dos_date(2011, 5, 6), time=fatimg.dos_time(7, 8, 10))
    v.root.raw(fatimg.entry("D", fatimg.ATTR_DIR, cluster=3, **w))
    data_at = 3 + depth
    want = {}
    for level in range(depth):
        c = 3 + level
        v.set_fat(c, fatimg.EOC)
        entries = []
        names = []
        if level + 1 < depth:
            entries.append(fatimg.entry("D", fatimg.ATTR_DIR, cluster=c + 1, **w))
        else:
            names.append("BOTTOM.TXT")
        if level % every == 0 and level + 1 < depth:
            names.append("F%05d.TXT" % level)
        for name in names:
            data = b"%s at level %d\n" % (name.encode(), level + 1)
            entries.append(fatimg.entry(name, 0x20, cluster=data_at, size=len(data), **w))
            v.write_cluster(data_at, data)
            v.set_fat(data_at, fatimg.EOC)
            data_at += 1
            want["/D" * (level + 1) + "/" + name] = data
        v.write_cluster(c, b"".join(entries))
    v.save(path)
    return want


def run_measured(cmd, cwd, env, nofile=None):
    """Runs `cmd`; its exit status, output and peak resident bytes."""
    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err,
                             stdin=subprocess.DEVNULL, preexec_fn=limit)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read(), err.read(), usage.ru_maxrss * 1024


def deep_open(parent, names, flags=os.O_RDONLY):
    """Opens the file at the path of `names` below `parent` a folder at a
    time: the whole path is past PATH_MAX."""
    fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in names[:-1]:
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        return os.open(names[-1], flags, dir_fd=fd)
    finally:
        os.close(fd)


class ExtractDeep(unittest.TestCase):
    def check_tree(self, parent, out, err, want):
        got = {row[0].replace(SEP, "/"): row for row in
               (line.split("\t") for line in out.decode("utf-8").splitlines() if line)}
        self.assertEqual(sorted(got), sorted(want), err[-2000:])
        for vol, data in want.items():
            row = got[vol]
            self.assertTrue(row[1] == "out" + vol.replace("/", SEP), vol)
            with os.fdopen(deep_open(parent, row[1].split(SEP)), "rb") as f:
                self.assertEqual(f.read(), data, vol)
        # Each folder's stamp is set once its files are in, above and below.
        for levels in (1, 500, len(max(want, key=len).split("/")) - 2):
            fd = deep_open(parent, ["out"] + ["D"] * levels)
            try:
                self.assertEqual(os.fstat(fd).st_mtime, 1304665690, levels)
            finally:
                os.close(fd)

    @unittest.skipIf(h.is_windows(), "descriptor limits are POSIX's")
    def test_deeper_than_the_descriptor_limit(self):
        img = os.path.join(h.work_dir("extract_faults"), "deep2001.img")
        want = deep_tree(img, 2001, 150)
        parent = scratch(self, "fatscope-deep-")
        cmd, env = h.tool_command([img, "--extract", "out"])
        rc, out, err, _ = run_measured(cmd, parent, env, nofile=1024)
        self.assertEqual(rc, h.OK_RC, err[-2000:])
        self.check_tree(parent, out, err, want)
        self.assertIn(b"extracted %d files" % len(want), err)

    def test_deep_tree_within_the_memory_bound(self):
        # 10,000 levels: a copy of each open level's path would take some
        # 2 GiB (10,000 levels of 20 KB on average, twice).
        depth = 2001 if h.is_windows() else 10000
        img = os.path.join(h.work_dir("extract_faults"), "deep%d.img" % depth)
        want = deep_tree(img, depth, 1000)
        small = os.path.join(h.work_dir("extract_faults"), "deep1.img")
        deep_tree(small, 1, 1000)
        parent = scratch(self, "fatscope-deepmem-")
        if h.is_windows():
            r = h.run([h.tool_path(img), "--extract", "out"], cwd=parent, timeout=600)
            self.assertEqual(r.rc, h.OK_RC, r.err[-2000:])
            self.check_tree(parent, r.out, r.err, want)
            return
        cmd, env = h.tool_command([small, "--extract", "small"])
        _, _, _, base = run_measured(cmd, parent, env)
        cmd, env = h.tool_command([img, "--extract", "out"])
        rc, out, err, peak = run_measured(cmd, parent, env)
        self.assertEqual(rc, h.OK_RC, err[-2000:])
        self.check_tree(parent, out, err, want)
        if not sanitized():
            fat = (depth + 20) * 4
            self.assertLess(peak - base, fat + (16 << 20), "%.1f MiB" % ((peak - base) / 2**20))


def files_volume(path, sizes):
    v = fatimg.Volume(total_sectors=16384, sectors_per_cluster=8)
    want = {}
    for i, size in enumerate(sizes):
        data = hashlib.sha256(b"%d" % i).digest() * (size // 32 + 1)
        name = "FILE%02d.BIN" % i
        v.root.file(name, data=data[:size])
        want[name] = data[:size]
    v.save(path)
    return want


class ExtractFullDisk(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_file_cut_by_a_full_disk_is_removed_and_named(self):
        parent = scratch(self, "fatscope-fulldisk-")
        mount = os.path.join(parent, "small")
        os.makedirs(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                          stderr=subprocess.DEVNULL).returncode:
            self.skipTest("tmpfs can't be mounted here")
        self.addCleanup(subprocess.run, ["umount", mount])
        img = os.path.join(parent, "files.img")
        # 2.2 MB in all: the disk fills on the fourth or fifth file.
        want = files_volume(img, [300_000] * 6 + [1000] * 4)
        r = run_extract(img, os.path.join(mount, "out"))
        self.assertEqual(r.rc, h.ERROR_RC, r.err)
        listed = {row[0].lstrip("/"): row for row in rows(r)}
        self.assertTrue(listed, r.err)
        # Every file left on the disk is in the manifest, whole, and every
        # one the manifest names is there.
        left = sorted(os.listdir(os.path.join(mount, "out")))
        self.assertEqual(left, sorted(n.upper() for n in listed), r.err)
        for name, row in listed.items():
            with open(os.path.join(mount, "out", name), "rb") as f:
                self.assertEqual(f.read(), want[name.upper()], name)
        # The cut ones are named, and the summary counts only those listed.
        self.assertRegex(r.err, rb"not written: .FILE0\d.BIN: its writing failed; "
                                rb"out.FILE0\d.BIN was removed")
        self.assertIn(b"extracted %d files" % len(listed), r.err)


def names_volume(path, names):
    v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=1)
    for i, name in enumerate(names):
        v.root.file("N%d.TXT" % i, data=b"name %d\n" % i, long_name=name)
    v.save(path)


class ExtractOnly(unittest.TestCase):
    def test_paths_that_name_nothing_are_refused_and_the_root_is_all(self):
        img = os.path.join(h.work_dir("extract_faults"), "only.img")
        v = fatimg.Volume(total_sectors=8192, sectors_per_cluster=1)
        v.root.dir("DCIM").dir("100CANON").file("IMG1.JPG", data=b"jpeg\n")
        v.root.file("TOP.TXT", data=b"top\n")
        v.save(img)
        parent = scratch(self, "fatscope-only-")
        for only in ("DCIM/100CANOM", "..", "DCIM/100CANON/..", "nothing"):
            with self.subTest(only=only):
                r = run_extract(img, os.path.join(parent, "none"), "--only", "TOP.TXT",
                                "--only", only)
                self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""), r.err)
                self.assertIn(b"'" + only.encode() + b"': no such file or folder", r.err)
                self.assertFalse(os.path.exists(os.path.join(parent, "none")))
        whole = run_extract(img, os.path.join(parent, "whole"))
        for root in ("/", "\\"):
            with self.subTest(only=root):
                r = run_extract(img, os.path.join(parent, "root%d" % ord(root)), "--only", root)
                self.assertEqual(r.rc, h.OK_RC, r.err)
                self.assertEqual([row[0] for row in rows(r)], [row[0] for row in rows(whole)])
                self.assertEqual(len(rows(r)), 2)


class ExtractNamesThatMeet(unittest.TestCase):
    def extract(self, names):
        parent = scratch(self, "fatscope-meet-")
        img = os.path.join(parent, "names.img")
        names_volume(img, names)
        # wine makes a host name of UTF-16 in the C locale's charset, ASCII.
        r = h.run([h.tool_path(img), "--extract", "out"], cwd=parent,
                  env_extra={"LC_ALL": "C.UTF-8"})
        self.assertEqual(r.rc, h.OK_RC, r.err)
        got = rows(r)
        self.assertEqual(len(got), len(names))
        for i, row in enumerate(got):
            with open(host_file(parent, row[1]), "rb") as f:
                self.assertEqual(f.read(), b"name %d\n" % i, row)
        return [(row[0][1:], row[1].split(SEP)[-1]) for row in got]

    def test_a_number_fits_within_the_longest_name(self):
        # 255 characters, alike but for the case of the last letters: the
        # second and later are numbered, the stem cut to make room.
        stem = "n" * 247
        names = [stem + "".join(c.upper() if i >> b & 1 else c for b, c in enumerate("abcd")) +
                 ".txt" for i in range(14)]
        got = self.extract(names)
        for i, (vol, host) in enumerate(got):
            self.assertEqual(vol, names[i])
            self.assertLessEqual(len(host.encode()), 255, host)
            self.assertEqual(host, names[0] if i == 0 else
                             names[i][:251 - len(" (%d)" % (i + 1))] + " (%d).txt" % (i + 1))

    def test_letters_alike_in_the_hosts_case(self):
        # NTFS takes each pair for one name; Linux's file systems do not.
        names = ["\u00c9t\u00e9.txt", "\u00e9t\u00e9.txt", "\u0394", "\u03b4", "Ab", "aB"]
        got = self.extract(names)
        self.assertEqual([vol for vol, _ in got], names)
        if h.is_windows():
            want = [names[0], "\u00e9t\u00e9 (2).txt", names[2], "\u03b4 (2)", "Ab", "aB (2)"]
        else:
            want = names[:5] + ["aB (2)"]
        self.assertEqual([host for _, host in got], want)

    def test_manifest_keeps_controls_apart(self):
        # C1 and bidirectional controls: shown as the listings show them,
        # never masked alike off a terminal.
        names = ["a\u0085b", "a\u009bb", "a\u202eb", "a\u2066b", "a\u200fb", "a?b", "a\x01b"]
        got = self.extract(names)
        shown = [vol for vol, _ in got]
        self.assertEqual(len(set(shown)), len(names), shown)
        self.assertEqual(shown, names[:6] + ["a%01b"])


if __name__ == "__main__":
    unittest.main()
