#!/usr/bin/env python3
"""check_layers.py SRC: the floors between the layers, by a look at the
sources. src/console decodes no on-disk bytes (no layout.h or le.h, no
layout:: offsets, no little-endian loads); src/volume prints nothing;
only src/platform includes the OS's headers. Prints each breach and exits 1
when there is one."""
import os
import re
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "src")

# Files allowed one rule's pattern, and why.
ALLOWED = {
    # It tests eight bytes of text at a time; the bytes are a name's, not
    # a structure's.
    ("console", "json_text.h"): {"le.h", "load"},
}

RULES = {
    "console": [
        ("layout.h", re.compile(r'#\s*include\s+"volume/layout\.h"'),
         "includes the on-disk layout"),
        ("le.h", re.compile(r'#\s*include\s+"volume/le\.h"'), "includes the little-endian loads"),
        ("layout", re.compile(r"\blayout::"), "names an on-disk offset or mark"),
        ("load", re.compile(r"\bLoad(16|32|64)\s*\("), "decodes on-disk bytes"),
    ],
    "volume": [
        ("console.h", re.compile(r'#\s*include\s+"rtl/console\.h"'), "includes the console"),
        ("stdio", re.compile(r"#\s*include\s+<(iostream|cstdio|stdio\.h)>"),
         "includes a standard stream"),
        ("print", re.compile(r"\b(printf|puts|fputs|std::cout|std::cerr)\b"), "prints"),
    ],
}
OS_HEADER = re.compile(
    r"#\s*include\s+<(windows\.h|winioctl\.h|unistd\.h|fcntl\.h|dirent\.h|pthread\.h|"
    r"sys/[a-z_]+\.h|linux/[a-z_]+\.h)>")


def code_lines(text):
    """The lines with // comments cut off, so a comment may name anything."""
    for n, line in enumerate(text.splitlines(), 1):
        yield n, line.split("//", 1)[0] if not line.lstrip().startswith("#") else line


def main():
    breaches = []
    for top in sorted(os.listdir(SRC)):
        folder = os.path.join(SRC, top)
        if not os.path.isdir(folder):
            continue
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                allowed = ALLOWED.get((top, name), set())
                for n, line in code_lines(text):
                    for key, pattern, why in RULES.get(top, []):
                        if key not in allowed and pattern.search(line):
                            breaches.append(f"src/{top}/{os.path.relpath(path, folder)}:{n}: {why}")
                    if top != "platform" and OS_HEADER.search(line):
                        breaches.append(
                            f"src/{top}/{os.path.relpath(path, folder)}:{n}: includes an OS header")
    for b in breaches:
        print(b)
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
