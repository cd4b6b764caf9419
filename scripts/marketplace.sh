#!/usr/bin/env bash
# Assembles the coding host's marketplace "tolvek" with the plugin "vyr" from plugin/ and built
# programs: kiv (Linux) and kiv.exe (Windows) at the plugin's root, where the plugin lookup of
# each build looks for its own program.
#   scripts/marketplace.sh OUT VERSION LINUX_KIV [WINDOWS_KIV]
# OUT/tolvek is replaced. Without WINDOWS_KIV the plugin serves Linux only (the tests' builds).
set -euo pipefail
if (($# < 3)); then
  echo "usage: scripts/marketplace.sh OUT VERSION LINUX_KIV [WINDOWS_KIV]" >&2
  exit 2
fi
out=$1 version=$2 linux_kiv=$3 windows_kiv=${4:-}
source_dir=$(cd "$(dirname "$0")/../plugin" && pwd)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "marketplace: version $version is not N.N.N" >&2; exit 2; }
for program in "$linux_kiv" ${windows_kiv:+"$windows_kiv"}; do
  [[ -f $program ]] || { echo "marketplace: $program does not exist (build it first)" >&2; exit 1; }
done

market=$out/tolvek
rm -rf "$market"
mkdir -p "$out"
cp -R "$source_dir" "$market"
for manifest in "$market/.claude-plugin/marketplace.json" "$market/vyr/.claude-plugin/plugin.json"; do
  sed -i "s/@VERSION@/$version/g" "$manifest"
done
install -m 0755 "$linux_kiv" "$market/vyr/kiv"
[[ -z $windows_kiv ]] || install -m 0755 "$windows_kiv" "$market/vyr/kiv.exe"
