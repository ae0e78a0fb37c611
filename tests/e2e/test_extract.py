"""--extract on volumes made with mkfs.fat and mcopy (every file equals
the one copied in, by SHA-256 and by bytes, with its write stamp as mdir
shows it; deleted files apart, graded; --only) and on a crafted volume of
hostile long names: nothing is written outside DIR, names the host
forbids are replaced, collisions numbered, nothing is overwritten."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness as h
import test_files_out as cat

SEP = "\\" if h.is_windows() else "/"  # of host paths; volume paths take "/" on every host


def run_extract(img, out_dir, *args):
    """Runs --extract with DIR given relative to its parent, the run's
    current directory; returns the Result and the manifest's rows."""
    parent, name = os.path.split(out_dir)
    r = h.run([h.tool_path(img), "--extract", name] + list(args), cwd=parent)
    return r


def rows(r):
    return [line.split("\t") for line in r.lines if line]


def host_file(parent, host_path):
    return os.path.join(parent, *host_path.split(SEP))


def empty_fat32(path, size):
    """A FAT32 volume of `size` bytes and 512-byte clusters, by mkfs.fat."""
    with open(path, "wb") as f:
        f.truncate(size)
    subprocess.run([h.tool("mkfs.fat"), "-F", "32", "-s", "1", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cached_image(folder, name, make):
    """An image that `make` builds once in the work folder `folder`."""
    img = os.path.join(h.work_dir(folder), name)
    if not os.path.exists(img):
        make(img + ".partial")
        os.replace(img + ".partial", img)
    return img


def scratch(test, prefix):
    """A folder for one test's output, removed after it."""
    parent = tempfile.mkdtemp(prefix=prefix, dir=h.work_dir("extract"))
    test.addCleanup(shutil.rmtree, parent)
    return parent


class ExtractReal(unittest.TestCase):
    def setUp(self):
        self.parent = tempfile.mkdtemp(prefix="fatscope-extract-", dir=h.work_dir("extract"))
        self.addCleanup(shutil.rmtree, self.parent)

    def test_every_width_whole_tree_bytes_and_stamps(self):
        for kind, mib, spc in cat.WIDTHS:
            img = cat.volume("fat%d" % kind, kind, mib, spc)
            out = os.path.join(self.parent, "fat%d" % kind)
            with self.subTest(kind=kind):
                r = run_extract(img, out)
                self.assertEqual(r.rc, h.OK_RC, r.err)
                want = cat.files(spc * 512)
                got = {row[0].lstrip("/"): row for row in rows(r)}
                self.assertEqual(sorted(got), sorted(want))
                for name, data in want.items():
                    vol, host, size, stamp, digest, state, grade = got[name]
                    with open(host_file(self.parent, host), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                    self.assertEqual(digest, hashlib.sha256(data).hexdigest())
                    self.assertEqual((int(size), state, grade), (len(data), "live", "-"))
                    # mcopy without -m stamps files now; the manifest's stamp
                    # is the file's mtime, read as UTC.
                    mtime = os.stat(host_file(self.parent, host)).st_mtime
                    self.assertEqual(stamp, _utc(mtime))
                self.assertIn(b"extracted %d files" % len(want), r.err)

    def test_json_manifest_and_only(self):
        img = cat.volume("fat16", 16, 24, 4)
        out = os.path.join(self.parent, "only")
        r = run_extract(img, out, "--json", "--only", "docs", "--only", "SIZE1.BIN")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        lines = [json.loads(line) for line in r.out.decode("utf-8").splitlines()]
        self.assertEqual(sorted(x["path"] for x in lines),
                         sorted("/" + p for p in
                                ["Docs/Long Mixed Name.Data", "Docs/deep/x.txt", "size1.bin"]))
        for x in lines:
            self.assertEqual((x["type"], x["state"], x["grade"]), ("file", "live", None))
            with open(host_file(self.parent, x["host"]), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), x["sha256"])

    def test_deleted_apart_and_graded_and_nothing_overwritten(self):
        img = cached_image("files-out", "deleted-v%d.img" % cat.VERSION, cat.make_deleted)
        out = os.path.join(self.parent, "del")
        r = run_extract(img, out, "-D")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        got = {row[0]: row for row in rows(r)}
        want = {"/f1": ("live", "-"), "/f3": ("live", "-"), "/taker.bin": ("live", "-"),
                "/_rag.bin": ("deleted", "skipped 2"), "/_lain.bin": ("deleted", "contiguous"),
                "/_mpty.bin": ("deleted", "empty")}
        self.assertEqual({k.replace(SEP, "/"): (v[5], v[6]) for k, v in got.items()}, want)
        for vol, row in got.items():
            self.assertTrue(row[1].startswith("del" + SEP + row[5] + SEP), row)
            with open(host_file(self.parent, row[1]), "rb") as f:
                data = f.read()
            if row[5] == "deleted":
                self.assertEqual(data, cat.icat(img, vol.replace(SEP, "/").lstrip("/")))
        self.assertIn(b"deleted files: 1 contiguous, 1 skipped, 1 overwritten, 1 empty, "
                      b"0 no clusters", r.err)
        # Again into the same folder: every file is there, none is overwritten.
        before = {row[1]: os.stat(host_file(self.parent, row[1])).st_mtime_ns for row in got.values()}
        r = run_extract(img, out, "-D")
        self.assertEqual((r.rc, r.out), (4, b""))
        self.assertIn(b"6 not written", r.err)
        self.assertIn(b"exists and is not overwritten", r.err)
        for host, mtime in before.items():
            self.assertEqual(os.stat(host_file(self.parent, host)).st_mtime_ns, mtime)


def make_folders(path):
    """FAT32 made with mkfs.fat and filled by mcopy -s -m: more folders than
    a run has writer threads, each of 25 small files (0 to 3,000 bytes) and
    some of one file above 1 MiB, one folder inside another, and stamps that
    differ from folder to folder and file to file."""
    empty_fat32(path, 80 << 20)
    host = tempfile.mkdtemp(prefix="fatscope-folders-")
    try:
        base = 1_262_304_000  # 2010-01-01
        folders = ["F%02d" % i for i in range(12)] + ["F03/Inner"]
        for n, folder in enumerate(folders):
            os.makedirs(os.path.join(host, folder), exist_ok=True)
            for i in range(25):
                size = (1_200_000 + n) if i == 7 and n % 4 == 0 else (n * 131 + i * 97) % 3000
                name = os.path.join(host, folder, "file%02d.bin" % i)
                with open(name, "wb") as f:
                    f.write(cat.payload(n * 100 + i, size))
                os.utime(name, (base + n * 86400 + i * 62, base + n * 86400 + i * 62))
        for n, folder in reversed(list(enumerate(folders))):
            os.utime(os.path.join(host, folder), (base - n * 3600, base - n * 3600))
        cat.mtools("mcopy", "-s", "-m", "-i", path,
                   *[os.path.join(host, n) for n in sorted(os.listdir(host))], "::")
    finally:
        shutil.rmtree(host)


class ExtractFolders(unittest.TestCase):
    """Files are written on several threads: the manifest must still follow
    the walk, and a folder's stamp must be set after its last file."""

    def test_manifest_in_walk_order_and_folder_stamps_after_their_files(self):
        img = cached_image("extract", "folders-v1.img", make_folders)
        parent = scratch(self, "fatscope-folders-")
        r = run_extract(img, os.path.join(parent, "out"))
        self.assertEqual(r.rc, h.OK_RC, r.err)
        got = rows(r)
        # The walk's order, as --body (the same walk) gives it; --body shows
        # the short names, the manifest mcopy's lower-case flags.
        body = [line.split("|") for line in h.run([h.tool_path(img), "--body"]).lines if line]
        walked = [b for b in body if "Volume Label" not in b[1]]
        files = [b[1].upper() for b in walked if not b[3].startswith("d")]
        self.assertEqual([g[0].replace(SEP, "/").upper() for g in got], files)
        self.assertEqual(len(files), 13 * 25)
        folders = {}  # volume folder -> its host folder
        for vol, host, size, stamp, digest, state, grade in got:
            with open(host_file(parent, host), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, vol)
            folders[vol.replace(SEP, "/").upper().rsplit("/", 1)[0]] = host.rsplit(SEP, 1)[0]
        stamped = [b for b in walked if b[3].startswith("d")]
        self.assertEqual(sorted(b[1] for b in stamped), sorted(folders))
        for b in stamped:
            mtime = os.stat(host_file(parent, folders[b[1]])).st_mtime
            self.assertEqual(int(mtime), int(b[8]), b[1])


# Above 1 MiB each, with tails that end inside a 64-byte block: a thread
# writes two such files at once and hashes them in step.
LARGE = {"big%02d.bin" % i: 1_048_576 + i * 37_777 + i % 5 for i in range(20)}


def make_large(path):
    """FAT32 of 512-byte clusters: fillers of 100 KB copied in and every
    other one removed, then LARGE: the first files fill the holes (runs
    below 256 KiB, which are read) before they go on in long runs."""
    empty_fat32(path, 64 << 20)
    host = tempfile.mkdtemp(prefix="fatscope-large-")
    try:
        fillers = []
        for i in range(24):
            fillers.append(os.path.join(host, "fill%02d.bin" % i))
            with open(fillers[-1], "wb") as f:
                f.write(cat.payload(1000 + i, 100_000))
        cat.mtools("mcopy", "-i", path, *fillers, "::")
        cat.mtools("mdel", "-i", path, *["::/fill%02d.bin" % i for i in range(0, 24, 2)])
        # FSInfo's next free cluster unknown: mcopy then takes the first
        # free ones, the holes.
        with open(path, "r+b") as f:
            f.seek(48)
            fsinfo = int.from_bytes(f.read(2), "little")
            f.seek(fsinfo * 512 + 492)
            f.write(b"\xff" * 4)
        names = []
        for name, size in LARGE.items():
            names.append(os.path.join(host, name))
            with open(names[-1], "wb") as f:
                f.write(cat.payload(name, size))
        cat.mtools("mmd", "-i", path, "::/Large")
        cat.mtools("mcopy", "-i", path, *names, "::/Large")
    finally:
        shutil.rmtree(host)


class ExtractLarge(unittest.TestCase):
    def test_large_fragmented_files_equal_what_was_copied_in(self):
        img = cached_image("extract", "large-v1.img", make_large)
        parent = scratch(self, "fatscope-large-")
        r = run_extract(img, os.path.join(parent, "out"), "--only", "Large")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        got = {row[0].rsplit("/", 1)[1]: row for row in rows(r)}
        self.assertEqual(sorted(got), sorted(LARGE))
        for name, size in LARGE.items():
            want = cat.payload(name, size)
            with open(host_file(parent, got[name][1]), "rb") as f:
                self.assertEqual(f.read(), want, name)
            self.assertEqual(got[name][4], hashlib.sha256(want).hexdigest(), name)


def make_deleted_tree(path):
    """FAT32: a folder tree copied in with mcopy -s, then removed with
    mdeltree: its folders' clusters are free and still hold them."""
    empty_fat32(path, 40 << 20)
    host = tempfile.mkdtemp(prefix="fatscope-tree-")
    try:
        for name, data in DELETED_TREE.items():
            full = os.path.join(host, "Gone Folder", name.replace("_", "x", 1) if "/_" in name
                                else name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        cat.mtools("mcopy", "-s", "-i", path, os.path.join(host, "Gone Folder"), "::")
        cat.mtools("mdeltree", "-i", path, "::/Gone Folder")
    finally:
        shutil.rmtree(host)


# As -L -D lists them: x.bin, an 8.3 name, loses its first letter.
DELETED_TREE = {"Also Gone.txt": b"also gone\n", "inner dir/_.bin": cat.payload("x", 7000)}


class ExtractDeletedFolders(unittest.TestCase):
    def test_deleted_folders_by_cat_and_extract_against_icat(self):
        img = cached_image("extract", "deltree-v1.img", make_deleted_tree)
        parent = scratch(self, "fatscope-deltree-")
        r = run_extract(img, os.path.join(parent, "out"), "-D")
        self.assertEqual(r.rc, h.OK_RC, r.err)
        got = {row[0]: row for row in rows(r)}
        for name, data in DELETED_TREE.items():
            with self.subTest(name=name):
                path = "Gone Folder/" + name
                self.assertEqual(cat.icat(img, path), data)
                c = h.run_image(img, "-D", "--cat", path.upper())
                self.assertEqual((c.rc, c.out), (h.OK_RC, data))
                self.assertIn(b"deleted, contiguous", c.err)
                row = got["/" + path]
                self.assertEqual(row[1], SEP.join(["out", "deleted", "Gone Folder"] +
                                                  name.split("/")))
                self.assertEqual(row[5:], ["deleted", "contiguous"])
                with open(host_file(parent, row[1]), "rb") as f:
                    self.assertEqual(f.read(), data)


def _utc(seconds):
    import time
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))


# Long names a crafted volume may hold, the name the listings and the
# manifest show (the reversible %XX form), and what each becomes on the host
# (Linux, Windows): the shown name, made safe by the host's rules.
HOSTILE = [
    ("..", "..", "__", "__"),
    (".", ".", "_", "_"),
    ("a/b", "a%2Fb", "a%2Fb", "a%2Fb"),
    ("..\\..\\x", "..%5C..%5Cx", "..%5C..%5Cx", "..%5C..%5Cx"),
    ("/etc/passwd", "%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd"),
    ("ctl\x01\x1b[31m\x7f", "ctl%01%1B[31m%7F", "ctl%01%1B[31m%7F", "ctl%01%1B[31m%7F"),
    ("nul\x00cut", "nul", "nul", "_nul"),
    ("CON", "CON", "CON", "_CON"),
    ("com1.log", "com1.log", "com1.log", "_com1.log"),
    ("a<b>c:d\"e|f?g*h", "a<b>c:d\"e%7Cf?g*h", "a<b>c:d\"e%7Cf?g*h", "a_b_c_d_e%7Cf_g_h"),
    ("trailing. .", "trailing. .", "trailing. .", "trailing___"),
    ("Same.txt", "Same.txt", "Same.txt", "Same.txt"),
    ("SAME.TXT", "SAME.TXT", "SAME (2).TXT", "SAME (2).TXT"),
]


def hostile_volume(path):
    v = h.fatimg.Volume(total_sectors=8192, sectors_per_cluster=1)
    for i, (name, _, _, _) in enumerate(HOSTILE):
        v.root.file("F%d.TXT" % i, data=b"file %d\n" % i, long_name=name)
    up = v.root.dir("D1", long_name="..")
    up.file("ESCAPE.TXT", data=b"escape\n", long_name="..\\..\\escape.txt")
    v.root.file("EMPTYNM.TXT", data=b"blank\n", long_name=None)
    v.root.dir("LINK", long_name="link").file("INNER.TXT", data=b"inner\n")
    v.root.file("VICTIM.TXT", data=b"victim\n", long_name="victim.txt")
    v.save(path)


class ExtractHostile(unittest.TestCase):
    def setUp(self):
        self.parent = tempfile.mkdtemp(prefix="fatscope-hostile-", dir=h.work_dir("extract"))
        self.addCleanup(shutil.rmtree, self.parent)
        self.img = os.path.join(self.parent, "hostile.img")
        hostile_volume(self.img)

    def all_paths(self):
        found = []
        for top, dirs, files in os.walk(self.parent):
            for n in dirs + files:
                found.append(os.path.relpath(os.path.join(top, n), self.parent))
        return sorted(found)

    def test_names_made_safe_and_nothing_outside(self):
        out = os.path.join(self.parent, "out")
        r = run_extract(self.img, out)
        self.assertEqual(r.rc, h.OK_RC, r.err)
        col = 3 if h.is_windows() else 2
        host = {row[0]: row[1] for row in rows(r)}
        for i, entry in enumerate(HOSTILE):
            with self.subTest(name=entry[0]):
                want = "out" + SEP + entry[col]
                self.assertEqual(host["/" + entry[1]], want)
                with open(host_file(self.parent, want), "rb") as f:
                    self.assertEqual(f.read(), b"file %d\n" % i)
        self.assertEqual(host["/../..%5C..%5Cescape.txt"],
                         "out" + SEP + "__ (2)" + SEP + "..%5C..%5Cescape.txt")
        for p in self.all_paths():
            self.assertTrue(p == "hostile.img" or p == "out" or p.startswith("out" + os.sep), p)

    def test_links_already_in_dir_are_never_followed(self):
        # The Windows build too: wine follows a host's link where Windows
        # would open the reparse point itself.
        outside = os.path.join(self.parent, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "victim"), "wb") as f:
            f.write(b"keep")
        out = os.path.join(self.parent, "out")
        os.makedirs(os.path.join(out, "real"))
        os.symlink(outside, os.path.join(out, "link"))
        os.symlink(os.path.join(outside, "victim"), os.path.join(out, "victim.txt"))
        # A link to a folder inside DIR, and one to a file not there yet.
        os.symlink(os.path.join(out, "real"), os.path.join(out, "__ (2)"))
        os.symlink(os.path.join(outside, "made"), os.path.join(out, "EMPTYNM.TXT"))
        r = run_extract(self.img, out)
        self.assertEqual(r.rc, 4, r.err)
        for name in (b"link", b".."):
            self.assertIn(b"not written: /%s/: folder " % name, r.err)
        self.assertIn(b"victim.txt exists and is not overwritten", r.err)
        self.assertIn(b"EMPTYNM.TXT exists and is not overwritten", r.err)
        self.assertEqual(os.listdir(outside), ["victim"])
        self.assertEqual(os.listdir(os.path.join(out, "real")), [])
        with open(os.path.join(outside, "victim"), "rb") as f:
            self.assertEqual(f.read(), b"keep")


