#!/usr/bin/env bash
# Builds and runs every test suite: the native library on Mesa through EGL,
# then Quorl.dll and its suites as 32- and 64-bit Windows programs under Wine;
# then the release archives, each unpacked and used as a developer would; the
# pixel suites also on Mesa's softpipe and on zink over lavapipe, natively
# and under Wine. Installs what is missing first. Exit status non-zero if any
# suite fails. Quiet steps keep their output in a log and show it whole when
# they fail; the driver runs keep theirs under build/drivers/.
#
# Each Windows program runs under the loader its own PE header asks for:
# 64-bit ones under wine64 directly, 32-bit ones under the 32-bit loader.
# Where the machine cannot execute 32-bit x86 code (QUORL_NO_32BIT=1 makes
# it act so), the 32-bit build is still made and checked as far as that goes
# without running it (PE32, the export and import tables, large-address-
# aware viewer, Quorl.lib linked with /safeseh), and the 32-bit runs left out
# are named on a line of their own and again at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# The suites write under build/ and temporary folders only: what the checkout
# shows as untracked or modified now is compared with what it shows at the
# end, and any file that appeared fails the run. Outside a git checkout
# there is nothing to compare with.
tree_files() { git status --porcelain --untracked-files=all; }
tree_before=""
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    tree_before="$(tree_files)"
    tree_checked=1
else
    tree_checked=0
fi
. scripts/deps.sh
. scripts/xvfb.sh
. scripts/wine.sh
quorl_install_deps

jobs="$(nproc)"
work="$(mktemp -d "${TMPDIR:-/tmp}/quorl-test.XXXXXX")"
cleanup() {
    quorl_xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo; echo "== $*"; }

# The 32-bit Windows runs this machine cannot make, for the final summary.
not_run_32=()
skip32() { # WHAT
    echo "NOT RUN (32-bit): $1: $(quorl_exec32_reason)"
    not_run_32+=("$1")
}
# Which Wine loader a build's programs get (for the log).
loader_of() { # PRESET
    case "$(quorl_pe_bits "$root/build/$1/bin/Quorl.dll")" in
    64) echo "wine64 ($QUORL_WINE64)" ;;
    32) echo "32-bit wine ($QUORL_WINE32)" ;;
    *) echo "no loader: build/$1/bin/Quorl.dll is not a PE image" ;;
    esac
}

# Runs a command with its output in $work/NAME.log: nothing shown when it
# succeeds, the whole log when it fails.
quiet() { # NAME COMMAND...
    local log="$work/$1.log"
    shift
    "$@" >"$log" 2>&1 && return 0
    local status=$?
    cat "$log"
    echo "FAILED (exit $status): $*" >&2
    return "$status"
}

# Every renderer named in the logs (the suites' "OpenGL: <renderer> / <version>"
# line, quorl-view's "... on <renderer>, OpenGL <version>") must be the
# driver asked for: Mesa quietly falls back to another driver when one cannot
# start, and that run would pass as coverage it is not.
renderer_is() { # WANT LOG...
    local want=$1 got
    shift
    got="$(cat "$@" | tr -d '\r' |
        sed -n -e 's|^OpenGL: \(.*\) / .*|\1|p' -e 's|.* drawn in .* on \(.*\), OpenGL .*|\1|p' |
        sort -u)"
    if [ -z "$got" ]; then
        echo "renderer: none reported (wanted $want)"
        return 1
    fi
    printf 'renderer: %s\n' "$got"
    if printf '%s\n' "$got" | grep -qv "^$want"; then
        echo "renderer: not $want"
        return 1
    fi
}

