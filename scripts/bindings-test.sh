#!/usr/bin/env bash
# Builds and runs the language bindings' own tests against the native
# library, each a real program in its language with its own OpenGL context
# (Mesa through surfaceless EGL): the drift check against the header (and
# its self-test, on the checkout), then Python (installed with pip from a
# copy of the package into a venv of Debian's /usr/bin/python3), C# (Mono's
# mcs) and Pascal (Free Pascal in mode delphi and objfpc, the unit's static
# and dynamic forms), and the README's example of each language
# (bindings/readme-example.py); then the Pascal test and example as Windows
# programs, i386-win32 and x86_64-win64, under Wine against both Quorl.dll
# (a cross compiler and the Windows RTLs made from fpc-source once, cached in
# build/fpc-cross/), on i386 also with a deliberately stdcall copy of the
# unit, which the test's stack-pointer check must catch. Where 32-bit code
# cannot run, the i386 programs are built and checked but not run, and the
# last line says so. Installs what is missing first.
#   scripts/bindings-test.sh [--no-build] [--only native|win32|win64[,...]]
#       [--lib FILE] [--win32 DLL] [--win64 DLL] [--bindings DIR]
#       [--header FILE] [--readme FILE] [--out DIR]
# By default: builds the native and both Windows presets' libraries (not
# with --no-build) and tests the checkout's bindings/ against
# build/native/bin/libQuorl.so.1 and build/windows-*/bin/Quorl.dll, writing
# under build/ only. scripts/check-archive.sh points the options at an
# unpacked archive's libraries, bindings, header and README instead; the
# tests' own programs (bindings/*/tests) always come from the checkout.
# Wine runs use the WINEPREFIX and DISPLAY given (scripts/test.sh sets
# both); without a DISPLAY an Xvfb is started for the run.
# The native build has debug assertions: each language's refused too-small
# stride shows the library's report ("lineBytes <= (unsigned int)stride")
# once, as it should.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Nothing run from the checkout may leave __pycache__ folders in it.
export PYTHONDONTWRITEBYTECODE=1

build=1 lib="$root/build/native/bin/libQuorl.so.1" from="$root/bindings" only=native,win32,win64
win32="$root/build/windows-i686/bin/Quorl.dll" win64="$root/build/windows-x86_64/bin/Quorl.dll"
header="$root/include/quorl/quorl.h" readme="$root/README.md" out="$root/build/bindings"
while [ $# -gt 0 ]; do
    case "$1" in
    --no-build) build=0 ;;
    --lib) lib=$2; shift ;;
    --win32) win32=$2; shift ;;
    --win64) win64=$2; shift ;;
    --only) only=$2; shift ;;
    --bindings) from=$2; shift ;;
    --header) header=$2; shift ;;
    --readme) readme=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "bindings-test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

want() { case ",$only," in *,"$1",*) return 0 ;; esac; return 1; }

. scripts/deps.sh
. scripts/wine.sh
quorl_install_deps python3-numpy python3-venv python3-setuptools mono-mcs mono-runtime fpc fpc-source

if [ "$build" = 1 ]; then
    for preset in native windows-i686 windows-x86_64; do
        case "$preset" in native) want native ;; windows-i686) want win32 ;; *) want win64 ;; esac || continue
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$(nproc)" --target Quorl
    done
fi
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
for f in "$lib" "$win32" "$win64"; do
    case "$f" in "$lib") want native ;; "$win32") want win32 ;; *) want win64 ;; esac || continue
    [ -e "$f" ] || { echo "FAILED: no $f" >&2; exit 1; }
done
if want native; then
    lib="$(absolute "$lib")"
    libdir="$(dirname "$lib")"
fi
rm -rf "$out"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
tests="$root/bindings"
failed=()
step() { echo; echo "== bindings: $*"; }
# A failing step is recorded and the others still run.
check() { # NAME COMMAND...
    local name=$1
    shift
    "$@" || { echo "FAILED: $name"; failed+=("$name"); }
}
example() { /usr/bin/python3 bindings/readme-example.py --readme "$readme" "$1"; }

step "drift check: every binding against $header"
check "drift check" /usr/bin/python3 bindings/check-drift.py --header "$header" --bindings "$from"
if [ "$from" = "$root/bindings" ]; then
    check "drift check's self-test" /usr/bin/python3 bindings/check-drift.py --self-test
fi

