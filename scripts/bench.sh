#!/usr/bin/env bash
# Builds and runs the benchmarks: the native library (Google Benchmark, EGL),
# the SDL2 peer (Xvfb), Quorl.dll as a 32-bit and as a 64-bit Windows program
# under Wine (its own small runner), callgrind's instruction counts and a look
# at the hot loops' machine code. Writes docs/performance.md and
# docs/performance.png.
#   --smoke   small sizes, one short repetition; writes to build/bench-smoke/
#             instead of docs/ (for CI: checks that everything still runs).
# On a machine that does not execute 32-bit x86 code (or with QUORL_NO_32BIT=1)
# the 32-bit program is still built, so its compile is checked, but not run;
# the report says so and why.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/deps.sh
. scripts/xvfb.sh
. scripts/wine.sh

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
quorl_install_deps

if [ "$smoke" = 1 ]; then
    out="$root/build/bench-smoke"
    run_args=(--reps=1 --min-time=0.01 --image=1024 --draw-blocks=4)
    cg_images=("512 512" "788 700")
    cg_textures=("512 2" "64 10" "1 10")
    cg_draw="2 2"
else
    out="$root/docs"
    run_args=(--reps=5 --min-time=0.3 --image=8192 --draw-blocks=32)
    cg_images=("2048 2048" "2836 1212")
    # Side and rounds of the one-block uploads; blocks per side and frames
    # of the draw (a smaller image than the timed one: per block it is the
    # same work, and callgrind is slow).
    cg_textures=("512 20" "64 300" "1 1000")
    cg_draw="8 20"