class ExtractUsage(unittest.TestCase):
    def test_mistakes(self):
        img = cat.volume("fat12", 12, 4, 2)
        for args in (["--only", "x", h.tool_path(img)], ["--extract"],
                     ["--extract", "d", "--cat", "x", h.tool_path(img)],
                     ["--extract", "d", "--body", h.tool_path(img)], ["--extract", "d"]):
            with self.subTest(args=args):
                r = h.run(args)
                self.assertEqual((r.rc, r.out), (h.USAGE_RC, b""))

    @unittest.skipIf(h.is_windows(), "a file-size limit is POSIX's")
    def test_a_write_failure_stops_with_exit_2(self):
        import resource
        import signal
        img = cat.volume("fat16", 16, 24, 4)
        parent = scratch(self, "fatscope-full-")

        def limit():  # files past 100 KB fail with EFBIG, as on a full disk
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        cmd, env = h.tool_command([img, "--extract", "out"])
        p = subprocess.run(cmd, cwd=parent, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=limit)
        self.assertEqual(p.returncode, h.ERROR_RC, p.stderr)
        self.assertIn(b"write error on out/size300000.bin", p.stderr)
        written = [line.split(b"\t")[0] for line in p.stdout.splitlines()]
        self.assertNotIn(b"/size300000.bin", written)
        for name in written:  # what was written stays, whole
            with open(os.path.join(parent, "out", name.decode().lstrip("/")), "rb") as f:
                self.assertEqual(f.read(), cat.files(2048)[name.decode().lstrip("/")])

