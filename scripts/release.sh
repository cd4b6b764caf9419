#!/usr/bin/env bash
# Builds both release artifacts from a clean tree:
#   build/linux-release/vyr-<version>-linux-x86_64.tar.gz   (also installable: cmake --install build/linux-release)
#   build/windows-release/vyr-<version>-windows-x86_64.zip  (stripped kiv.exe and mid_iteration_alarm.exe)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --workflow --preset linux-release
cmake --workflow --preset windows-release
