#!/usr/bin/env bash
# Runs the model fuzzer (preset fuzz: libFuzzer, ASan, UBSan) for a while.
#   scripts/fuzz.sh [DURATION] [CORPUS]
# DURATION is minutes (default 30), or seconds with an "s" suffix ("20s").
# CORPUS defaults to build/fuzz-corpus and grows across runs. Inputs that
# break the library or disagree with the model land in build/fuzz-artifacts
# (replay one with: build/fuzz/bin/quorl_model_fuzz <file>). QUORL_FUZZ_JOBS=N
# runs N workers in libFuzzer's fork mode. Exit status non-zero on a finding.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

duration="${1:-30}"
corpus="${2:-build/fuzz-corpus}"
case "$duration" in
*s) seconds="${duration%s}" ;;
*) seconds=$((duration * 60)) ;;
esac

if [ -z "${QUORL_FUZZ_NO_BUILD:-}" ]; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$(nproc)" --target quorl_model_fuzz >/dev/null
fi
mkdir -p "$corpus" build/fuzz-artifacts

# Huge grids are part of the inputs: refusals of memory must come back as
# null, not end the run. Leaks in Mesa are listed (with reasons) in the one
# suppression file.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

args=(-max_total_time="$seconds" -max_len=512 -timeout=120 -rss_limit_mb=6144
    -print_final_stats=1 -artifact_prefix=build/fuzz-artifacts/
    # The library's debug reports go to stderr on every refused stride;
    # libFuzzer keeps its own output and the sanitizers' reports.
    -close_fd_mask=2)
if [ -n "${QUORL_FUZZ_JOBS:-}" ]; then
    args+=(-fork="$QUORL_FUZZ_JOBS")
fi
echo "== fuzzing for ${seconds} s, corpus $corpus"
exec build/fuzz/bin/quorl_model_fuzz "${args[@]}" "$corpus"