fi
mkdir -p "$out"
# QUORL_JOBS: build jobs, on a machine shared with others.
jobs="${QUORL_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorl-bench.XXXXXX")"
cleanup() {
    quorl_xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT
res="$work/results.tsv"
: >"$res"
step() { echo "== $*" >&2; }

step "build: native (preset bench)"
# Only the library and the benchmarks: the test suites are not needed here.
cmake --preset bench -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_VIEWER=OFF >/dev/null
cmake --build --preset bench -j "$jobs" --target quorl_bench quorl_bench_sdl quorl_count >/dev/null
# Where 32-bit code cannot run, a missing 32-bit toolchain is no reason to stop:
# there is nothing it could be used for but the compile check.
run32=1 build32=1
if ! quorl_exec32; then
    run32=0
    command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || build32=0
fi
if [ "$build32" = 1 ]; then
    step "build: 32-bit Windows (preset windows-i686-bench)"
    cmake --preset windows-i686-bench -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_VIEWER=OFF >/dev/null
    cmake --build --preset windows-i686-bench -j "$jobs" --target quorl_bench >/dev/null
else
    step "build: 32-bit Windows skipped (no i686-w64-mingw32 toolchain)"
fi
step "build: 64-bit Windows (preset windows-x86_64-bench)"
cmake --preset windows-x86_64-bench -DQUORL_BUILD_TESTS=OFF -DQUORL_BUILD_VIEWER=OFF >/dev/null
cmake --build --preset windows-x86_64-bench -j "$jobs" --target quorl_bench >/dev/null
nbin="$root/build/bench/bin"
wbin="$root/build/windows-i686-bench/bin"
w64bin="$root/build/windows-x86_64-bench/bin"

# Lines of every program, tagged with where they ran.
collect() { awk -v side="$1" -F'\t' '$1 == "RESULT" || $1 == "INFO" { print side "\t" $0 }' >>"$res"; }
if [ "$run32" = 0 ]; then
    # bench/report.sh marks every figure of this side as not measured, and says why.
    printf 'wine\tSKIP\t%s\n' "$(quorl_exec32_reason)" >>"$res"
fi

step "run: native"
"$nbin/quorl_bench" "${run_args[@]}" | collect native

export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
quorl_xvfb_start
step "run: SDL2 peer on $DISPLAY"
"$nbin/quorl_bench_sdl" "${run_args[@]}" | collect peer
step "run: making the Wine prefix"
if ! quorl_wine_prefix; then
    echo "bench.sh: could not make the Wine prefix $WINEPREFIX" >&2
    exit 1
fi
# Windows programs end lines with CR LF.
if [ "$run32" = 1 ]; then
    step "run: 32-bit Quorl.dll under Wine"
    (cd "$wbin" && quorl_wine quorl_bench.exe "${run_args[@]}" 2>&1 | tr -d '\r') | collect wine
else
    echo "bench.sh: 32-bit Quorl.dll not measured: $(quorl_exec32_reason)" >&2
fi
step "run: 64-bit Quorl.dll under wine64"
(cd "$w64bin" && quorl_wine quorl_bench.exe "${run_args[@]}" 2>&1 | tr -d '\r') | collect wine64
quorl_xvfb_stop

# Instruction counts. For the image uploads only events inside the toggled
# function count: the staging path (StageBlock and what it calls), and the
# whole upload, whose instructions are then split by the object they ran in.
selfcost() {
    awk '
        # An object is named where it first appears, as caller (ob=) or
        # as callee (cob=); later lines give only its number.
        /^c?ob=/ { s = $0; sub(/^c?ob=/, "", s); id = s; sub(/ .*/, "", id); n = s
                   sub(/^[^ ]* ?/, "", n); if (n != "") name[id] = n
                   if ($0 ~ /^ob=/) cur = id; next }
        /^calls=/ { skip = 1; next }
        /^[0-9+*-]/ { if (skip) { skip = 0; next } self[cur] += $2 }
        END { for (o in self) { k = name[o]; sub(/.*\//, "", k); printf "%s\t%d\n", k, self[o] } }' "$1"
}
cgrun() { # out-file toggle width height
    LP_NUM_THREADS=1 valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file="$1" \
        --toggle-collect="$2" "$nbin/quorl_count" upload "$3" "$4" 2>/dev/null
}
# The one-block uploads and the draws count everything; each variant's
# steady-state calls are read off the inclusive cost of its own Counted*
# function in bench/count.cpp.
cgall() { # out-file mode n m
    LP_NUM_THREADS=1 valgrind --tool=callgrind --smc-check=all-non-file --callgrind-out-file="$1" \
        "$nbin/quorl_count" "$2" "$3" "$4" >/dev/null 2>&1
}
inclusive() { # out-file function...
    local file="$1"
    shift
    callgrind_annotate --inclusive=yes --threshold=100 "$file" >"$file.txt"
    for f in "$@"; do
        awk -v f="$f(" 'index($0, f) { gsub(/,/, "", $1); print $1; found = 1; exit }
                        END { if (!found) print "" }' "$file.txt"
    done | paste -s -
}
for img in "${cg_images[@]}"; do
    set -- $img
    step "callgrind: ${1}x${2}"
    texels="$(cgrun "$work/cg.stage" 'ArdoQuorl::StageBlock(*' "$1" "$2" | awk '$1 == "TEXELS" { print $2 "\t" $3 }')"
    stage="$(awk '/^summary:/ { print $2 }' "$work/cg.stage")"
    cgrun "$work/cg.upload" 'QuorlSetBlockPtr' "$1" "$2" >/dev/null
    total="$(awk '/^summary:/ { print $2 }' "$work/cg.upload")"
    lib="$(selfcost "$work/cg.upload" | awk -F'\t' '$1 ~ /^libQuorl/ { s += $2 } END { print s + 0 }')"
    printf 'callgrind\tCG\t%sx%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$texels" "$stage" "$lib" "$total" >>"$res"
done
for t in "${cg_textures[@]}"; do
    set -- $t
    step "callgrind: one ${1}x${1} block, $2 uploads of each kind"
    cgall "$work/cg.texture" texture "$1" "$2"
    counts="$(inclusive "$work/cg.texture" CountedQuorlUpload CountedHandUpload CountedBareUpload)"
    printf 'callgrind\tCGT\t%sx%s\t%s\t%s\n' "$1" "$1" "$2" "$counts" >>"$res"
done
set -- $cg_draw
step "callgrind: $2 draws of $1 x $1 blocks of each kind"
cgall "$work/cg.draw" draw "$1" "$2"
counts="$(inclusive "$work/cg.draw" CountedQuorlDraw CountedHandDraw)"
printf 'callgrind\tCGD\t%s\t%s\t%s\n' "$1" "$2" "$counts" >>"$res"

# The kernels' machine code in the Release builds: how many instructions
# work on vector registers, and the byte shuffle each one uses.
vecinfo() { # objdump library side
    "$1" -d -C --no-show-raw-insn "$2" | awk -v side="$3" '
        /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn)
                              keep = (fn ~ /Kernel::CopySwap|StageBlockWith/); if (keep) n[fn] = 0; next }
        keep && /%[xy]mm/ { n[fn]++; if ($0 ~ /ymm/) y[fn] = 1
                            if ($0 ~ /pshufb/) sh[fn] = "pshufb"; else if ($0 ~ /pshuf[lh]w/ && sh[fn] == "") sh[fn] = "pshuflw/pshufhw" }
        END { for (f in n) { k = f; gsub(/\(anonymous namespace\)::/, "", k); sub(/\(.*/, "", k)
                             sub(/^ArdoQuorl::/, "", k)
                             printf "%s\tVEC\t%s\t%d\t%s\t%s\n", side, k, n[f], y[f] ? "ymm" : "xmm", sh[f] } }'
}
vecinfo objdump "$nbin/libQuorl.so" native >>"$res"
# Read off the DLL even where it could not be run: it is what was compiled.
if [ "$build32" = 1 ]; then
    vecinfo i686-w64-mingw32-objdump "$wbin/Quorl.dll" wine >>"$res"
fi
vecinfo x86_64-w64-mingw32-objdump "$w64bin/Quorl.dll" wine64 >>"$res"

# The raw lines stay beside the build, for bench/report.sh to be run again.
tag=""
if [ "$smoke" = 1 ]; then tag="-smoke"; fi
cp "$res" "$root/build/bench/performance-results$tag.tsv"
step "report: $out/performance.md"
bench/report.sh "$res" "$out" "$smoke"

step "viewer: quorl-view --snapshot of a large JPEG against one libvips decode"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target quorl-view quorl-view-check >/dev/null
bench/viewer.sh "$out" "$smoke" "$root/build/release/bin"
