#!/usr/bin/env bash
# Builds and runs every test suite: the native library on Mesa through EGL,
# then Quorl.dll and its suites as 32-bit Windows programs under Wine.
# Installs what is missing first. Exit status non-zero if any suite fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/deps.sh
. scripts/xvfb.sh
quorl_install_deps

jobs="$(nproc)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorl-test.XXXXXX")"
cleanup() {
    quorl_xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo; echo "== $*"; }

step "native: build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
step "native: tests"
ctest --preset native -j "$jobs"

step "native release (no debug assertions): build and tests"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" >/dev/null
ctest --preset release -j "$jobs" | tail -3

step "asan: ASan + UBSan build and tests (leak detection on)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "valgrind: memcheck over the native suites"
QUORL_VALGRIND_NO_BUILD=1 scripts/valgrind.sh

step "fuzz: model fuzzer, 20 s (long runs: scripts/fuzz.sh MINUTES)"
if ! scripts/fuzz.sh 20s "$work/fuzz-corpus" >"$work/fuzz.log" 2>&1; then
    tail -80 "$work/fuzz.log"
    exit 1
fi
grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units)" "$work/fuzz.log" || true

step "native: consumer project against the installed package"
cmake --install build/native --prefix "$work/native-prefix" >/dev/null
cmake -S tests/consumer -B "$work/consumer-native" -DCMAKE_PREFIX_PATH="$work/native-prefix" >/dev/null
cmake --build "$work/consumer-native" -j "$jobs" >/dev/null
LD_LIBRARY_PATH="$work/native-prefix/lib" "$work/consumer-native/quorl_consumer"

step "windows-i686: build"
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j "$jobs"

step "windows-i686: tests under Wine"
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
quorl_xvfb_start
ctest --preset windows-i686

step "windows-i686: consumer project against the installed package"
cmake --install build/windows-i686 --prefix "$work/win-prefix" >/dev/null
cmake -S tests/consumer -B "$work/consumer-win" -DQuorl_DIR="$work/win-prefix/lib/cmake/Quorl" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$work/consumer-win" -j "$jobs" >/dev/null
cp "$work/win-prefix/bin/Quorl.dll" "$work/consumer-win/"
scripts/wine-run.sh "$work/consumer-win/quorl_consumer.exe"

step "benchmarks: smoke run (small sizes; the full report is scripts/bench.sh)"
scripts/bench.sh --smoke >"$work/bench.log" 2>&1 || {
    tail -60 "$work/bench.log"
    exit 1
}
tail -5 "$work/bench.log"

echo
echo "== all suites passed"
