#!/usr/bin/env bash
# `make test`: every build and every test suite, as stages. Each stage says
# in one line what it runs and in one more how it ended; its own output goes
# to build/logs/STAGE.log and is shown only when the stage fails. A summary
# of the stages closes the run; the exit status is 1 when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
LOGS=build/logs
mkdir -p "$LOGS"

declare -A status
order=()
summary=()
count=0

duration() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%d min %02d s' $((s / 60)) $((s % 60)); else printf '%d s' "$s"; fi
}

# What a ctest log says of its tests, or of the build's last lines.
outcome() {
  local kind=$1 log=$2
  if [ "$kind" = ctest ]; then
    sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 of \2 tests failed/p' "$log" |
      sed 's/^0 of \([0-9]*\) tests failed$/\1 tests passed/' | tail -1
  fi
}

# stage NAME KIND NEEDS DESCRIPTION COMMAND...: KIND is build, ctest or line
# (the command's one output line is the outcome); NEEDS names the stage it
# builds on, or "-".
stage() {
  local name=$1 kind=$2 needs=$3 what=$4
  shift 4
  local log=$LOGS/$name.log
  count=$((count + 1))
  order+=("$name")
  echo "[$count] $name: $what"
  if [ "$needs" != - ] && [ "${status[$needs]}" != ok ]; then
    status[$name]=skipped
    summary+=("$(printf '  %-8s %-14s %s' skipped "$name" "($needs did not pass)")")
    echo "        skipped: $needs did not pass"
    return
  fi
  local start=$SECONDS rc
  "$@" >"$log" 2>&1
  rc=$?
  local took
  took=$(duration $((SECONDS - start)))
  local said
  if [ "$kind" = line ]; then said=$(tail -1 "$log"); else said=$(outcome "$kind" "$log"); fi
  if [ $rc -eq 0 ]; then
    status[$name]=ok
    echo "        ok${said:+, $said} ($took)"
    summary+=("$(printf '  %-8s %-14s %-12s %s' ok "$name" "$took" "$said" | sed 's/ *$//')")
  else
    status[$name]=FAILED
    echo "        FAILED${said:+: $said} ($took); log: $log"
    summary+=("$(printf '  %-8s %-14s %-12s %s' FAILED "$name" "$took" "${said:-exit status $rc}; log: $log")")
    if [ "$kind" = ctest ]; then
      # The failing tests' own output and ctest's list of them.
      grep -v -E '^ *(Start +[0-9]+:|[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed )' "$log"
    elif [ "$kind" = build ]; then
      tail -n 60 "$log"
    fi
  fi
}

begin=$SECONDS
stage deps build - "tools/install-deps.sh (apt-get, only for what is missing)" \
  bash tools/install-deps.sh
stage windows build deps "fatscope.exe with mingw-w64, Release (build/windows)" \
  make --no-print-directory windows JOBS="$JOBS"
stage linux build deps "the Linux tool, unit tests and test drivers, RelWithDebInfo (build/linux)" \
  make --no-print-directory linux JOBS="$JOBS"
stage linux-tests ctest linux "unit tests, end-to-end suites of both builds (Windows under wine), packages, corpus replay" \
  ctest --test-dir build/linux --output-on-failure -j "$JOBS"
stage asan build deps "the same with AddressSanitizer and UBSan, gcc (build/asan)" \
  make --no-print-directory asan JOBS="$JOBS"
stage asan-tests ctest asan "unit tests, Linux end-to-end suites and corpus replay under the sanitizers" \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" -E test_package
stage fuzz build deps "the libFuzzer target, clang with ASan and UBSan (build/fuzz)" \
  make --no-print-directory fuzz JOBS="$JOBS"
stage fuzz-run line fuzz "libFuzzer for $FUZZ_SECONDS s from the seed corpus (output in build/fuzz/fuzz.log)" \
  bash tools/fuzz-run.sh "$FUZZ_SECONDS"

failed=0
for name in "${order[@]}"; do [ "${status[$name]}" = ok ] || failed=$((failed + 1)); done
echo
echo "make test summary ($(duration $((SECONDS - begin)))):"
printf '%s\n' "${summary[@]}"
if [ $failed -eq 0 ]; then
  echo "all $count stages passed"
else
  echo "$failed of $count stages did not pass"
  exit 1
fi
