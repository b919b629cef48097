#!/usr/bin/env bash
# Runs one Windows program under Wine (the cross build's test emulator).
# Uses the WINEPREFIX and DISPLAY it is given (scripts/test.sh sets both);
# without them it makes its own prefix and a private Xvfb for this one run.
# The loader is the one the program's own header asks for (scripts/wine.sh):
# a 32-bit program on a machine that cannot execute 32-bit code is exit 126.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/xvfb.sh"
. "$here/wine.sh"

export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
own_display=0
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX="${TMPDIR:-/tmp}/quorl-wineprefix-$(id -u)"
fi
if [ -z "${DISPLAY:-}" ]; then
    quorl_xvfb_start || exit 1
    own_display=1
fi

if ! quorl_wine_prefix; then
    echo "wine-run.sh: could not make the Wine prefix $WINEPREFIX" >&2
    exit 1
fi
# Windows programs end lines with CR LF.
quorl_wine "$@" 2>&1 | tr -d '\r'
status=${PIPESTATUS[0]}

if [ "$own_display" = 1 ]; then
    quorl_xvfb_stop
fi
exit "$status"
