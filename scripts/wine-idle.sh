#!/usr/bin/env bash
# What an idle Windows `kiv.exe poll` costs under Wine: CPU of the agent's process and of the
# wineserver per turn, at a 50 ms interval over 10 s, with the spool gate on and with every take
# made (KIV_TEST_SPOOL_RECHECK_MS=0), beside its floor measured the same way: a process doing only
# the turn the design asks for (idle_cost.exe --floor-turns: one stat, six existence checks and one
# wait on a listening socket). Needs the Windows build (build/windows/bin/kiv.exe); nothing else may
# run on the build's Wine prefix meanwhile, since the server's time is all counted.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

program=build/windows/bin/kiv.exe
floor_program=build/windows/bin/idle_cost.exe
[[ -x $program && -x $floor_program ]] || { echo "no $program or $floor_program: build the windows preset first"; exit 1; }
interval_ms=50
window_s=10
home=$(mktemp -d)
trap 'stop_wine_server; rm -rf "$home"' EXIT
start_wine_server || exit 1

# CPU nanoseconds of a process, all its threads: the scheduler's account, not 10 ms ticks.
cpu_ns_of() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{sum += $1} END {printf "%.0f\n", sum}'; }

# Runs "$@" (a Wine program line) for the window and prints its CPU per turn and the server's.
measure() {
  local label=$1 pattern=$2 process server a0 s0 a1 s1 turns agent_us server_us
  shift 2
  rm -rf "${home:?}"/*
  mkdir -p "$home/probe"
  "$@" >/dev/null 2>&1 &
  sleep 6  # start-up is over well before the window
  process=$(pgrep -f "$pattern" | head -n 1)
  server=$(pgrep wineserver | head -n 1)
  if [[ -z $process || -z $server ]]; then
    echo "$label: the process or the server is not running"
    return 1
  fi
  a0=$(cpu_ns_of "$process") s0=$(cpu_ns_of "$server")
  sleep "$window_s"
  a1=$(cpu_ns_of "$process") s1=$(cpu_ns_of "$server")
  kill "$process"
  wait
  turns=$((window_s * 1000 / interval_ms))
  agent_us=$(((a1 - a0) / 1000 / turns)) server_us=$(((s1 - s0) / 1000 / turns))
  printf '%-36s per turn %5d us (process) + %5d us (wineserver) = %5d us\n' "$label" \
    "$agent_us" "$server_us" $((agent_us + server_us))
  last_total=$((agent_us + server_us))
}

# Windows paths for both programs: a Unix path given to a Windows program makes Wine find its
# drive by a look at every folder above it, on every file call.
dos_home=$(winepath -w "$home" 2>/dev/null)
echo "Wine, interval $interval_ms ms, $window_s s window, CPU from the scheduler's account"
measure "floor (the design's turn alone)" "idle_cost.exe --floor-turns" \
  wine "$floor_program" --floor-turns "$interval_ms" "$dos_home\\probe" "$dos_home\\missing" || exit 1
floor_total=$last_total
measure "kiv.exe poll, every take made" "kiv.exe poll wine-idle" \
  env VYR_HOME="$dos_home" KIV_TEST_SPOOL_RECHECK_MS=0 wine "$program" poll wine-idle msg --force --interval-ms "$interval_ms" || exit 1
measure "kiv.exe poll, gate on" "kiv.exe poll wine-idle" \
  env VYR_HOME="$dos_home" wine "$program" poll wine-idle msg --force --interval-ms "$interval_ms" || exit 1
awk -v a="$last_total" -v f="$floor_total" 'BEGIN {printf "gate on: %.1fx the floor\n", (f > 0 ? a / f : 0)}'
