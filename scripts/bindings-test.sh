#!/usr/bin/env bash
# Builds and runs the language bindings' own tests (bindings/) against the
# native library, each a real program in its language with its own OpenGL
# context (Mesa through surfaceless EGL): the drift check against
# include/quorl/quorl.h and its self-test, then Python (installed with pip
# from a copy of bindings/python into a venv of Debian's /usr/bin/python3),
# C# (Mono) and Pascal (Free Pascal, {$mode delphi} and {$mode objfpc}),
# and the README's example of each language (bindings/readme-example.py). Installs what is missing first.
# Writes under build/bindings/ only. The native build has debug assertions:
# each language's refused too-small stride shows the library's report
# ("lineBytes <= (unsigned int)stride") once, as it should.
#   scripts/bindings-test.sh [--no-build]    (--no-build: build/native is made)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Nothing run from the checkout may leave __pycache__ folders in it.
export PYTHONDONTWRITEBYTECODE=1
. scripts/deps.sh
quorl_install_deps python3-numpy python3-venv python3-setuptools mono-mcs mono-runtime fpc

if [ "${1:-}" != --no-build ]; then
    cmake --preset native >/dev/null
    cmake --build --preset native -j "$(nproc)" --target Quorl
fi
lib="$root/build/native/bin/libQuorl.so.1"
[ -e "$lib" ] || { echo "FAILED: no $lib" >&2; exit 1; }
out="$root/build/bindings"
rm -rf "$out"
mkdir -p "$out"
failed=()
step() { echo; echo "== bindings: $*"; }
# A failing step is recorded and the others still run.
check() { # NAME COMMAND...
    local name=$1
    shift
    "$@" || { echo "FAILED: $name"; failed+=("$name"); }
}

step "drift check: every binding against include/quorl/quorl.h"
check "drift check" /usr/bin/python3 bindings/check-drift.py
check "drift check's self-test" /usr/bin/python3 bindings/check-drift.py --self-test

python_tests() {
    local src="$out/python-src" venv="$out/python-venv"
    # pip builds in the folder it is given: a copy, so that the checkout
    # stays clean, with the library beside the module as a user may put it.
    cp -r bindings/python "$src"
    cp -L "$lib" "$src/quorl/libQuorl.so.1"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install -q --no-index --no-build-isolation "$src" >"$out/pip.log" 2>&1 ||
        { cat "$out/pip.log"; return 1; }
    local installed
    installed="$("$venv/bin/python" -c 'import quorl, os; print(os.path.dirname(quorl.__file__))')"
    case "$installed" in "$venv"/*) ;; *) echo "quorl imported from $installed, not the venv"; return 1 ;; esac
    (cd bindings/python/tests && QUORL_TEST_BESIDE="$installed/libQuorl.so.1" \
        "$venv/bin/python" -m unittest -v test_quorl) || return 1
    /usr/bin/python3 bindings/readme-example.py python >"$out/readme_example.py" &&
        (cd bindings/python/tests && "$venv/bin/python" readme_example.py "$out/readme_example.py")
}
step "Python: pip install into a venv of /usr/bin/python3, unittest against libQuorl.so.1"
check "Python" python_tests

csharp_tests() {
    mcs -warn:4 -warnaserror -out:"$out/quorl_cs_test.exe" bindings/csharp/Quorl.cs \
        bindings/csharp/tests/Egl.cs bindings/csharp/tests/QuorlTest.cs &&
        LD_LIBRARY_PATH="$(dirname "$lib")" mono "$out/quorl_cs_test.exe" || return 1
    /usr/bin/python3 bindings/readme-example.py csharp >"$out/ReadmeExample.cs" &&
        mcs -warn:4 -warnaserror -main:ReadmeExample -out:"$out/quorl_cs_readme.exe" bindings/csharp/Quorl.cs \
            bindings/csharp/tests/Egl.cs bindings/csharp/tests/ReadmeExample.cs "$out/ReadmeExample.cs" &&
        LD_LIBRARY_PATH="$(dirname "$lib")" mono "$out/quorl_cs_readme.exe"
}
step "C#: Mono's mcs, run against libQuorl.so (reflection check of the imports included)"
check "C#" csharp_tests

# Each mode with each form of the unit; warnings are errors, since a hint
# about a conversion is what a wrong declaration looks like.
pascal_tests() { # MODE FORM
    local mode=$1 form=$2 dir="$out/pascal-$1-$2" def=()
    [ "$form" = static ] || def=(-dQUORL_DYNAMIC)
    mkdir -p "$dir"
    fpc -M"$mode" "${def[@]}" -vewn -Sew -FU"$dir" -FE"$dir" -Fubindings/pascal -Fubindings/pascal/tests \
        -Fl"$(dirname "$lib")" bindings/pascal/tests/quorl_test.pas -o"$dir/quorl_test" >"$dir/build.log" 2>&1 ||
        { cat "$dir/build.log"; return 1; }
    LD_LIBRARY_PATH="$(dirname "$lib")" QUORL_LIBRARY="$lib" "$dir/quorl_test"
}
for mode in delphi objfpc; do
    for form in static dynamic; do
        step "Pascal: fpc -M$mode, the unit's $form form, against libQuorl.so"
        check "Pascal ($mode, $form)" pascal_tests "$mode" "$form"
    done
done

# The example as the README has it, but for the unit that makes its context
# (and checks its frame at the end) added to its uses clause.
pascal_readme() {
    local dir="$out/pascal-readme"
    mkdir -p "$dir"
    /usr/bin/python3 bindings/readme-example.py pascal >"$dir/example.pas" || return 1
    sed -i 's/^uses Quorl;$/uses Quorl, example_context;/' "$dir/example.pas"
    grep -q example_context "$dir/example.pas" || { echo "the example has no line 'uses Quorl;'"; return 1; }
    fpc -vewn -Sew -FU"$dir" -FE"$dir" -Fubindings/pascal -Fubindings/pascal/tests -Fl"$(dirname "$lib")" \
        "$dir/example.pas" -o"$dir/example" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; return 1; }
    LD_LIBRARY_PATH="$(dirname "$lib")" "$dir/example"
}
step "Pascal: the README's example"
check "Pascal (README)" pascal_readme

echo
if [ ${#failed[@]} -ne 0 ]; then
    echo "== bindings: FAILED: $(printf '%s, ' "${failed[@]}" | sed 's/, $//')"
    exit 1
fi
echo "== bindings: all passed"
