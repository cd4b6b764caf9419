#!/usr/bin/env bash
# Builds the fuzz targets (clang 19, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each one for a while from its seeds:
#   scripts/fuzz.sh --short [target...]   about 6 s per target (the test command's Linux leg)
#   scripts/fuzz.sh --long  [target...]   10 min per target
# Clang 19 because the code needs std::expected from libstdc++ 12, which hides it from compilers
# that do not announce C++20 concepts in full (clang 14 and 16 do not). What each run learns stays
# in build/fuzz/corpus; an input that breaks a property is kept in build/fuzz/artifacts.
# Exit status is non-zero when the build fails or any target stops on an input.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case $mode in
  --short) label=short ;;
  --long) label=long ;;
  *) echo "usage: scripts/fuzz.sh --short|--long [target...]" >&2; exit 2 ;;
esac
shift
./scripts/setup.sh || exit 1

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "== fuzz: configure and build"
if ! cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang-19 \
       -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >"$log" 2>&1 ||
   ! cmake --build build/fuzz -j 2 >>"$log" 2>&1; then
  tail -n 60 "$log"
  echo "fuzz: build failed"
  exit 1
fi

filter=()
if (($#)); then
  filter=(-R "^fuzz_${label}_($(IFS='|'; echo "$*"))\$")
fi
echo "== fuzz: $label run"
# Two targets at a time: the machine has two cores.
ctest --test-dir build/fuzz -L "^${label}\$" "${filter[@]}" -j 2 --output-on-failure -V >"$log" 2>&1
status=$?
# One line per target from each run's own summary, then ctest's verdict.
grep -E 'fuzz_[a-z_]+: ' "$log" | sed -E 's/^[0-9]+: //' | grep -vE '^(Test command|[0-9]+/[0-9]+ Test)' || true
if ((status != 0)); then
  grep -E -B2 -A60 'property broken|ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error' "$log" | head -n 120
fi
grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1
exit "$status"
