#!/usr/bin/env bash
# Builds and runs the language bindings' own tests against the native
# library, each a real program in its language with its own OpenGL context
# (Mesa through surfaceless EGL): the drift check against the header (and
# its self-test, on the checkout), then Python (installed with pip from a
# copy of the package into a venv of Debian's /usr/bin/python3), C# (Mono's
# mcs) and Pascal (Free Pascal in mode delphi and objfpc, the unit's static
# and dynamic forms), and the README's example of each language
# (bindings/readme-example.py). Installs what is missing first.
#   scripts/bindings-test.sh [--no-build] [--lib FILE] [--bindings DIR]
#                            [--header FILE] [--readme FILE] [--out DIR]
# By default: builds build/native (not with --no-build) and tests the
# checkout's bindings/ against build/native/bin/libQuorl.so.1, writing under
# build/bindings/ only. scripts/check-archive.sh points the options at an
# unpacked archive's library, bindings, header and README instead; the
# tests' own programs (bindings/*/tests) always come from the checkout.
# The native build has debug assertions: each language's refused too-small
# stride shows the library's report ("lineBytes <= (unsigned int)stride")
# once, as it should.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Nothing run from the checkout may leave __pycache__ folders in it.
export PYTHONDONTWRITEBYTECODE=1

build=1 lib="$root/build/native/bin/libQuorl.so.1" from="$root/bindings"
header="$root/include/quorl/quorl.h" readme="$root/README.md" out="$root/build/bindings"
while [ $# -gt 0 ]; do
    case "$1" in
    --no-build) build=0 ;;
    --lib) lib=$2; shift ;;
    --bindings) from=$2; shift ;;
    --header) header=$2; shift ;;
    --readme) readme=$2; shift ;;
    --out) out=$2; shift ;;
    *) echo "bindings-test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

. scripts/deps.sh
quorl_install_deps python3-numpy python3-venv python3-setuptools mono-mcs mono-runtime fpc

if [ "$build" = 1 ]; then
    cmake --preset native >/dev/null
    cmake --build --preset native -j "$(nproc)" --target Quorl
fi
[ -e "$lib" ] || { echo "FAILED: no $lib" >&2; exit 1; }
libdir="$(cd "$(dirname "$lib")" && pwd)"
lib="$libdir/$(basename "$lib")"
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
    (cd "$tests/python/tests" && QUORL_TEST_BESIDE="$installed/libQuorl.so.1" \
        "$venv/bin/python" -m unittest -v test_quorl) || return 1
    example python >"$out/readme_example.py" &&
        (cd "$tests/python/tests" && "$venv/bin/python" readme_example.py "$out/readme_example.py")
}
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

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "== bindings: FAILED: $(printf '%s, ' "${failed[@]}" | sed 's/, $//')"
    exit 1
fi
echo "== bindings: all passed"
