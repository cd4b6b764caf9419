#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds, starting from its seeds and from what earlier runs
# kept, and prints one line: executions, coverage (libFuzzer's cov and ft), corpus size.
# Fails, with the sanitizer's or the property's report, when the target stops on an input; that
# input is kept beside the corpus as crash-<hash> (or timeout-/leak-/oom-).
set -uo pipefail
program=$1 seconds=$2 corpus=$3 seeds=$4
name=$(basename "$program")
# Absolute paths: a target may change its current folder.
mkdir -p "$corpus" "$(dirname "$corpus")/../artifacts"
corpus=$(realpath "$corpus") seeds=$(realpath "$seeds")
artifacts="$(realpath "$(dirname "$corpus")/../artifacts")/"
# Stack traces with names and lines need the symbolizer of the compiler that built the target.
for symbolizer in /usr/lib/llvm-19/bin/llvm-symbolizer; do
  [[ -x $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$artifacts" "$corpus" "$seeds" >"$log" 2>&1
status=$?
done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -n 1)
cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$done_line")
if ((status != 0)); then
  grep -vE '^#[0-9]+ ' "$log" | tail -n 60
  echo "$name: FAILED after ${seconds}s (status $status); input kept in $artifacts"
  exit 1
fi
echo "$name: ${runs:-?} runs in ${seconds}s, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}"
