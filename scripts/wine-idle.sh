#!/usr/bin/env bash
# What an idle Windows `kiv.exe poll` costs under Wine: CPU of the agent's process and of the
# wineserver per turn, at a 50 ms interval over 10 s, with the spool gate on and with every take
# made (KIV_TEST_SPOOL_RECHECK_MS=0), beside its floor measured the same way: a process doing only
# the turn the design asks for (idle_cost.exe --floor-turns: one stat, six existence checks and one
# wait on a listening socket) on the agent's own files, those that exist while it idles (ready,
# .idle-ready) made beforehand, since under Wine a missing name costs a folder listing. Then, where
# the build has the bridge and nats-server is there, an idle `kiv.exe bridge`. Needs the
# Windows build (build/windows/bin/kiv.exe); nothing else may run on the build's Wine prefix
# meanwhile, since the server's time is all counted.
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

# The first of the given processes whose environment holds the given entry: other worktrees may
# run Wine programs and servers of their own meanwhile.
first_with_env() {
  local entry=$1 pid
  shift
  for pid in "$@"; do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF -- "$entry"; then
      echo "$pid"
      return
    fi
  done
}

# The agent's files as they stand while it idles, for the floor: the perch with ready and
# .idle-ready, the pulse folder without a pulse file, no dropped files, no plugin index.
idle_files() {
  mkdir -p "$home/kivery/$id" "$home/pulses" "$home/work" "$home/profile"
  : >"$home/kivery/$id/ready"
  : >"$home/kivery/$id/.idle-ready"
}

# Runs "$@" (a Wine program line, in the agent's working folder) for the window and prints its
# CPU per turn and the server's. With "--idle-files", the agent's idle files are made first.
measure() {
  local label=$1 pattern=$2 process server a0 s0 a1 s1 turns agent_us server_us
  shift 2
  rm -rf "${home:?}"/*
  mkdir -p "$home/work" "$home/profile"
  if [[ $1 == --idle-files ]]; then
    idle_files
    shift
  fi
  (cd "$home/work" && exec "$@" >/dev/null 2>&1) &
  sleep 6  # start-up is over well before the window
  process=$(first_with_env "VYR_HOME=$dos_home" $(pgrep -f "$pattern"))
  server=$(first_with_env "WINEPREFIX=$WINEPREFIX" $(pgrep wineserver))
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
id=wine-idle
program=$(realpath "$program") floor_program=$(realpath "$floor_program")
# The profile folder is the sandbox's, so that the plugin index both look at is the same path.
profile="$dos_home\\profile"
floor_files=("$dos_home\\pulses\\$id.json" "$dos_home\\work\\.claude\\$id-commune.md"
  "$dos_home\\work\\.claude\\$id-signoff.md" "$dos_home\\kivery\\$id\\ready" "$dos_home\\kivery\\$id\\.stop"
  "$profile\\.claude\\plugins\\installed_plugins.json" "$dos_home\\kivery\\$id\\.idle-ready")
echo "Wine, interval $interval_ms ms, $window_s s window, CPU from the scheduler's account"
measure "floor (the design's turn alone)" "idle_cost.exe --floor-turns" --idle-files \
  env VYR_HOME="$dos_home" wine "$floor_program" --floor-turns "$interval_ms" "${floor_files[@]}" || exit 1
floor_total=$last_total
measure "kiv.exe poll, every take made" "kiv.exe poll $id" \
  env VYR_HOME="$dos_home" USERPROFILE="$profile" KIV_TEST_SPOOL_RECHECK_MS=0 \
  wine "$program" poll "$id" msg --force --interval-ms "$interval_ms" || exit 1
measure "kiv.exe poll, gate on" "kiv.exe poll $id" \
  env VYR_HOME="$dos_home" USERPROFILE="$profile" wine "$program" poll "$id" msg --force --interval-ms "$interval_ms" || exit 1
awk -v a="$last_total" -v f="$floor_total" 'BEGIN {
  r = (f > 0 ? a / f : 0)
  printf "gate on: %.2fx the floor\n", r
  printf "TARGET | Wine idle turn at 50 ms (process + wineserver) | %.2f us | floor %.2f us | %.2fx | target <= 1.25x: %s\n", a, f, r, (r > 0 && r <= 1.25 ? "met" : "missed")
}'
poll_total=$last_total

# The idle Windows bridge against a real nats-server on loopback, per 50 ms of the same window,
# beside the idle poll loop above (when this Windows build has the bridge).
if command -v nats-server >/dev/null &&
  ! env -u VYR_FLEET VYR_HOME="$dos_home" wine "$program" bridge 2>&1 </dev/null | grep -q "no fleet support"; then
  store=$(mktemp -d)
  port=$((20000 + RANDOM % 20000))
  # Started from a subshell, so that the wait of measure() does not wait for it.
  server_pid=$(nats-server -js -a 127.0.0.1 -p "$port" -sd "$store" >/dev/null 2>&1 </dev/null & echo $!)
  sleep 1
  measure "kiv.exe bridge, idle" "kiv.exe bridge" \
    env VYR_HOME="$dos_home" USERPROFILE="$profile" VYR_NODE=idle VYR_FLEET="nats://127.0.0.1:$port" \
    wine "$program" bridge
  kill "$server_pid"
  rm -rf "$store"
  awk -v b="$last_total" -v p="$poll_total" 'BEGIN {
    r = (p > 0 ? b / p : 0)
    printf "TARGET | Wine idle bridge (process + wineserver, per 50 ms) | %.2f us | idle poll loop %.2f us | %.2fx | target <= 1x: %s\n", b, p, r, (r <= 1 ? "met" : "missed")
  }'
fi
