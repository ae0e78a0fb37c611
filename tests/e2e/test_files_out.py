"""--cat on volumes made with mkfs.fat and filled with mcopy, on every FAT
width and inside a partition table: the bytes equal the file copied in,
mtype's and icat's; deleted files (mdel) come back by The Sleuth Kit's
rule with their grade, compared with icat; a chain cut short writes the
bytes that exist and exits 2."""
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

import harness as h

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC", LC_ALL="C.UTF-8")
VERSION = 2  # bump when the volumes change

# (kind, image MiB, sectors per cluster): cluster sizes of 1, 2 and 0.5 KiB.
WIDTHS = [(12, 4, 2), (16, 24, 4), (32, 80, 1)]


def mtools(*args, stdout=subprocess.DEVNULL):
    return subprocess.run([h.tool(args[0])] + list(args[1:]), env=ENV, check=True,
                          stdout=stdout, stderr=subprocess.PIPE).stdout


def payload(seed, size):
    return random.Random(seed).randbytes(size)


def files(cluster):
    """Host name -> bytes: the sizes around a cluster's edges, a long and
    mixed-case name, a folder, and some 300 KB."""
    sizes = [0, 1, cluster - 1, cluster, cluster + 1, 300_000]
    out = {"size%d.bin" % s: payload(s, s) for s in sizes}
    out["Docs/Long Mixed Name.Data"] = payload(7, 5000)
    out["Docs/deep/x.txt"] = b"hello\n"
    return out


