# Sourced: quorl_xvfb_start starts Xvfb on a free display number and exports
# DISPLAY; quorl_xvfb_stop ends Wine's server first (so the last lines of a
# Windows program are not lost to a broken X connection), then Xvfb.
QUORL_XVFB_PID=""

quorl_xvfb_start() {
    local n log
    # Xvfb's own words, shown if no display comes up.
    log="$(mktemp "${TMPDIR:-/tmp}/quorl-xvfb.XXXXXX")"
    for n in $(seq 90 190); do
        if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
            Xvfb ":${n}" -screen 0 1280x1024x24 -nolisten tcp >"$log" 2>&1 &
            QUORL_XVFB_PID=$!
            local i
            for i in $(seq 1 100); do
                if [ -e "/tmp/.X11-unix/X${n}" ]; then
                    export DISPLAY=":${n}"
                    rm -f "$log"
                    return 0
                fi
                if ! kill -0 "$QUORL_XVFB_PID" 2>/dev/null; then
                    break # lost the race for this number; try the next
                fi
                sleep 0.05
            done
            # Neither up nor gone: not left running behind the next attempt.
            kill "$QUORL_XVFB_PID" 2>/dev/null || true
            wait "$QUORL_XVFB_PID" 2>/dev/null || true
            QUORL_XVFB_PID=""
        fi
    done
    echo "could not start Xvfb; its last attempt said:" >&2
    cat "$log" >&2
    rm -f "$log"
    return 1
}

quorl_xvfb_stop() {
    if command -v wineserver >/dev/null 2>&1 && [ -n "${WINEPREFIX:-}" ]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    if [ -n "$QUORL_XVFB_PID" ]; then
        kill "$QUORL_XVFB_PID" 2>/dev/null || true
        wait "$QUORL_XVFB_PID" 2>/dev/null || true
        QUORL_XVFB_PID=""
    fi
}
