#!/usr/bin/env bash
# A time-boxed libFuzzer run of the fuzz build (`make fuzz`): new inputs go
# to build/fuzz/work, findings to build/fuzz/artifacts, libFuzzer's own
# output to build/fuzz/fuzz.log. Prints one line; exit status 1 on a finding.
#
# The seeds of tests/fuzz/corpus each ask for every one of the program's
# runs (76 a seed: a second or more each on a busy machine): the replay's choice. The
# fuzzer starts from copies that ask for one run each instead (the
# header's first byte, below 0x80, picks it), four copies a seed, so that
# an input costs one run and the seeds together still hold every run.
#
# The target writes its files (the image, the SVG, the extract folder) in
# a scratch folder of its own under TMPDIR, here build/fuzz/scratch,
# emptied at the start. Its standard error (the program's notes, a few
# lines a run) goes to /dev/null; libFuzzer's and the sanitizers' reports
# still go to the log. The longest input is the largest seed (an exFAT
# volume of 4096-byte sectors, 128 KiB) with room to grow.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
fuzz=build/fuzz
log=$fuzz/fuzz.log
mkdir -p "$fuzz/work" "$fuzz/artifacts"
rm -rf "$fuzz/scratch" "$fuzz/seeds"
mkdir -p "$fuzz/scratch" "$fuzz/seeds"
python3 - tests/fuzz/corpus "$fuzz/seeds" <<'EOF'
import os, sys
src, out = sys.argv[1:]
for i, name in enumerate(sorted(os.listdir(src))):
    with open(os.path.join(src, name), "rb") as f:
        seed = f.read()
    for k in range(4):
        with open(os.path.join(out, "%s.%d" % (name, k)), "wb") as f:
            f.write(bytes([(i * 4 + k) % 128]) + seed[1:])
EOF
TMPDIR=$PWD/$fuzz/scratch "$fuzz/tests/fuzz/fatscope_fuzz" "$fuzz/work" "$fuzz/seeds" \
  -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=196608 -close_fd_mask=2 \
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
