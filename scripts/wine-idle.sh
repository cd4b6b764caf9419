#!/usr/bin/env bash
# What an idle Windows `kiv.exe poll` costs under Wine: CPU of the agent's process and of the
# wineserver per turn, at a 50 ms interval over 10 s, with the spool gate on and with every take
# made (KIV_TEST_SPOOL_RECHECK_MS=0). Needs the Windows build (build/windows/bin/kiv.exe); nothing
# else may run on the build's Wine prefix meanwhile, since the server's time is all counted.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

program=build/windows/bin/kiv.exe
[[ -x $program ]] || { echo "no $program: build the windows preset first"; exit 1; }
interval_ms=50
window_s=10
home=$(mktemp -d)
trap 'stop_wine_server; rm -rf "$home"' EXIT
start_wine_server || exit 1

# utime + stime of a process, in clock ticks.
ticks_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {
  local label=$1 agent server a0 s0 a1 s1 turns tick_us
  shift
  rm -rf "${home:?}"/*
  env VYR_HOME="$home" "$@" wine "$program" poll wine-idle msg --force --interval-ms "$interval_ms" >/dev/null 2>&1 &
  sleep 6  # start-up is over well before the window
  agent=$(pgrep -f "kiv.exe poll wine-idle" | head -n 1)
  server=$(pgrep wineserver | head -n 1)
  if [[ -z $agent || -z $server ]]; then
    echo "$label: the agent or the server is not running"
    return 1
  fi
  a0=$(ticks_of "$agent") s0=$(ticks_of "$server")
  sleep "$window_s"
  a1=$(ticks_of "$agent") s1=$(ticks_of "$server")
  kill "$agent"
  wait
  turns=$((window_s * 1000 / interval_ms))
  tick_us=$((1000000 / $(getconf CLK_TCK)))
  printf '%-36s per turn %5d us (agent) + %5d us (wineserver) = %5d us\n' "$label" \
    $(((a1 - a0) * tick_us / turns)) $(((s1 - s0) * tick_us / turns)) $(((a1 - a0 + s1 - s0) * tick_us / turns))
}

echo "kiv.exe poll under Wine, interval $interval_ms ms, $window_s s window (clock ticks of $((1000 / $(getconf CLK_TCK))) ms)"
measure "every take made (gate off)" KIV_TEST_SPOOL_RECHECK_MS=0 || exit 1
measure "gate on" || exit 1
