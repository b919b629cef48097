# Sourced by the scripts that measure quorl-view (viewer-goals.sh, remote-*.sh,
# viewer-soak.sh) for what they share besides their own options:
#   quorl_usage [OPTION]  the running script's opening comment, its usage, on
#                         stderr (after "unknown option OPTION" when given);
#                         exit 2
#   quorl_own_xvfb        an Xvfb for the run, only where there is no DISPLAY
#   quorl_own_xvfb_stop   stops that Xvfb and never a caller's: its stop would
#                         end the caller's Wine server too
#   quorl_free_port       a port on 127.0.0.1 nobody listens on now
#   quorl_test_ca DIR CN  a CA named CN and a certificate for 127.0.0.1 it
#                         signed, in DIR: ca.pem (for --cacert), server.crt,
#                         server.pem (certificate and key); openssl's output
#                         in DIR/openssl.log; false when openssl fails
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

quorl_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

quorl_test_ca() { # DIR CN
    local d=$1
    mkdir -p "$d"
    echo "subjectAltName=IP:127.0.0.1" >"$d/san.ext"
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=$2" &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=127.0.0.1" &&
            openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
                -CAcreateserial -out "$d/server.crt" -days 2 -extfile "$d/san.ext"
    } >"$d/openssl.log" 2>&1 || return 1
    cat "$d/server.crt" "$d/server.key" >"$d/server.pem"
}
