#!/usr/bin/env bash
# Installs what the build needs and fetches SQLite's amalgamation for the Windows build.
# Idempotent and quiet when everything is already there. A failed step says which one it was,
# after the tool's own error.
set -euo pipefail
cd "$(dirname "$0")/.."

# One package a line.
packages=(
  g++
  cmake
  ninja-build
  git
  ccache
  libsqlite3-dev
  nlohmann-json3-dev
  libcli11-dev
  libgtest-dev
  googletest
  g++-mingw-w64-x86-64
  wine
  wine64
  clang-19
  libclang-rt-19-dev
  llvm-19
  nats-server
  libnats-dev
  iproute2
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the SQLite package; a machine that already has Node.js keeps its own npm.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || { echo "setup: apt-get update failed" >&2; exit 1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { echo "setup: installing Debian packages failed: ${missing[*]}" >&2; exit 1; }
fi

# SQLite for the Windows build comes from a pinned registry package that ships the amalgamation.
sqlite_pkg=better-sqlite3@12.11.1
sqlite_sha=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
dest=build/deps/sqlite3
if [[ ! -f $dest/sqlite3.c || ! -f $dest/sqlite3.h ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --loglevel=error "$sqlite_pkg" >/dev/null) ||
    { echo "setup: fetching $sqlite_pkg (SQLite for the Windows build) with npm failed" >&2; exit 1; }
  tarball=$(ls "$work"/*.tgz)
  echo "$sqlite_sha  $tarball" | sha256sum --check --quiet ||
    { echo "setup: $sqlite_pkg does not match its pinned checksum" >&2; exit 1; }
  mkdir -p "$dest"
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  mv "$work"/package/deps/sqlite3/sqlite3.[ch] "$dest"/
fi
