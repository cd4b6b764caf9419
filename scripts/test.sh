#!/usr/bin/env bash
# Builds and runs every test: native Linux, Linux with sanitizers, and Windows under Wine.
# Exit status is non-zero when any build or test fails. The long load suite is left to
# `ctest --preset linux -L long`.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1

passed=0
failed=0
broken=()

# Reads ctest's closing line "NN% tests passed, F tests failed out of T" from a log.
count_results() {
  local line total fails
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  [[ -n $line ]] || return 1
  fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - fails))
  failed=$((failed + fails))
}

run_leg() {
  local preset=$1 log
  log=$(mktemp)
  echo "== $preset: configure and build"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" >>"$log" 2>&1; then
    tail -n 60 "$log"
    rm -f "$log"
    broken+=("$preset build")
    failed=$((failed + 1))
    return
  fi
  echo "== $preset: tests"
  ctest --preset "$preset" -LE long -j 2 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  count_results "$log" || failed=$((failed + 1))
  ((status == 0)) || broken+=("$preset tests")
  rm -f "$log"
}

run_leg linux
run_leg linux-asan
run_leg windows
# Nothing that the Wine run started may outlive it.
WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k 2>/dev/null || true

if ((${#broken[@]})); then
  echo "failed: ${broken[*]}"
fi
echo "$passed passed, $failed failed"
((${#broken[@]} == 0 && failed == 0))
