#!/usr/bin/env bash
# Builds the Linux preset and runs every benchmark program of bench/ (the start-up on the release
# build's kiv, as it ships), printing each one's table,
# then the Windows build's idle cost under Wine when that build exists (scripts/wine-idle.sh), and
# at the end the figures that have targets, each with its floor from the same run and its ratio.
# Exit status is non-zero when the build fails or any benchmark reports a failure.
# VYR_BENCH_BUILD names another build folder (default: the preset's build/linux).
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1
source scripts/common.sh

build=${VYR_BENCH_BUILD:-build/linux}
log=$(mktemp)
targets=$(mktemp)
trap 'rm -f "$log" "$targets"' EXIT
if ! cmake --preset linux -B "$build" >"$log" 2>&1 || ! cmake --build "$build" -j "$VYR_JOBS" >>"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi

# The start-up is timed on the program a release ships: the release preset's kiv, installed
# stripped as the release's package strips it.
shipped=$(mktemp -d)
trap 'rm -f "$log" "$targets"; rm -rf "$shipped"' EXIT
if ! cmake --preset linux-release >>"$log" 2>&1 || ! cmake --build --preset linux-release -j "$VYR_JOBS" >>"$log" 2>&1 ||
  ! cmake --install build/linux-release --prefix "$shipped" --strip >>"$log" 2>&1; then
  tail -n 60 "$log"
  exit 1
fi

echo "machine: $(nproc) cores, $(uptime | sed 's/.*load average/load average/')"
echo "commit:  $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
# The floor first, so that every later figure has its floor from the same run; scale last, with
# 50 and with 500 agents.
runs=(floor)
for source in bench/*.cpp; do
  name=$(basename "$source" .cpp)
  [[ $name == floor || $name == scale ]] || runs+=("$name")
done
runs+=("scale 50" "scale 500")
failed=()
for run in "${runs[@]}"; do
  read -ra words <<<"$run"
  echo
  echo "== $run"
  [[ ${words[0]} == startup ]] && words+=(--kiv "$shipped/bin/kiv")
  "$build/bin/${words[0]}" "${words[@]:1}" | tee -a "$targets"
  ((PIPESTATUS[0] == 0)) || failed+=("$run")
done
# The Windows build's idle turn under Wine, when that build is there.
if [[ -x build/windows/bin/kiv.exe ]]; then
  echo
  echo "== wine-idle"
  ./scripts/wine-idle.sh | tee -a "$targets"
  ((PIPESTATUS[0] == 0)) || failed+=("wine-idle")
fi
echo
echo "== targets (figure | value | floor of the same run | ratio | target)"
grep '^TARGET | ' "$targets" | sed 's/^TARGET | //' | column -t -s '|'
echo
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
