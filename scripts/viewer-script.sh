# Sourced by the scripts that measure quorl-view (viewer-goals.sh,
# viewer-soak.sh) for what they share besides their own options:
#   quorl_usage [OPTION]  the running script's opening comment, its usage, on
#                         stderr (after "unknown option OPTION" when given);
#                         exit 2
#   quorl_own_xvfb        an Xvfb for the run, only where there is no DISPLAY
#   quorl_own_xvfb_stop   stops that Xvfb and never a caller's: its stop would
#                         end the caller's Wine server too
# Each script keeps its own option loop: the two share only --bin and --out,
# and one parser for both would be longer than the loops.
. "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"

quorl_usage() { # [OPTION]
    [ $# -eq 0 ] || echo "$(basename "$0" .sh): unknown option $1" >&2
    # Every comment line after the first, up to the first line of code.
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
}

quorl_own_xvfb() {
    [ -n "${DISPLAY:-}" ] || quorl_xvfb_start
}

quorl_own_xvfb_stop() {
    [ -z "$QUORL_XVFB_PID" ] || quorl_xvfb_stop
}
