#!/usr/bin/env bash
# Builds the programs and runs the main job: the scenario executable with its scenarios
# included, natively and as the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

status=0
for preset in linux windows; do
  echo "== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target mid_iteration_alarm kiv >/dev/null
done

echo "== linux: mid_iteration_alarm --include-ignored"
./build/linux/bin/mid_iteration_alarm --include-ignored || status=1

echo "== windows (Wine): mid_iteration_alarm.exe --include-ignored"
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
/usr/lib/wine/wine64 build/windows/bin/mid_iteration_alarm.exe --include-ignored || status=1
wineserver -k 2>/dev/null || true
exit $status