def make_volume(path, kind, mib, spc, offset=None):
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    args = ["-F", str(kind), "-s", str(spc)]
    target = path
    if offset is not None:
        subprocess.run([h.tool("sfdisk"), "-q", path], input=b"label: dos\nstart=%d, type=c\n" % offset,
                       check=True, stdout=subprocess.DEVNULL)
        args += ["--offset", str(offset)]
    subprocess.run([h.tool("mkfs.fat")] + args + [path] +
                   ([str(((mib << 20) - offset * 512) >> 10)] if offset is not None else []),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    at = path + ("@@%d" % (offset * 512) if offset is not None else "")
    host = tempfile.mkdtemp(prefix="fatscope-cat-")
    try:
        for name, data in files(spc * 512).items():
            full = os.path.join(host, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        mtools("mcopy", "-s", "-i", at, *[os.path.join(host, n) for n in sorted(os.listdir(host))],
               "::")
    finally:
        shutil.rmtree(host)


def volume(name, *args, **kw):
    path = os.path.join(h.work_dir("files-out"), "%s-v%d.img" % (name, VERSION))
    if not os.path.exists(path):
        make_volume(path + ".partial", *args, **kw)
        os.replace(path + ".partial", path)
    return path


def icat(path, name, offset=None):
    """icat's bytes of the entry that fls -r -p lists as `name`."""
    o = ["-o", str(offset)] if offset else []
    listing = h.sh(h.tool("fls"), "-r", "-p", *o, path)
    for line in listing.splitlines():
        head, _, rest = line.partition(":\t")
        if rest == name:
            inode = head.split()[-1]
            return subprocess.run([h.tool("icat")] + o + [path, inode], stdout=subprocess.PIPE,
                                  check=True).stdout
    raise AssertionError("fls lists no %s" % name)


class CatLive(unittest.TestCase):
    def test_every_width_equals_the_file_mtype_and_icat(self):
        for kind, mib, spc in WIDTHS:
            img = volume("fat%d" % kind, kind, mib, spc)
            for name, data in files(spc * 512).items():
                with self.subTest(kind=kind, name=name):
                    r = h.run_image(img, "--cat", name)
                    self.assertEqual((r.rc, r.err), (h.OK_RC, b""))
                    self.assertEqual(r.out, data)
                    self.assertEqual(r.out, mtools("mtype", "-i", img, "::/" + name,
                                                   stdout=subprocess.PIPE))
                    self.assertEqual(r.out, icat(img, name))

    def test_names_any_case_either_separator_long_or_short(self):
        img = volume("fat16", 16, 24, 4)
        data = files(2048)["Docs/Long Mixed Name.Data"]
        short = mtools("mdir", "-b", "-i", img, "::/Docs/Long*", stdout=subprocess.PIPE)
        self.assertTrue(short)
        for path in ["docs/long mixed name.data", "\\DOCS\\LONG MIXED NAME.DATA",
                     "//Docs//Long Mixed Name.Data/", "Docs/LONGMI~1.DAT", "docs\\longmi~1.dat"]:
            with self.subTest(path=path):
                r = h.run_image(img, "--cat", path)
                self.assertEqual((r.rc, r.out), (h.OK_RC, data))

    def test_inside_a_partition_table(self):
        img = volume("disk", 16, 24, 4, offset=2048)
        data = files(2048)["size300000.bin"]
        for args in (["-MBR"], ["-p", "1"], ["-MBR", "-p", "1"]):
            with self.subTest(args=args):
                r = h.run_image(img, *args, "--cat", "size300000.bin")
                self.assertEqual((r.rc, r.err, r.out), (h.OK_RC, b"", data))
        self.assertEqual(data, icat(img, "size300000.bin", offset=2048))

    def test_what_is_not_a_file_exits_2_with_nothing_on_stdout(self):
        img = volume("fat12", 12, 4, 2)
        for path, said in [("nothing.here", b"no such file"), ("Docs", b"is a directory"),
                           ("Docs/deep/x.txt/more", b"no such file"), ("/", b"is a directory"),
                           ("size0.bin/x", b"no such file")]:
            with self.subTest(path=path):
                r = h.run_image(img, "--cat", path)
                self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
                self.assertIn(said, r.err)

    def test_usage(self):
        img = volume("fat12", 12, 4, 2)
        for args in (["--cat"], ["--cat", "x", "--json", h.tool_path(img)],
                     ["--cat", "x", "--check", h.tool_path(img)], ["--cat", "x"]):
            with self.subTest(args=args):
                r = h.run(args)
                self.assertEqual((r.rc, r.out), (h.USAGE_RC, b""))
        r = h.run_image(img + ".missing", "--cat", "x")
        self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
        self.assertIn(b"fatscope: ", r.err)


def fat16_layout(img):
    with open(img, "rb") as f:
        boot = f.read(512)
    bps, spc, reserved = struct.unpack_from("<HBH", boot, 11)
    return bps, spc, reserved


def first_cluster(img, name):
    """The first cluster of a root entry, from our own -l line."""
    r = h.run_image(img, "-l", "-D", "-L")
    for line in r.lines:
        if line.endswith(("\\" if h.is_windows() else "/") + name):
            return int(line.split()[4])
    raise AssertionError(name)


class CatDamaged(unittest.TestCase):
    def test_a_chain_cut_short_writes_what_exists(self):
        src = volume("fat16", 16, 24, 4)
        img = os.path.join(h.work_dir("files-out"), "cut.img")
        shutil.copyfile(src, img)
        try:
            bps, spc, reserved = fat16_layout(img)
            cluster = bps * spc
            first = first_cluster(img, "size300000.bin")
            with open(img, "r+b") as f:  # the second cluster's link: an end mark
                f.seek(reserved * bps + 2 * (first + 1))
                f.write(b"\xff\xff")
            r = h.run_image(img, "--cat", "size300000.bin")
            self.assertEqual(r.rc, h.ERROR_RC)
            self.assertEqual(r.out, files(cluster)["size300000.bin"][:2 * cluster])
            self.assertIn(b"%d of 300000 bytes written, %d missing" % (2 * cluster,
                                                                       300000 - 2 * cluster), r.err)
            with open(img, "r+b") as f:  # the first cluster links to itself
                f.seek(reserved * bps + 2 * first)
                f.write(struct.pack("<H", first))
            r = h.run_image(img, "--cat", "size300000.bin")
            self.assertEqual((r.rc, r.out), (h.ERROR_RC, files(cluster)["size300000.bin"][:cluster]))
            self.assertIn(b"loops", r.err)
        finally:
            os.remove(img)


def make_deleted(path):
    """FAT16, 2 KiB clusters, mtools taking the first free cluster: f1, f2,
    f3 written; f2 deleted; frag written into f2's hole and on past f3
    (fragmented), plain after it, an empty file; sub/gone written and
    deleted, then taker, which takes gone's first cluster; then frag, plain
    and the empty file deleted."""
    with open(path, "wb") as f:
        f.truncate(24 << 20)
    subprocess.run([h.tool("mkfs.fat"), "-F", "16", "-s", "4", path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    host = tempfile.mkdtemp(prefix="fatscope-del-")

    def put(name, data, where="::/"):
        full = os.path.join(host, name)
        with open(full, "wb") as f:
            f.write(data)
        mtools("mcopy", "-i", path, full, where)

    try:
        for name in ("f1", "f2", "f3"):
            put(name, payload(name, 3000))
        mtools("mdel", "-i", path, "::/f2")
        put("frag.bin", payload("frag", 20000))
        put("plain.bin", payload("plain", 9000))
        put("empty.bin", b"")
        mtools("mmd", "-i", path, "::/sub")
        put("gone.bin", payload("gone", 5000), "::/sub/")
        mtools("mdel", "-i", path, "::/sub/gone.bin")
        put("taker.bin", payload("taker", 100))
        for name in ("frag.bin", "plain.bin", "empty.bin"):
            mtools("mdel", "-i", path, "::/" + name)
    finally:
        shutil.rmtree(host)


class CatDeleted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.img = os.path.join(h.work_dir("files-out"), "deleted-v%d.img" % VERSION)
        if not os.path.exists(cls.img):
            make_deleted(cls.img + ".partial")
            os.replace(cls.img + ".partial", cls.img)

    def test_grades_and_bytes_against_icat(self):
        # mdel keeps no long name for 8.3 names: the first byte is lost.
        cases = [("_rag.bin", h.OK_RC, b"skipped 2", payload("frag", 20000)),
                 ("_lain.bin", h.OK_RC, b"contiguous", payload("plain", 9000)),
                 ("_mpty.bin", h.OK_RC, b"empty", b""),
                 ("sub/_one.bin", h.ERROR_RC, b"overwritten", b"")]
        for name, rc, grade, data in cases:
            with self.subTest(name=name):
                r = h.run_image(self.img, "-D", "--cat", name.upper())
                self.assertEqual((r.rc, r.out), (rc, data))
                self.assertIn(b": deleted, " + grade, r.err)
                if rc == h.OK_RC:
                    self.assertEqual(r.out, icat(self.img, name))

    def test_deleted_files_need_minus_d(self):
        r = h.run_image(self.img, "--cat", "_rag.bin")
        self.assertEqual((r.rc, r.out), (h.ERROR_RC, b""))
        r = h.run_image(self.img, "--cat", "taker.bin")
        self.assertEqual((r.rc, r.out, r.err), (h.OK_RC, payload("taker", 100), b""))


if __name__ == "__main__":
    unittest.main()


class CatLargest(unittest.TestCase):
    @unittest.skipIf(h.is_windows(), "4 GiB through wine's pipe takes minutes")
    def test_a_file_of_4_gib_minus_1(self):
        """The largest FAT file, on a sparse FAT32 volume of 32 KiB clusters:
        a small file copied in, then its size set to 2^32 - 1 and its chain
        made long enough, with marks at its first and last bytes."""
        img = os.path.join(h.work_dir("files-out"), "largest.img")
        self.addCleanup(lambda: os.path.exists(img) and os.remove(img))
        with open(img, "wb") as f:
            f.truncate(4400 << 20)
        subprocess.run([h.tool("mkfs.fat"), "-F", "32", "-s", "64", img], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        host = os.path.join(h.work_dir("files-out"), "BIG.BIN")
        with open(host, "wb") as f:
            f.write(b"B")
        mtools("mcopy", "-i", img, host, "::/")
        os.remove(host)
        size = (1 << 32) - 1
        with open(img, "r+b") as f:
            boot = f.read(512)
            bps, spc, reserved = struct.unpack_from("<HBH", boot, 11)
            fats, spf, root = boot[16], struct.unpack_from("<I", boot, 36)[0], \
                struct.unpack_from("<I", boot, 44)[0]
            cluster = bps * spc
            data = (reserved + fats * spf) * bps

            def at(c):
                return data + (c - 2) * cluster

            f.seek(at(root))
            entries = f.read(cluster)
            slot = next(i for i in range(0, cluster, 32) if entries[i:i + 11] == b"BIG     BIN")
            first = struct.unpack_from("<H", entries, slot + 26)[0]
            f.seek(at(root) + slot + 28)
            f.write(struct.pack("<I", size))
            count = (size + cluster - 1) // cluster
            chain = b"".join(struct.pack("<I", first + i + 1) for i in range(count - 1))
            chain += struct.pack("<I", 0x0FFFFFFF)
            for copy in range(fats):
                f.seek(reserved * bps + copy * spf * bps + 4 * first)
                f.write(chain)
            f.seek(at(first))
            f.write(b"first")
            f.seek(at(first) + size - 4)
            f.write(b"last")
        cmd, env = h.tool_command([img, "--cat", "big.bin"])
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        total, head, tail, nonzero = 0, b"", b"", 0
        while True:
            block = p.stdout.read(1 << 22)
            if not block:
                break
            if not head:
                head = block[:5]
            tail = (tail + block)[-4:]
            nonzero += len(block) - block.count(0)
            total += len(block)
        err = p.stderr.read()
        self.assertEqual((p.wait(), err), (h.OK_RC, b""))
        self.assertEqual((total, head, tail), (size, b"first", b"last"))
        self.assertEqual(nonzero, len(b"first") + len(b"last"))
