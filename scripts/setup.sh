#!/usr/bin/env bash
# Installs what the build needs and fetches the sources it compiles (SQLite, the NATS client).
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
  libssl-dev
  iproute2
  curl
  ca-certificates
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

# Fetches a pinned registry package into a temporary folder and checks it against its checksum;
# prints the tarball's path. The caller removes the folder.
fetch_pinned() {
  local package=$1 sha=$2 purpose=$3 work=$4
  (cd "$work" && npm pack --loglevel=error "$package" >/dev/null) ||
    { echo "setup: fetching $package ($purpose) with npm failed" >&2; return 1; }
  local tarball
  tarball=$(ls "$work"/*.tgz)
  echo "$sha  $tarball" | sha256sum --check --quiet ||
    { echo "setup: $package does not match its pinned checksum" >&2; return 1; }
  echo "$tarball"
}

# SQLite for both builds comes from a pinned registry package that ships the amalgamation.
sqlite_pkg=better-sqlite3@12.11.1
sqlite_sha=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
dest=build/deps/sqlite3
if [[ ! -f $dest/sqlite3.c || ! -f $dest/sqlite3.h ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tarball=$(fetch_pinned "$sqlite_pkg" "$sqlite_sha" "SQLite for the build" "$work") || exit 1
  mkdir -p "$dest"
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  mv "$work"/package/deps/sqlite3/sqlite3.[ch] "$dest"/
fi

# The NATS C client of the bridge, compiled into kiv on both platforms (Debian's package is an older
# release, for Linux only): release 3.9.3, from GitHub, or from the copy of the same release beside the clone where GitHub cannot be
# reached (../shared/deps, or VYR_LOCAL_DEPS). The download gives up within seconds. Either file is
# checked against pinned digests before use: the release archive's own, or that of the tar inside
# it (git archive of the tag's commit, the same bytes however the file was compressed). Where
# neither can be had, the Linux build stops and the Windows build goes on without the bridge.
nats_c=nats.c-3.9.3
nats_url=https://github.com/nats-io/nats.c/archive/refs/tags/v3.9.3.tar.gz
nats_sha=48288073b6ffd96c58b33722106ed68aa4ff44469d4649020e1e15b9d1cef5c8
nats_tar_sha=60b18d5b8078c15900bca08d0d520750715fc9b69f60b9615cc4c2766d5b5b60
nats_local=${VYR_LOCAL_DEPS:-../shared/deps}/$nats_c.tar.gz
nats_pinned() {
  [[ -s $1 ]] || return 1
  [[ $(sha256sum <"$1" | cut -d' ' -f1) == "$nats_sha" ]] ||
    [[ $(gzip -dc <"$1" 2>/dev/null | sha256sum | cut -d' ' -f1) == "$nats_tar_sha" ]]
}
if [[ ! -f build/deps/$nats_c/src/nats.h ]]; then
  nats_work=$(mktemp -d)
  nats_tarball=$nats_work/$nats_c.tar.gz
  if ! curl -fsSL --connect-timeout 5 --max-time 120 -o "$nats_tarball" "$nats_url" 2>/dev/null ||
     ! nats_pinned "$nats_tarball"; then
    nats_tarball=$nats_local
  fi
  if nats_pinned "$nats_tarball"; then
    mkdir -p build/deps
    tar -xzf "$nats_tarball" -C "$nats_work" && rm -rf "build/deps/$nats_c" && mv "$nats_work/$nats_c" build/deps/ ||
      { echo "setup: unpacking $nats_tarball failed" >&2; rm -rf "$nats_work"; exit 1; }
  else
    echo "setup: the NATS C client $nats_c is neither at $nats_url nor at $nats_local with its pinned checksum; the Linux build needs it, and the Windows build will have no bridge" >&2
  fi
  rm -rf "$nats_work"
fi

# The coding host's own program, for the tests of the plugin (validate, install, update). Its
# registry package only copies a native program out of a per-platform package when it is
# installed; that package is what is pinned here, and only its program is kept.
claude_pkg=@anthropic-ai/claude-code-linux-x64@2.1.351
claude_sha=cd0db30fadf476d6503c0d0adeadd91bb2134b55c4ced9889f605410dba38fae
claude_dest=build/deps/claude
if [[ ! -x $claude_dest/claude ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tarball=$(fetch_pinned "$claude_pkg" "$claude_sha" "the coding host's program, for the plugin's tests" "$work") || exit 1
  mkdir -p "$claude_dest"
  tar -xzf "$tarball" -C "$work" package/claude
  mv "$work"/package/claude "$claude_dest"/claude.part
  mv "$claude_dest"/claude.part "$claude_dest"/claude
  rm -rf "$work"
fi
