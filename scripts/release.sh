#!/usr/bin/env bash
# Builds every release artifact from a clean tree:
#   build/linux-release/vyr-<version>-linux-x86_64.tar.gz   (also installable: cmake --install build/linux-release)
#   build/windows-release/vyr-<version>-windows-x86_64.zip  (stripped kiv.exe and mid_iteration_alarm.exe)
#   build/marketplace/tolvek/                               the coding host's marketplace: plugin vyr, both programs
#   build/marketplace/tolvek-<version>.zip                  the same folder in one file
# and checks them: each archive holds its programs, and the host's own validator passes the
# marketplace and the plugin with no error and no warning. VYR_SKIP_SETUP=1 skips the setup.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -n ${VYR_SKIP_SETUP:-} ]] || ./scripts/setup.sh
source scripts/common.sh
version=$(sed -n 's/^project(vyr VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

cmake --workflow --preset linux-release >/dev/null
cmake --workflow --preset windows-release >/dev/null
tarball=build/linux-release/vyr-$version-linux-x86_64.tar.gz
zipfile=build/windows-release/vyr-$version-windows-x86_64.zip

# A release build strips what it installs; the plugin carries the same stripped programs.
staged=build/marketplace/programs
rm -rf "$staged"
mkdir -p "$staged"
tar -xzf "$tarball" -C "$staged" "vyr-$version-linux-x86_64/bin/kiv"
unzip -q -o "$zipfile" "vyr-$version-windows-x86_64/bin/kiv.exe" -d "$staged"
./scripts/marketplace.sh build/marketplace "$version" "$staged/vyr-$version-linux-x86_64/bin/kiv" \
  "$staged/vyr-$version-windows-x86_64/bin/kiv.exe"
rm -rf "$staged"
market_zip=build/marketplace/tolvek-$version.zip
rm -f "$market_zip"
(cd build/marketplace && cmake -E tar cf "tolvek-$version.zip" --format=zip tolvek)

fail() { echo "release: $*" >&2; exit 1; }
# Listings are read whole first: with pipefail, grep -q leaving a pipe early fails the lister.
tar_entries=$(tar -tzf "$tarball")
zip_entries=$(unzip -Z1 "$zipfile")
market_entries=$(unzip -Z1 "$market_zip")
grep -qx "vyr-$version-linux-x86_64/share/man/man1/kiv.1" <<<"$tar_entries" || fail "$tarball lacks the manual page"
grep -qx "vyr-$version-linux-x86_64/bin/kiv" <<<"$tar_entries" || fail "$tarball lacks bin/kiv"
grep -qx "vyr-$version-windows-x86_64/bin/kiv.exe" <<<"$zip_entries" || fail "$zipfile lacks bin/kiv.exe"
for entry in tolvek/vyr/kiv tolvek/vyr/kiv.exe tolvek/vyr/bin/kiv tolvek/vyr/.claude-plugin/plugin.json; do
  grep -qx "$entry" <<<"$market_entries" || fail "$market_zip lacks $entry"
done
[[ $("build/marketplace/tolvek/vyr/kiv" --version) == *"v$version"* ]] || fail "the plugin's kiv is not version $version"

# The host's validator: the marketplace, and the plugin with the checks of the host's plugin
# directory; --strict makes a warning fail too.
claude=${VYR_CLAUDE:-build/deps/claude/claude}
[[ -x $claude ]] || fail "the coding host's program $claude is missing (scripts/setup.sh installs it)"
validate_home=$(mktemp -d)
trap 'rm -rf "$validate_home"' EXIT
for target in build/marketplace/tolvek build/marketplace/tolvek/vyr; do
  profile=()
  [[ $target == */vyr ]] && profile=(--profile directory)
  if ! report=$(HOME=$validate_home "$claude" plugin validate --strict "${profile[@]}" "$target" 2>&1); then
    echo "$report" >&2
    fail "claude plugin validate $target failed"
  fi
  if grep -qE '⚠|✘' <<<"$report"; then
    echo "$report" >&2
    fail "claude plugin validate $target reported warnings"
  fi
done
echo "release: $tarball $zipfile build/marketplace/tolvek $market_zip"
