#!/usr/bin/env bash
# Regenerates the samples in the guides: builds the release binary and the
# demo disk, runs the tool on it as `make run` does, and puts the output
# between the "demo report" markers of doc/reading.md and the "demo map"
# markers of doc/map.md; the SVG map goes to doc/map-demo.svg, which the
# README shows. tests/e2e/test_readme.py and test_map.py check that all
# three still match the tool.
#   tools/readme-sample.sh [BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-}
if [ -z "$bin" ]; then
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" >/dev/null
  bin=build/release/fatscope
fi
bin=$(realpath "$bin")
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
python3 tests/tools/fatimg.py demo "$demo/demo.img" >/dev/null
# A relative path: one that begins with "/" would choose the device menu.
# The C locale gives the separators / : and . that the guide shows.
(cd "$demo" && printf '\n' | LC_ALL=C "$bin" demo.img -MBR >report)
# The picture in a pipe of 80 columns, and as SVG.
(cd "$demo" && LC_ALL=C COLUMNS=80 "$bin" demo.img -MBR --map >map </dev/null)
(cd "$demo" && LC_ALL=C "$bin" demo.img -MBR --map=demo.svg >/dev/null </dev/null)
cp "$demo/demo.svg" doc/map-demo.svg
python3 - "$demo/report" doc/reading.md "demo report" "$demo/map" doc/map.md "demo map" <<'EOF'
import sys
args = sys.argv[1:]
for path, guide, name in zip(args[0::3], args[1::3], args[2::3]):
    text = open(guide, encoding="utf-8").read()
    BEGIN, END = "<!-- BEGIN %s -->" % name, "<!-- END %s -->" % name
    report = open(path, "rb").read().decode("latin-1").replace("\r\n", "\n")
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    block = BEGIN + "\n```text\n" + report + ("" if report.endswith("\n") else "\n") + "```\n" + END
    open(guide, "w", encoding="utf-8").write(head + block + tail)
EOF
echo "doc/reading.md, doc/map.md and doc/map-demo.svg updated from $bin"
