#!/usr/bin/env bash
# Builds the scenario executable and runs the main job, its scenarios included, natively and as the
# Windows build under Wine. The scenarios drive the library in their own process, so nothing else
# is built here (./scripts/test.sh builds everything).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
source scripts/common.sh

# One wineserver for every Wine program of this run, started (and the prefix created) while the
# programs build.
wine_log=$(mktemp)
trap 'stop_wine_server; rm -f "$wine_log"' EXIT
mkdir -p build/windows
start_wine_server >"$wine_log" 2>&1 &
server=$!

status=0
for preset in linux windows; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$VYR_JOBS" --target mid_iteration_alarm >/dev/null
done

echo "== linux: mid_iteration_alarm --include-ignored"
./build/linux/bin/mid_iteration_alarm --include-ignored || status=1

echo "== windows (Wine): mid_iteration_alarm.exe --include-ignored"
if ! wait "$server"; then
  cat "$wine_log" >&2
  exit 1
fi
wine_environment
/usr/lib/wine/wine64 build/windows/bin/mid_iteration_alarm.exe --include-ignored || status=1
exit $status
