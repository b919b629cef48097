#!/usr/bin/env bash
# scripts/remote-goals.sh [OPTIONS]: quorl-view over HTTP, measured against
# a far server: lighttpd on 127.0.0.1 serving trees made by `vips dzsave`
# (Deep Zoom, static IIIF 2), behind the tests' delaying proxy (25 ms each
# way with up to 5 ms of jitter: a 50 ms round trip); the Deep Zoom tree
# also over TLS with HTTP/2 (a CA made for the run). quorl-view alone:
# scripts/remote-bench.sh puts it beside a browser viewer.
#
#   a  first frame (fitted, coarse) after the program's start (--play's
#      "first frame ... after start", the description's round trips
#      included), and the wall time of a --play run to that view's settle
#   c  50 random jumps at 1920x1080 at 1:1, each followed by a settle: p95
#      of the settles (the middle of three runs), and what was fetched,
#      aborted and never sent
#
#   --bin DIR     quorl-view's and quorl-view-check's folder (default
#                 build/release/bin)
#   --out DIR     raw outputs (default build/remote-goals)
#   --side N      the image's side (default 20000)
#   --soak S      then a soak of S seconds on the Deep Zoom tree through the
#                 proxy (scripts/viewer-soak.sh, the first minute its
#                 warm-up): peak resident memory within the texture budget
#                 + 500 MB, growth after the first minute within 50 MB
# Needs vips (the command), lighttpd and, without DISPLAY, Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/viewer-script.sh"

bin="$root/build/release/bin"
out="$root/build/remote-goals"
side=20000
soak=0
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --side) side="$2"; shift 2 ;;
    --soak) soak="$2"; shift 2 ;;
    -h | --help) quorl_usage ;;
    *) quorl_usage "$1" ;;
    esac
done
view="$bin/quorl-view"
check="$bin/quorl-view-check"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    quorl_own_xvfb_stop
}
trap cleanup EXIT
quorl_own_xvfb

trees="$out/trees"
if [ ! -f "$trees/img.dzi" ]; then
    rm -rf "$trees"
    mkdir -p "$trees"
    vips gaussnoise "$trees/n.v" "$side" "$side" --mean 128 --sigma 40
    vips cast "$trees/n.v" "$trees/c.v" uchar
    vips dzsave "$trees/c.v" "$trees/img" --suffix '.jpg[Q=85]'
    vips dzsave "$trees/c.v" "$trees/iiif" --layout iiif --tile-size 512 --suffix '.jpg[Q=85]'
    rm -f "$trees/n.v" "$trees/c.v"
fi

port=$(quorl_free_port)
cat >"$out/lighttpd.conf" <<EOF
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$trees"
server.errorlog = "$out/lighttpd.log"
server.max-keep-alive-requests = 100000
mimetype.assign = ( ".jpg" => "image/jpeg", ".json" => "application/json", ".dzi" => "application/xml" )
EOF
# TLS on a second port with a certificate for 127.0.0.1 from a CA of the
# run's own; lighttpd speaks HTTP/2 there when asked by ALPN.
tls="$out/tls"
quorl_test_ca "$tls" "remote-goals CA" || { echo "remote-goals: openssl failed: see $tls/openssl.log" >&2; exit 1; }
tls_port=$(quorl_free_port)
cat >>"$out/lighttpd.conf" <<EOF
server.modules += ( "mod_openssl" )
\$SERVER["socket"] == "127.0.0.1:$tls_port" { ssl.engine = "enable" ssl.pemfile = "$tls/server.pem" }
EOF
lighttpd -D -f "$out/lighttpd.conf" &
pids+=($!)
# A delaying proxy to PORT (it runs while its stdin, held open here, stays
# open), its own port in the variable named NAME.
start_proxy() { # PORT NAME
    local fifo="$out/proxy-$1.in" fd
    rm -f "$fifo"
    mkfifo "$fifo"
    "$check" --delay-proxy "$1" 25 5 <"$fifo" >"$out/proxy-$1.out" &
    pids+=("$!")
    exec {fd}>"$fifo"
    proxy_fds+=("$fd")
    for _ in $(seq 100); do
        grep -q '^port ' "$out/proxy-$1.out" && break
        sleep 0.05
    done
    printf -v "$2" '%s' "$(sed -n 's/^port //p' "$out/proxy-$1.out")"
}
proxy_fds=()
proxy_port="" tls_proxy_port=""
start_proxy "$port" proxy_port
start_proxy "$tls_port" tls_proxy_port
sleep 0.3

echo "machine: $(nproc) cores, $(awk '/^MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo); image $side x $side; 50 ms round trip"
for which in "Deep Zoom|http://127.0.0.1:$proxy_port/img.dzi" \
    "IIIF 2 (static)|http://127.0.0.1:$proxy_port/iiif/info.json" \
    "Deep Zoom, TLS + HTTP/2|https://127.0.0.1:$tls_proxy_port/img.dzi"; do
    name="${which%%|*}"
    url="${which#*|}"
    args=()
    case "$url" in https:*) args=(--cacert "$tls/ca.pem") ;; esac
    tag=$(echo "$name" | tr -cd 'A-Za-z0-9')
    printf 'size 1920x1080\nsettle\n' >"$out/$tag-a.txt"
    t0=$(date +%s%N)
    "$view" --play "$out/$tag-a.txt" "${args[@]}" "$url" >"$out/$tag-a.log" 2>&1
    t1=$(date +%s%N)
    first=$(sed -n 's/^play: first frame .*(\([0-9]*\) ms after start).*/\1/p' "$out/$tag-a.log")
    echo "$name a: first frame $first ms after start; start to its settle $(((t1 - t0) / 1000000)) ms wall"
    awk -v s="$side" 'BEGIN {
        srand(20270104)
        print "size 1920x1080"
        for (i = 0; i < 50; i++)
            printf "view 1 %.1f %.1f\nsettle\n", 960 + rand() * (s - 1920), 540 + rand() * (s - 1080)
    }' >"$out/$tag-c.txt"
    runs=""
    for i in 1 2 3; do
        "$view" --play "$out/$tag-c.txt" "${args[@]}" "$url" >"$out/$tag-c-$i.log" 2>&1
        p95=$(sed -n 's/.* settles, ms median [0-9]* p95 \([0-9]*\) .*/\1/p' "$out/$tag-c-$i.log")
        runs+="$p95 $i"$'\n'
    done
    read -r p95 run < <(printf '%s' "$runs" | sort -n | sed -n 2p)
    echo "$name c: 50 jumps to 1:1, settle p95 $p95 ms (middle of 3: $(printf '%s' "$runs" | cut -d' ' -f1 | paste -sd' '))"
    echo "$name c: $(grep '^remote:' "$out/$tag-c-$run.log")"
done
if [ "$soak" -gt 0 ]; then
    echo "soak: $soak s of random jumps, pans and zooms on the Deep Zoom tree, 50 ms round trip"
    "$root/scripts/viewer-soak.sh" "$soak" --warmup 60 --bin "$bin" --out "$out/soak" \
        "http://127.0.0.1:$proxy_port/img.dzi" | tail -1
fi