# One OpenGL implementation's run of the pixel suites: the API suite in one
# process (mismatch images under build/drivers/PLATFORM-NAME/test-failures/),
# the viewer's render and snapshot tests, and one small snapshot that names
# the renderer the viewer got. A failure is recorded, not fatal, so that every
# driver has its run; the script fails at the end.
driver_failures=()
driver_run() { # native|windows-i686|windows-x86_64 NAME WANT [VAR=VALUE...]
    local platform=$1 name=$2 want=$3
    shift 3
    local dir="$root/build/drivers/$platform-$name" preset=native ext="" failed=()
    local bin="$root/build/native/bin" run=() ctest_jobs=(-j "$jobs")
    if [ "$platform" != native ]; then
        preset=$platform ext=.exe bin="$root/build/$platform/bin"
        run=("$root/scripts/wine-run.sh") ctest_jobs=()
    fi
    if [ "$platform" != native ]; then
        echo "-- $platform on $name, under $(loader_of "$platform")"
    else
        echo "-- $platform on $name"
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && env "$@" "${run[@]}" "$bin/quorl_api_tests$ext") >"$dir/api.log" 2>&1 ||
        failed+=("API suite")
    renderer_is "$want" "$dir/api.log" || failed+=("API suite's renderer")
    env "$@" ctest --preset "$preset" -R '^quorl_view_' "${ctest_jobs[@]}" >"$dir/viewer.log" 2>&1 ||
        failed+=("viewer tests")
    (cd "$dir" && env "$@" "${run[@]}" "$bin/quorl-view$ext" --snapshot renderer.png --size 64x64 \
        --default-size 64x64) >"$dir/renderer.log" 2>&1 || failed+=("viewer snapshot")
    renderer_is "$want" "$dir/renderer.log" || failed+=("viewer's renderer")

    if [ ${#failed[@]} -eq 0 ]; then
        tr -d '\r' <"$dir/api.log" | grep -E '^\[  (PASSED|SKIPPED) ' || true
        grep -E 'tests passed' "$dir/viewer.log" || true
        return 0
    fi
    local log
    for log in api viewer renderer; do
        echo "---- $platform $name: $log.log"
        tr -d '\r' <"$dir/$log.log"
    done
    local joined
    joined="$(printf '%s, ' "${failed[@]}")"
    echo "FAILED: $platform on $name: ${joined%, } (logs in $dir)"
    driver_failures+=("$platform on $name: ${joined%, }")
}

# zink's Vulkan loader wants a private runtime directory.
zink_runtime="$work/xdg-runtime"
mkdir -m 700 "$zink_runtime"
zink_env=(GALLIUM_DRIVER=zink LIBGL_ALWAYS_SOFTWARE=1 LIBGL_KOPPER_DISABLE=true
    XDG_RUNTIME_DIR="$zink_runtime")

step "native: build"
quiet native-configure cmake --preset native
cmake --build --preset native -j "$jobs"
step "native: tests (llvmpipe)"
ctest --preset native -j "$jobs"
renderer_is llvmpipe build/native/Testing/Temporary/LastTest.log

step "native: quorl-view on 30000 x 20000 JPEG, PNG and TIFF (memory bound, right picture)"
quiet large-image scripts/large-image.sh
grep -E '^(image|big)' "$work/large-image.log"

step "native: quorl-view soak, 60 s of jumps, pans and zooms (peak and growth of resident memory)"
quiet viewer-soak scripts/viewer-soak.sh --budget 128 --bin build/native/bin 60
grep '^soak:' "$work/viewer-soak.log"

step "native: pixel suites on softpipe and on zink over lavapipe"
driver_run native softpipe softpipe GALLIUM_DRIVER=softpipe
driver_run native zink zink "${zink_env[@]}"

step "native release (no debug assertions): build and tests"
quiet release-configure cmake --preset release
quiet release-build cmake --build --preset release -j "$jobs"
quiet release-tests ctest --preset release -j "$jobs"
grep -E '% tests passed' "$work/release-tests.log"

# The preset builds quorl-view too and runs its tests but the slow
# quorl_viewer_quality (45 s under ASan, and its frames take the paths the
# fast checks already take). The large-image run is left out as well: it is
# there for memory bounds and time, which a sanitizer build distorts; a file
# of several bands here takes the same streaming path (libvips, the decode
# thread, the pyramid) in under a second.
step "asan: ASan + UBSan build and tests, quorl-view included (leak detection on)"
quiet asan-configure cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
# The preset's sanitizer settings (CMakePresets.json), for the runs outside ctest.
asan_env=(ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:strict_string_checks=1:detect_stack_use_after_return=1
    LSAN_OPTIONS=suppressions="$root/tests/sanitizers/lsan.supp":print_suppressions=0
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
env "${asan_env[@]}" build/asan/bin/quorl-view-check --make-image "$work/asan-bands.jpg" 2500 1700
env "${asan_env[@]}" build/asan/bin/quorl-view --snapshot "$work/asan-bands.png" --size 250x170 \
    "$work/asan-bands.jpg" | grep -E '^(image|upload) '

step "valgrind: memcheck over the native suites"
if ! QUORL_VALGRIND_NO_BUILD=1 scripts/valgrind.sh | tee "$work/valgrind.log"; then
    # valgrind.sh shows the ends of the logs; the failing suites' logs whole.
    for rc in build/valgrind/*.rc; do
        name="$(basename "$rc" .rc)"
        if [ "$(cat "$rc")" != 0 ]; then
            echo "---- $name: output"
            cat "build/valgrind/$name.out"
            echo "---- $name: valgrind"
            cat "build/valgrind/$name.valgrind.log"
        fi
    done
    exit 1
fi

# A run that valgrind cannot decode on this CPU (in a system library) is named there.
not_run_cpu="$(sed -n 's/^valgrind: not run on this CPU: //p' "$work/valgrind.log")"

step "fuzz: model fuzzer, 20 s (long runs: scripts/fuzz.sh MINUTES)"
quiet fuzz scripts/fuzz.sh 20s "$work/fuzz-corpus"
grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units)" "$work/fuzz.log" || true

# quorl-view's parsers of what it reads and cannot trust: a Deep
# Zoom description, the index of a tile store reused from a cache
# folder, and an IIIF service's info.json; 10 s each (the fuzz preset is
# configured by the run above).
for fuzz in "dzi -dict=tests/fuzz/dzi.dict tests/fuzz/dzi_seeds" \
    "store_index -max_len=4096 tests/fuzz/store_index_seeds" \
    "iiif -dict=tests/fuzz/iiif.dict tests/fuzz/iiif_seeds"; do
    set -- $fuzz
    name=$1
    shift
    step "fuzz: quorl-view's $name parser, 10 s"
    quiet "$name-fuzz-build" cmake --build --preset fuzz -j "$jobs" --target "quorl_${name}_fuzz"
    mkdir -p "$work/$name-corpus" build/fuzz-artifacts
    quiet "$name-fuzz" "build/fuzz/bin/quorl_${name}_fuzz" -max_total_time=10 -print_final_stats=1 \
        -artifact_prefix=build/fuzz-artifacts/ "$1" "$work/$name-corpus" "$2"
    grep -E "^stat::number_of_executed_units" "$work/$name-fuzz.log" || true
done

step "native: consumer project against the installed package"
quiet native-install cmake --install build/native --prefix "$work/native-prefix"
quiet consumer-native-configure cmake -S tests/consumer -B "$work/consumer-native" \
    -DCMAKE_PREFIX_PATH="$work/native-prefix"
quiet consumer-native-build cmake --build "$work/consumer-native" -j "$jobs"
LD_LIBRARY_PATH="$work/native-prefix/lib" "$work/consumer-native/quorl_consumer"

# One Windows build: made, its files checked without running them, its
# suites and pixel suites run under the loader its header asks for, and a
# consumer project built and run against its installed package. Where the
# machine cannot execute 32-bit code the 32-bit runs are named by skip32.
windows_steps() { # windows-i686|windows-x86_64
    local preset=$1 arch=${1#windows-} bits pe format
    case "$arch" in
    i686) bits=32 pe=PE32 format=pei-i386 ;;
    x86_64) bits=64 pe=PE32+ format=pei-x86-64 ;;
    esac
    local bin="build/$preset/bin" objdump="$arch-w64-mingw32-objdump" runs=1
    [ "$bits" = 64 ] || quorl_exec32 || runs=0

    step "$preset: build"
    quiet "$preset-configure" cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"

    # What holds of the product without running it; checked on every
    # machine, so that one without 32-bit execution still checks this much.
    step "$preset: the build's files ($pe, exports and imports$([ "$bits" = 64 ] || echo ", large-address-aware viewer"))"
    local f
    for f in "$bin"/*.dll "$bin"/*.exe; do
        if [ "$(quorl_pe_bits "$f")" != "$bits" ] ||
            ! "$objdump" -f "$f" | grep -q "file format $format\$"; then
            echo "FAILED: $f is not a $pe image for $arch"
            exit 1
        fi
    done
    echo "$pe ($arch): $(ls "$bin"/*.dll "$bin"/*.exe | wc -l) files"
    ctest --preset "$preset" -R '^quorl_export_table$'
    # The 32-bit viewer only: its build asks for the flag (2 GB would not
    # hold a large image's bands), while the 64-bit linker sets it always.
    if [ "$bits" = 32 ]; then
        if ! "$objdump" -p "$bin/quorl-view.exe" |
            sed -n '/^Characteristics/,/^$/p' | grep -q 'large address aware'; then
            echo "FAILED: quorl-view.exe is not large-address-aware"
            exit 1
        fi
        echo "quorl-view.exe: large address aware"
    fi

    if [ "$runs" = 1 ]; then
        step "$preset: tests under $(loader_of "$preset") (llvmpipe through GLX)"
        ctest --preset "$preset"
        renderer_is llvmpipe "build/$preset/Testing/Temporary/LastTest.log"

        step "$preset: pixel suites under Wine on softpipe and on zink over lavapipe"
        driver_run "$preset" softpipe softpipe GALLIUM_DRIVER=softpipe
        driver_run "$preset" zink zink "${zink_env[@]}"
    else
        step "$preset: suites not run"
        skip32 "$preset suites ($(ctest --preset "$preset" -N -E '^quorl_export_table$' |
            sed -n 's/^ *Test *#[0-9]*: //p' | paste -sd' '))"
        skip32 "$preset pixel suites on softpipe and on zink"
    fi

    step "$preset: consumer project against the installed package"
    local prefix="$work/$preset-prefix" consumer="$work/consumer-$preset"
    quiet "$preset-install" cmake --install "build/$preset" --prefix "$prefix"
    quiet "consumer-$preset-configure" cmake -S tests/consumer -B "$consumer" \
        -DQuorl_DIR="$prefix/lib/cmake/Quorl" \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-$arch.cmake"
    quiet "consumer-$preset-build" cmake --build "$consumer" -j "$jobs"
    cp "$prefix/bin/Quorl.dll" "$consumer/"
    if [ "$runs" = 1 ]; then
        scripts/wine-run.sh "$consumer/quorl_consumer.exe"
    else
        skip32 "$preset consumer (built against the installed package)"
    fi
}

export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all
quorl_xvfb_start
windows_steps windows-i686
windows_steps windows-x86_64
step "bindings: Python, C# and Pascal tested in their languages, natively and (Pascal) under Wine; their drift check"; quiet bindings scripts/bindings-test.sh --no-build; grep -E '^(== bindings: (all|NOT)|caught)' "$work/bindings.log"; quorl_exec32 || skip32 "Pascal bindings' win32 programs (built and checked as PE32)"

step "release archives: scripts/package.sh into dist/"
quiet package scripts/package.sh
grep '^dist/' "$work/package.log"

step "release archives: each unpacked and used as a developer would"
for kind in linux deb win32 win64; do
    quiet "archive-$kind" scripts/check-archive.sh "$kind" "$work/archives"
    tail -1 "$work/archive-$kind.log"
done
if ! quorl_exec32; then
    skip32 "win32 archive's programs (consumers, Microsoft-style hosts, viewer; built and linked)"
fi

step "benchmarks: smoke run (small sizes; the full report is scripts/bench.sh)"
quiet bench scripts/bench.sh --smoke
tail -5 "$work/bench.log"
if ! quorl_exec32; then
    skip32 "32-bit Quorl.dll benchmark (built; its rows say \"not measured\")"
fi

step "the checkout: no file left in it by the suites"
tree_left=""
if [ "$tree_checked" = 1 ]; then
    tree_left="$(comm -13 <(printf '%s\n' "$tree_before" | sort) <(tree_files | sort) | sed '/^$/d')"
    if [ -n "$tree_left" ]; then
        echo "FAILED: files written into the checkout (untracked or modified since the start):"
        printf '%s\n' "$tree_left" | sed 's/^/   /'
    else
        echo "nothing new in the checkout (ignored folders such as build/ aside)"
    fi
else
    echo "not a git checkout: not checked"
fi

echo
if [ ${#not_run_32[@]} -ne 0 ]; then
    echo "== NOT RUN here, because $(quorl_exec32_reason):"
    printf '   %s\n' "${not_run_32[@]}"
fi
if [ -n "$not_run_cpu" ]; then
    echo "== NOT RUN under valgrind on this CPU (an instruction valgrind cannot decode, in a system library): $not_run_cpu"
fi
if [ ${#driver_failures[@]} -ne 0 ]; then
    echo "== driver runs failed:"
    printf '   %s\n' "${driver_failures[@]}"
    exit 1
fi
if [ -n "$tree_left" ]; then
    echo "== files left in the checkout by the suites (named above): $(printf '%s\n' "$tree_left" | wc -l)"
    exit 1
fi
if [ ${#not_run_32[@]} -ne 0 ] || [ -n "$not_run_cpu" ]; then
    echo "== all suites that can run here passed"
else
    echo "== all suites passed"
fi
