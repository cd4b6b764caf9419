#!/usr/bin/env bash
# Builds and runs every test: native Linux, Linux with sanitizers, and Windows under Wine; then
# builds the release artifacts (tarball, zip, the host's marketplace) and checks them.
# Exit status is non-zero when any build or test fails. The long load suite is left to
# `ctest --preset linux -L long`. VYR_LEGS picks legs (default: "linux linux-asan windows release").
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1
source scripts/common.sh

# How many tests CTest runs at once, per leg (VYR_TEST_JOBS sets one figure for all). The native
# tests mostly wait on timers, sockets and child processes: four per core use about half of the
# cores. Each sanitizer program spends a tenth of a second of CPU starting and ending: two per
# core keep the cores busy. Under Wine every program start and socket call goes through the one
# wineserver, a single thread: more than one program per core made the longest tests twice as
# long, not the leg shorter, and on 15 cores 15 programs at once kept it busy all the time, so
# that the load suites' senders timed out and queued copies of messages already delivered (two
# runs in three red). Six at once: the leg in 72 s, green in every run; four: 94 s; fifteen: 76 s.
leg_test_jobs() {
  if [[ -n ${VYR_TEST_JOBS:-} ]]; then echo "$VYR_TEST_JOBS"; return; fi
  case $1 in
    linux) echo $((4 * VYR_JOBS)) ;;
    linux-asan) echo $((2 * VYR_JOBS)) ;;
    *) echo $((VYR_JOBS < 6 ? VYR_JOBS : 6)) ;;
  esac
}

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

build_leg() {
  local preset=$1 log
  log=$(mktemp)
  echo "== $preset: configure and build"
  if ! cmake --preset "$preset" >"$log" 2>&1 || ! cmake --build --preset "$preset" -j "$VYR_JOBS" >>"$log" 2>&1; then
    tail -n 60 "$log"
    rm -f "$log"
    broken+=("$preset build")
    failed=$((failed + 1))
    return 1
  fi
  rm -f "$log"
}

test_leg() {
  local preset=$1 jobs=$2 log
  log=$(mktemp)
  echo "== $preset: tests"
  ctest --preset "$preset" -LE long -j "$jobs" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  count_results "$log" || failed=$((failed + 1))
  ((status == 0)) || broken+=("$preset tests")
  rm -f "$log"
}

run_leg() {
  build_leg "$1" && test_leg "$1" "$(leg_test_jobs "$1")"
}

# The Windows leg: one wineserver for all of it, started (and the prefix created) while the build
# runs, ended after the last test.
windows_leg() {
  local server
  start_wine_server >"$wine_log" 2>&1 &
  server=$!
  if ! build_leg windows; then
    wait "$server"
    return
  fi
  if ! wait "$server"; then
    cat "$wine_log"
    broken+=("windows wineserver")
    failed=$((failed + 1))
    return
  fi
  wine_environment
  test_leg windows "$(leg_test_jobs windows)"
}

# The fuzz leg: a short run of every fuzz target from its seeds and what earlier runs learnt. It
# runs beside the native tests at the lowest priority: they leave most of the cores idle while
# they wait, and a fuzz run is bounded by time, not by work.
start_fuzz() {
  nice -n 19 bash scripts/fuzz.sh --short >"$fuzz_log" 2>&1 &
  fuzz=$!
}

finish_fuzz() {
  local status=0
  wait "$fuzz" || status=$?
  echo "== fuzz: short run of every target"
  cat "$fuzz_log"
  ((status == 0)) || { broken+=("fuzz"); failed=$((failed + 1)); }
}

# The release leg: the release builds go through the same compiler cache as the test builds, and
# release.sh fails when an artifact lacks a program or the host's validator warns.
release_leg() {
  echo "== release: artifacts and the host's marketplace"
  VYR_SKIP_SETUP=1 ./scripts/release.sh || { broken+=("release"); failed=$((failed + 1)); }
}

wine_log=$(mktemp)
fuzz_log=$(mktemp)
trap 'stop_wine_server; rm -f "$wine_log" "$fuzz_log"' EXIT

for leg in ${VYR_LEGS:-linux linux-asan windows release}; do
  case $leg in
    linux)
      start_fuzz
      run_leg linux
      finish_fuzz
      ;;
    linux-asan) run_leg linux-asan ;;
    windows) windows_leg ;;
    release) release_leg ;;
    *) echo "unknown leg: $leg" >&2; broken+=("$leg"); failed=$((failed + 1)) ;;
  esac
done

if ((${#broken[@]})); then
  echo "failed: ${broken[*]}"
fi
echo "$passed passed, $failed failed"
((${#broken[@]} == 0 && failed == 0))
