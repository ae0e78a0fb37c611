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
# The picture in a pipe of 80 columns, and the SVG as Chromium draws it.
(cd "$demo" && LC_ALL=C COLUMNS=80 "$bin" demo.img -MBR --map >map </dev/null)
(cd "$demo" && LC_ALL=C "$bin" demo.img -MBR --map=demo.svg >/dev/null </dev/null)
if command -v chromium >/dev/null; then
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$demo/profile" \
    --screenshot="$PWD/doc/map-demo.png" --window-size=1040,820 "file://$demo/demo.svg" \
    >/dev/null 2>&1
fi
python3 - "$demo/report" "$demo/map" README.md <<'EOF'
import sys
readme = open(sys.argv[3], encoding="utf-8").read()
for name, path in (("demo report", sys.argv[1]), ("demo map", sys.argv[2])):
    BEGIN, END = "<!-- BEGIN %s -->" % name, "<!-- END %s -->" % name
    report = open(path, "rb").read().decode("latin-1").replace("\r\n", "\n")
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    block = BEGIN + "\n```text\n" + report + ("" if report.endswith("\n") else "\n") + "```\n" + END
    readme = head + block + tail
open(sys.argv[3], "w", encoding="utf-8").write(readme)
EOF
echo "README.md: sample report and map updated from $bin (doc/map-demo.png with chromium)"