if __name__ == "__main__":
    unittest.main()


class ExtractProgress(unittest.TestCase):
    @unittest.skipIf(h.is_windows(), "wine's standard error is no console here")
    def test_one_line_on_a_terminal_erased_at_the_end(self):
        import pty
        img = cat.volume("fat16", 16, 24, 4)
        parent = scratch(self, "fatscope-progress-")
        cmd, env = h.tool_command([img, "--extract", "out"])
        master, slave = pty.openpty()
        try:
            with tempfile.TemporaryFile() as out:
                p = subprocess.Popen(cmd, cwd=parent, env=env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=slave)
                os.close(slave)
                slave = None
                err = h.read_terminal(master)
                self.assertEqual(p.wait(timeout=60), h.OK_RC)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        n = len(cat.files(2048))
        total = sum(len(d) for d in cat.files(2048).values())
        self.assertRegex(err, rb"^\r\d+ of %d files, .* of %s, .*/s" % (n, h.size_text(total).strip().encode()))
        # Blanks over the line and back to its start, then the summary.
        self.assertRegex(err, rb"/s *\r +\rfatscope: extracted %d files" % n)
        # Not on a pipe, and never with --cat.
        r = h.run([img, "--extract", "again"], cwd=parent)
        self.assertNotIn(b"\r", r.err)
