#!/usr/bin/env bash
# `make run`: builds the release binary quietly (its output into a log),
# makes the demo disk once and shows the tool on it, so that the report is
# what the screen holds. A failed build prints the log's path and its tail.
#   tools/make-run.sh JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
log=build/logs/run-build.log
demo=build/demo/demo.img
mkdir -p build/logs
echo "Building fatscope (the build's output goes to $log) ..."
if ! { cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF &&
       cmake --build build/release -j "$jobs"; } >"$log" 2>&1; then
  {
    echo "make run: the build failed; its whole output is in $log. Its end:"
    # Without make's own directory lines, which say nothing of the failure.
    grep -vE '^g?make(\[[0-9]+\])?: (Entering|Leaving) directory' "$log" | tail -n 25
  } >&2
  exit 1
fi
if [ ! -f "$demo" ]; then
  python3 tests/tools/fatimg.py demo "$demo" >>"$log" 2>&1 ||
    { echo "make run: making the demo disk failed; see $log" >&2; exit 1; }
fi
exec build/release/fatscope "$demo" -MBR
