#!/usr/bin/env bash
# Makes Free Pascal build Windows programs on Debian, which ships no Windows
# units: from fpc-source and the installed compiler, the i386 cross compiler
# (ppcross386) and the RTLs of i386-win32 and x86_64-win64 (the installed
# ppcx64 targets win64 itself), into CACHE; kept there and reused while the
# compiler's version stays the same (half a minute to make).
#   bindings/pascal/tests/fpc-windows.sh CACHE
# Then:  CACHE/ppcross386 -n -Twin32 -FuCACHE/i386-win32 ...
#        ppcx64 -n -Twin64 -FuCACHE/x86_64-win64 ...
# fpc-source has no makefiles (and fpcmake's regenerated ones want a whole
# source tree); the few steps they would run are run here directly: the
# message tables the compiler includes are generated with its own msg2inc
# from the installed errore.msg, which fpc-source lacks.
set -euo pipefail
cache=$(mkdir -p "$1" && cd "$1" && pwd)
version="$(fpc -iV)"
src="/usr/share/fpcsrc/$version"
stamp="$cache/fpc-$version.done"
[ -e "$stamp" ] && exit 0
[ -d "$src/rtl" ] && [ -d "$src/compiler" ] || { echo "fpc-windows.sh: no $src (fpc-source)" >&2; exit 1; }
msgfile="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/fpc/$version/msg/errore.msg"
[ -e "$msgfile" ] || { echo "fpc-windows.sh: no $msgfile" >&2; exit 1; }
rm -rf "$cache/msg" "$cache/compiler" "$cache/ppcross386" "$cache/i386-win32" "$cache/x86_64-win64" \
    "$cache"/fpc-*.done "$cache/build.log"
log="$cache/build.log"

# The compiler's message tables, then the compiler (host x86-64, target i386).
mkdir -p "$cache/msg" "$cache/compiler"
ppcx64 -FE"$cache/msg" "$src/compiler/utils/msg2inc.pp" >>"$log" 2>&1
(cd "$cache/msg" && ./msg2inc "$msgfile" msg msg >>"$log" 2>&1)
(cd "$src/compiler" && ppcx64 -O2 -Xs -di386 -dGDB -dBROWSERLOG -Fui386 -Fux86 -Fusystems -Fii386 -Fix86 \
    -Fi"$cache/msg" -Fi. -FU"$cache/compiler" -FE"$cache" pp.pas -o"$cache/ppcross386" >>"$log" 2>&1) ||
    { cat "$log"; exit 1; }

# One RTL: the system unit, objpas, then buildrtl, which uses every other
# unit of the RTL (what its Makefile.fpc builds, in its order).
rtl() { # COMPILER OS CPU
    local ppc=$1 os=$2 cpu=$3 out="$cache/$3-$2"
    mkdir -p "$out"
    local c=("$ppc" -T"$os" -n -O2 -FE"$out" -FU"$out" -Fu"$out" -Fi../inc -Fi../"$cpu" -Fu../inc -Fu../"$cpu"
        -Fu../common -Fu../win)
    (cd "$src/rtl/$os" &&
        "${c[@]}" -Us -Sg -Fi../win system.pp &&
        "${c[@]}" -Fi../objpas ../objpas/objpas.pp &&
        "${c[@]}" -Fi../objpas/sysutils -Fi../objpas/classes -I../win -I../objpas -I../win/wininc \
            -Fu../win/wininc -Fu../objpas buildrtl.pp) >>"$log" 2>&1 || { cat "$log"; exit 1; }
}
rtl "$cache/ppcross386" win32 i386
rtl ppcx64 win64 x86_64
touch "$stamp"
