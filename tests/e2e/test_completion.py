"""The bash completion: the options of the usage text, the values of
--codepage, and SOURCE from files and block devices; installed by
`cmake --install` where bash-completion looks for it."""
import os
import re
import shutil
import stat
import subprocess
import unittest

import harness as h

COMPLETION = os.path.join(h.ROOT, "doc", "fatscope.bash-completion")
WORK = h.work_dir("completion")


def complete(words, cwd=WORK):
    """What bash offers for the command line `words` (the last one is the
    word being completed), as the completion function leaves COMPREPLY."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              '_fatscope; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "--norc", "-c", script, "bash", COMPLETION] + list(words),
                       cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=60)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    return sorted(line for line in p.stdout.split("\n") if line)


def usage_options():
    """Every option the usage text names: in its synopsis lines, and in the
    first column of its option lines."""
    r = subprocess.run([h.linux_binary(), "--help"], stdout=subprocess.PIPE, check=True)
    names = set()
    for line in r.stdout.decode().split("\n"):
        if re.match(r"(Usage:)? +fatscope ", line):
            text = line
        elif line.startswith("  -"):
            text = re.split(r" {2,}", line.strip())[0]
        else:
            continue
        names.update(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
    return names


@unittest.skipIf(h.is_windows(), "bash completes the Linux build's command line")
class Completion(unittest.TestCase):

    def test_options_are_those_of_the_usage_text(self):
        offered = set(complete(["fatscope", "-"]))
        self.assertEqual(offered - {"--"}, usage_options())
        self.assertEqual(complete(["fatscope", "img", "--li"]), ["--list-only"])
        self.assertEqual(complete(["fatscope", "--part"]), ["--partition", "--partitions"])

    def test_codepage_values(self):
        for words, expected in [(["fatscope", "--codepage", ""], ["437", "850"]),
                                (["fatscope", "--codepage", "8"], ["850"]),
                                (["fatscope", "--codepage", "="], ["437", "850"]),
                                (["fatscope", "--codepage", "=", "4"], ["437"]),
                                (["fatscope", "-p", ""], [])]:
            with self.subTest(words):
                self.assertEqual(complete(words), expected)

    def test_sources_are_files_directories_and_block_devices(self):
        folder = os.path.join(WORK, "sources")
        shutil.rmtree(folder, True)
        os.makedirs(os.path.join(folder, "card.dir"))
        open(os.path.join(folder, "card.img"), "wb").close()
        os.mkfifo(os.path.join(folder, "card.fifo"))
        self.assertEqual(complete(["fatscope", "card"], cwd=folder), ["card.dir", "card.img"])
        # --map=FILE: the picture's file, any name (bash splits the word at "=").
        self.assertIn("card.img", complete(["fatscope", "--map", "=", "card."], cwd=folder))
        self.assertEqual(complete(["fatscope", "--map", "="], cwd=folder),
                         sorted(os.listdir(folder)))
        # After "--" a word that begins with "-" is a path too.
        open(os.path.join(folder, "-odd.img"), "wb").close()
        self.assertEqual(complete(["fatscope", "--", "-o"], cwd=folder), ["-odd.img"])
        devices = complete(["fatscope", "-MBR", "/dev/"])
        blocks = [os.path.join("/dev", n) for n in os.listdir("/dev")
                  if stat.S_ISBLK(os.stat(os.path.join("/dev", n)).st_mode)]
        self.assertEqual([d for d in blocks if d not in devices], [])
        self.assertNotIn("/dev/null", devices)
        shutil.rmtree(folder)

    def test_installed_where_bash_completion_loads_it(self):
        build = os.path.dirname(h.linux_binary())
        root = os.path.join(WORK, "install")
        shutil.rmtree(root, True)
        subprocess.run(["cmake", "--install", build, "--prefix", root], check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
        installed = os.path.join(root, "share", "bash-completion", "completions", "fatscope")
        with open(installed, "rb") as f, open(COMPLETION, "rb") as g:
            self.assertEqual(f.read(), g.read())
        shutil.rmtree(root)


if __name__ == "__main__":
    unittest.main()
