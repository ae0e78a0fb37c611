#!/usr/bin/env bash
# `make package-repro`: the packages are reproducible. Two clones of the
# committed HEAD, in folders of different names, each build the Release
# trees and pack them as `make package` does, SOURCE_DATE_EPOCH from the
# commit; the .deb of one must be the other's byte for byte, and so must the
# .zip. Uncommitted changes are not in the clones. Not part of `make test`
# (two whole builds); its output goes to build/logs/package-repro.log.
#   tools/package-repro.sh JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
commit=$(git rev-parse HEAD) || exit 1
mkdir -p build/logs
log=$PWD/build/logs/package-repro.log
: >"$log"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")

build() {
  local tree=$1
  git clone -q --no-checkout "$PWD" "$tree" &&
    git -C "$tree" checkout -q --detach "$commit" &&
    cmake -S "$tree" -B "$tree/build/release" -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF &&
    cmake --build "$tree/build/release" -j "$jobs" &&
    cmake -S "$tree" -B "$tree/build/windows" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64.cmake" -DFATSCOPE_TESTS=OFF &&
    cmake --build "$tree/build/windows" -j "$jobs" --target fatscope &&
    (cd "$tree/build/release" && cpack -G DEB -B "$tree/out") &&
    (cd "$tree/build/windows" && cpack -G ZIP -B "$tree/out")
}

for tree in one another-tree; do
  echo "Building and packing $commit in a clone of its own ($tree) ..."
  if ! build "$work/$tree" >>"$log" 2>&1; then
    echo "make package-repro: the build in $tree failed; its output is in $log" >&2
    exit 1
  fi
done
status=0
for made in "$work"/one/out/*.deb "$work"/one/out/*.zip; do
  name=$(basename "$made")
  if cmp -s "$made" "$work/another-tree/out/$name"; then
    echo "$name: the same bytes from both builds ($(sha256sum <"$made" | cut -c1-16))"
  else
    echo "make package-repro: $name differs between two builds of $commit" >&2
    cmp "$made" "$work/another-tree/out/$name" >&2
    status=1
  fi
done
exit $status
