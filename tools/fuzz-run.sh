#!/usr/bin/env bash
# A time-boxed libFuzzer run of the fuzz build (`make fuzz`): new inputs go
# to build/fuzz/work, findings to build/fuzz/artifacts, libFuzzer's own
# output to build/fuzz/fuzz.log. Prints one line; exit status 1 on a finding.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
fuzz=build/fuzz
log=$fuzz/fuzz.log
mkdir -p "$fuzz/work" "$fuzz/artifacts"
"$fuzz/tests/fuzz/fatscope_fuzz" "$fuzz/work" tests/fuzz/corpus \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=16384 \
  -artifact_prefix="$fuzz/artifacts/" -print_final_stats=1 >"$log" 2>&1
rc=$?
runs=$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$log" | tail -1)
if [ $rc -eq 0 ] && [ -n "$runs" ]; then
  echo "fuzz: $runs runs in $seconds s, no crash"
  exit 0
fi
artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
if [ -n "$artifact" ]; then
  echo "fuzz: failed on the input $artifact (log: $log)"
else
  echo "fuzz: failed with exit status $rc (log: $log)"
fi
exit 1
