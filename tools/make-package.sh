#!/usr/bin/env bash
# `make package`: the .deb of a Release Linux build and the .zip of the
# Windows build, in build/packages. One line for each step while it runs
# (its output goes to build/logs/package-STEP.log, shown in part only when
# the step fails), then the packages made.
#   tools/make-package.sh JOBS
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
logs=build/logs
# Every time stamp in the packages is the commit's, so that two builds of one
# commit give the same bytes (tools/package-repro.sh checks it).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || unset SOURCE_DATE_EPOCH
fi
[ -n "${SOURCE_DATE_EPOCH:-}" ] && export SOURCE_DATE_EPOCH
out=$PWD/build/packages
mkdir -p "$logs"

# step NAME DESCRIPTION COMMAND...
step() {
  local name=$1 what=$2
  shift 2
  local log=$logs/package-$name.log
  echo "$what (the output goes to $log) ..."
  if ! "$@" >"$log" 2>&1; then
    {
      echo "make package: $name failed; its whole output is in $log. Its end:"
      # Without make's own directory lines, which say nothing of the failure.
      grep -vE '^g?make(\[[0-9]+\])?: (Entering|Leaving) directory' "$log" | tail -n 25
    } >&2
    exit 1
  fi
}

step deps "Installing what the build needs (tools/install-deps.sh)" bash tools/install-deps.sh
step linux "Building the Linux tool, Release (build/release)" \
  bash -c "cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFATSCOPE_TESTS=OFF &&
           cmake --build build/release -j $jobs"
step windows "Building fatscope.exe with mingw-w64 (build/windows)" \
  make --no-print-directory windows JOBS="$jobs"
step deb "Packing the .deb" bash -c "cd build/release && cpack -B '$out'"
step zip "Packing the .zip" bash -c "cd build/windows && cpack -B '$out'"
rm -rf "$out/_CPack_Packages"
echo "The packages, in build/packages:"
ls -l "$out"