python_tests() {
    local src="$out/python-src" venv="$out/python-venv"
    # pip builds in the folder it is given: a copy, so that the source stays
    # clean, with the library beside the module as a user may put it.
    cp -r "$from/python" "$src"
    cp -L "$lib" "$src/quorl/libQuorl.so.1"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install -q --no-index --no-build-isolation "$src" >"$out/pip.log" 2>&1 ||
        { cat "$out/pip.log"; return 1; }
    local installed
    installed="$("$venv/bin/python" -c 'import quorl, os; print(os.path.dirname(quorl.__file__))')"
    case "$installed" in "$venv"/*) ;; *) echo "quorl imported from $installed, not the venv"; return 1 ;; esac
    # Debian's NumPy, through the venv's view of the system's packages.
    local numpy
    numpy="$("$venv/bin/python" -c 'import numpy; print(numpy.__file__)')"
    case "$numpy" in /usr/lib/python3/dist-packages/*) ;; *) echo "NumPy from $numpy, not Debian's"; return 1 ;; esac
    (cd "$tests/python/tests" && QUORL_TEST_BESIDE="$installed/libQuorl.so.1" \
        "$venv/bin/python" -m unittest -v test_quorl) || return 1
    example python >"$out/readme_example.py" &&
        (cd "$tests/python/tests" && "$venv/bin/python" readme_example.py "$out/readme_example.py")
}
if want native; then
step "Python: pip install into a venv of /usr/bin/python3, unittest against $lib"
check "Python" python_tests

# Mono finds "Quorl" as libQuorl.so on LD_LIBRARY_PATH; the runtime files
# alone have only libQuorl.so.1 (Quorl.cs says so), so the name is given.
csharp_tests() {
    ln -sf "$lib" "$out/libQuorl.so"
    mcs -warn:4 -warnaserror -out:"$out/quorl_cs_test.exe" "$from/csharp/Quorl.cs" \
        "$tests/csharp/tests/Egl.cs" "$tests/csharp/tests/QuorlTest.cs" &&
        LD_LIBRARY_PATH="$out" mono "$out/quorl_cs_test.exe" || return 1
    example csharp >"$out/ReadmeExample.cs" &&
        mcs -warn:4 -warnaserror -main:ReadmeExample -out:"$out/quorl_cs_readme.exe" \
            "$from/csharp/Quorl.cs" "$tests/csharp/tests/Egl.cs" "$tests/csharp/tests/ReadmeExample.cs" \
            "$out/ReadmeExample.cs" &&
        LD_LIBRARY_PATH="$out" mono "$out/quorl_cs_readme.exe"
}
step "C#: Mono's mcs, run against $lib (reflection check of the imports included)"
check "C#" csharp_tests

# Each mode with each form of the unit; warnings are errors, since a hint
# about a conversion is what a wrong declaration looks like. The static form
# links -lQuorl: a libQuorl.so beside the test's objects stands for the
# development symlink.
fpc_build() { # DIR SOURCE [FPC-OPTIONS...]
    local dir=$1 src=$2
    shift 2
    ln -sf "$lib" "$dir/libQuorl.so"
    fpc "$@" -vewn -Sew -FU"$dir" -FE"$dir" -Fu"$from/pascal" -Fu"$tests/pascal/tests" -Fl"$dir" \
        "$src" -o"$dir/$(basename "$src" .pas)" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; return 1; }
}
pascal_tests() { # MODE FORM
    local mode=$1 form=$2 dir="$out/pascal-$1-$2" def=()
    [ "$form" = static ] || def=(-dQUORL_DYNAMIC)
    mkdir -p "$dir"
    fpc_build "$dir" "$tests/pascal/tests/quorl_test.pas" -M"$mode" "${def[@]}" &&
        LD_LIBRARY_PATH="$libdir" QUORL_LIBRARY="$lib" "$dir/quorl_test"
}
for mode in delphi objfpc; do
    for form in static dynamic; do
        step "Pascal: fpc -M$mode, the unit's $form form, against $lib"
        check "Pascal ($mode, $form)" pascal_tests "$mode" "$form"
    done
done

# The example as the README has it, but for the unit that makes its context
# (and checks its frame at the end) added to its uses clause.
pascal_readme() {
    local dir="$out/pascal-readme"
    mkdir -p "$dir"
    example pascal >"$dir/example.pas" || return 1
    sed -i 's/^uses Quorl;$/uses Quorl, example_context;/' "$dir/example.pas"
    grep -q example_context "$dir/example.pas" || { echo "the example has no line 'uses Quorl;'"; return 1; }
    fpc_build "$dir" "$dir/example.pas" && LD_LIBRARY_PATH="$libdir" "$dir/example"
}
step "Pascal: the README's example"
check "Pascal (README)" pascal_readme
fi

# ---- Pascal as Windows programs, under Wine ----
not_run=()
# A Windows build of a Pascal program: PE32 or PE32+ checked, Quorl.dll
# copied beside it.
win_build() { # ARCH DIR SOURCE [FPC-OPTIONS...]
    local arch=$1 dir=$2 src=$3 ppc format dll objdump
    shift 3
    case "$arch" in
    win32) ppc=("$cross/ppcross386" -Twin32 -Fu"$cross/i386-win32") format=pei-i386 dll=$win32
        objdump=i686-w64-mingw32-objdump ;;
    win64) ppc=(ppcx64 -Twin64 -Fu"$cross/x86_64-win64") format=pei-x86-64 dll=$win64
        objdump=x86_64-w64-mingw32-objdump ;;
    esac
    mkdir -p "$dir"
    "${ppc[@]}" -n "$@" -vewn -Sew -FU"$dir" -FE"$dir" -Fu"$from/pascal" -Fu"$tests/pascal/tests" "$src" \
        -o"$dir/$(basename "$src" .pas).exe" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; return 1; }
    "$objdump" -f "$dir/$(basename "$src" .pas).exe" | grep -q "file format $format\$" ||
        { echo "$dir/$(basename "$src" .pas).exe is not $format"; return 1; }
    cp "$dll" "$dir/Quorl.dll"
}
# Runs it where this machine can; names it as not run otherwise.
win_run() { # ARCH EXE
    if [ "$1" = win32 ] && ! quorl_exec32; then
        echo "NOT RUN (32-bit): $2: $(quorl_exec32_reason)"
        not_run+=("$(basename "$(dirname "$2")")")
        return 0
    fi
    (cd "$(dirname "$2")" && "$root/scripts/wine-run.sh" "./$(basename "$2")")
}
pascal_windows() { # ARCH MODE FORM
    local arch=$1 mode=$2 form=$3 dir="$out/pascal-$1-$2-$3" def=()
    [ "$form" = static ] || def=(-dQUORL_DYNAMIC)
    win_build "$arch" "$dir" "$tests/pascal/tests/quorl_test.pas" -M"$mode" "${def[@]}" &&
        win_run "$arch" "$dir/quorl_test.exe"
}
pascal_windows_readme() { # ARCH
    local dir="$out/pascal-$1-readme"
    mkdir -p "$dir"
    example pascal | sed 's/^uses Quorl;$/uses Quorl, example_context;/' >"$dir/example.pas" &&
        win_build "$1" "$dir" "$dir/example.pas" && win_run "$1" "$dir/example.exe"
}
# The unit with every static import stdcall: the test must fail, and on the
# stack pointer alone.
pascal_wrong_convention() {
    local dir="$out/pascal-win32-stdcall" log
    mkdir -p "$dir/unit"
    sed 's/; cdecl; external/; stdcall; external/' "$from/pascal/Quorl.pas" >"$dir/unit/Quorl.pas"
    grep -q 'stdcall; external' "$dir/unit/Quorl.pas" || { echo "no static import to make stdcall"; return 1; }
    win_build win32 "$dir" "$tests/pascal/tests/quorl_test.pas" -Mdelphi -Fu"$dir/unit" || return 1
    if ! quorl_exec32; then
        echo "NOT RUN (32-bit): the stdcall unit's test: $(quorl_exec32_reason)"
        not_run+=("pascal-win32-stdcall")
        return 0
    fi
    log="$(cd "$dir" && "$root/scripts/wine-run.sh" ./quorl_test.exe)" && {
        echo "$log"
        echo "the test passed with every import stdcall"
        return 1
    }
    echo "$log" | sed 's/^/(expected) /'
    if [ "$(echo "$log" | grep -c '^FAILED')" != 1 ] || ! echo "$log" | grep -q '^FAILED: the stack pointer moved by'; then
        echo "the stdcall unit did not fail on the stack pointer alone"
        return 1
    fi
    echo "caught: the stdcall unit fails the stack check, and only it"
}

if want win32 || want win64; then
    cross="$root/build/fpc-cross"
    step "Pascal for Windows: the cross compiler and RTLs from fpc-source (cached in build/fpc-cross)"
    check "Pascal Windows toolchain" bindings/pascal/tests/fpc-windows.sh "$cross"
    if [ -z "${DISPLAY:-}" ]; then
        . scripts/xvfb.sh
        quorl_xvfb_start
        trap quorl_xvfb_stop EXIT
    fi
    for arch in win32 win64; do
        want "$arch" || continue
        dll=$win32
        [ "$arch" = win32 ] || dll=$win64
        for mf in delphi:static objfpc:dynamic; do
            step "Pascal: $arch, fpc -M${mf%:*}, the unit's ${mf#*:} form, under Wine against $dll"
            check "Pascal ($arch, ${mf%:*}, ${mf#*:})" pascal_windows "$arch" "${mf%:*}" "${mf#*:}"
        done
        step "Pascal: $arch, the README's example under Wine"
        check "Pascal ($arch, README)" pascal_windows_readme "$arch"
    done
    if want win32; then
        step "Pascal: win32 with every import stdcall: the stack check must catch it"
        check "Pascal (win32, stdcall caught)" pascal_wrong_convention
    fi
fi

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "== bindings: FAILED: $(printf '%s, ' "${failed[@]}" | sed 's/, $//')"
    exit 1
fi
if [ ${#not_run[@]} -ne 0 ]; then
    echo "== bindings: all that can run here passed; NOT RUN ($(quorl_exec32_reason)): ${not_run[*]}"
else
    echo "== bindings: all passed"
fi
