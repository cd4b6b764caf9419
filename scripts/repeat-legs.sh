#!/usr/bin/env bash
# Runs legs of the test script again and again, to show that they pass every time.
# Usage: scripts/repeat-legs.sh [RUNS] [LEGS...]   (default: 10 runs of linux-asan and windows)
# Each run's output goes to build/repeat/run-N.log; a failed run's closing lines are shown.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
shift || true
legs=${*:-linux-asan windows}
mkdir -p build/repeat
green=0
for ((i = 1; i <= runs; i++)); do
  log=build/repeat/run-$i.log
  start=$SECONDS
  if VYR_LEGS="$legs" ./scripts/test.sh >"$log" 2>&1; then
    green=$((green + 1))
    echo "run $i: green ($((SECONDS - start)) s) $(tail -n 1 "$log")"
  else
    echo "run $i: RED ($((SECONDS - start)) s), log in $log"
    grep -E 'Failed|\*\*\*|failed:' "$log" | tail -n 20
  fi
done
echo "$green of $runs runs green ($legs)"
((green == runs))
