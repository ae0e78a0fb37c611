#!/usr/bin/env bash
# Regenerates the sample report in README.md: builds the release binary and
# the demo disk, runs the tool on it as `make run` does, and puts the output
# between the "demo report" markers. tests/e2e/test_readme.py checks that the
# block still matches the tool.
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
# The C locale gives the separators / : and . that the README shows.
(cd "$demo" && printf '\n' | LC_ALL=C "$bin" demo.img -MBR >report)
python3 - "$demo/report" README.md <<'EOF'
import sys
BEGIN, END = "<!-- BEGIN demo report -->", "<!-- END demo report -->"
report = open(sys.argv[1], "rb").read().decode("latin-1").replace("\r\n", "\n")
readme = open(sys.argv[2], encoding="utf-8").read()
head, rest = readme.split(BEGIN, 1)
_, tail = rest.split(END, 1)
block = BEGIN + "\n```text\n" + report + ("" if report.endswith("\n") else "\n") + "```\n" + END
open(sys.argv[2], "w", encoding="utf-8").write(head + block + tail)
EOF
echo "README.md: sample report updated from $bin"
