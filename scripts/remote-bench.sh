#!/usr/bin/env bash
# scripts/remote-bench.sh [OPTIONS]: quorl-view beside OpenSeadragon (npm's
# openseadragon in Debian's headless Chromium, bench/remote/), the same
# image from the same servers behind the tests' delaying proxy (25 ms each
# way with up to 5 ms of jitter: a 50 ms round trip), all on 127.0.0.1:
#   Deep Zoom  a static tree made by `vips dzsave` (254-px tiles), lighttpd
#   IIIF 2     a pyramidal tiled TIFF, iipimage-server behind lighttpd's
#              FastCGI
# For each, three runs of each viewer (turn about), the middle one by jump
# p95 reported:
#   first frame covering the whole image: quorl-view from its start (its
#      --play line), OpenSeadragon from the navigation's start (page and
#      script loads included)
#   50 random jumps to a 1:1 view of 1920x1080, each until every wanted tile
#      is drawn: the p95, and its ratio quorl-view / OpenSeadragon
#   tile requests, and those for tiles never drawn in the session
#
#   --bin DIR          quorl-view's and quorl-view-check's folder (default
#                      build/release/bin)
#   --out DIR          raw outputs, the image, the browser's packages
#                      (default build/remote-bench)
#   --side N           the image's side (default 20000)
#   --osd-drawer NAME  OpenSeadragon's drawer: canvas (default), webgl or
#                      auto (headless Chromium's WebGL is SwiftShader here)
#   --timeout MS       a jump not settled by then is reported (default 20000)
#   --tls              HTTPS with HTTP/2 for both viewers (a CA made for the
#                      run: quorl-view's --cacert; the browser takes that one
#                      server key) instead of HTTP/1.1
# Installs what is missing (scripts/deps.sh: quorl_install_bench_deps) and
# the pinned npm packages into the --out folder (npm ci).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/viewer-script.sh"
. "$root/scripts/deps.sh"

bin="$root/build/release/bin"
out="$root/build/remote-bench"
side=20000
drawer=canvas
timeout_ms=20000
tls=""
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --side) side="$2"; shift 2 ;;
    --osd-drawer) drawer="$2"; shift 2 ;;
    --timeout) timeout_ms="$2"; shift 2 ;;
    --tls) tls=1; shift ;;
    -h | --help) quorl_usage ;;
    *) quorl_usage "$1" ;;
    esac
done
case "$side" in '' | *[!0-9]*) echo "remote-bench: --side needs a number" >&2; exit 2 ;; esac
case "$timeout_ms" in '' | *[!0-9]*) echo "remote-bench: --timeout needs a number of ms" >&2; exit 2 ;; esac
[ "$side" -ge 2000 ] || { echo "remote-bench: --side must be at least 2000 (a 1920x1080 view inside)" >&2; exit 2; }
view="$bin/quorl-view"
check="$bin/quorl-view-check"
for b in "$view" "$check"; do
    [ -x "$b" ] || { echo "remote-bench: no $b (cmake --preset release && cmake --build build/release)" >&2; exit 2; }
done
need_deps=""
for c in chromium node npm vips lighttpd Xvfb python3 openssl; do
    command -v "$c" >/dev/null 2>&1 || need_deps=1
done
[ -x /usr/lib/iipimage-server/iipsrv.fcgi ] && [ -e /usr/lib/lighttpd/mod_openssl.so ] || need_deps=1
[ -z "$need_deps" ] || quorl_install_bench_deps
mkdir -p "$out"
out="$(cd "$out" && pwd)"

pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "${proxy_in:-}" ]; then exec {proxy_in}>&- 2>/dev/null || true; fi
    quorl_own_xvfb_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A child in the background, waited for: a signal to this script is taken
# at once (the traps above), not after the child ends. Bounded in time.
bounded() { # SECONDS STDOUT STDERR COMMAND...
    local limit=$1 so=$2 se=$3 rc=0
    shift 3
    timeout -k 10 "$limit" "$@" >"$so" 2>"$se" &
    pids+=($!)
    wait $! || rc=$?
    return $rc
}

# The browser's side: the pinned packages, installed where builds go.
osd="$out/osd"
mkdir -p "$osd"
if ! cmp -s "$root/bench/remote/package-lock.json" "$osd/package-lock.json" || [ ! -d "$osd/node_modules" ]; then
    cp "$root/bench/remote/package.json" "$root/bench/remote/package-lock.json" "$osd/"
    (cd "$osd" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
cp "$root/bench/remote/osd-bench.js" "$osd/"

data="$out/data"
if [ "$(cat "$data/side" 2>/dev/null)" != "$side" ]; then
    rm -rf "$data"
    mkdir -p "$data/www"
    vips gaussnoise "$data/n.v" "$side" "$side" --mean 128 --sigma 40
    vips cast "$data/n.v" "$data/c.v" uchar
    vips dzsave "$data/c.v" "$data/www/img" --suffix '.jpg[Q=85]'
    vips tiffsave "$data/c.v" "$data/img.tif" --tile --pyramid --compression jpeg --Q 85 \
        --tile-width 256 --tile-height 256
    rm -f "$data/n.v" "$data/c.v"
    echo "$side" >"$data/side"
fi
# The page on the tiles' own origin: nothing it loads is cross-origin.
mkdir -p "$data/www/osd"
cp "$root/bench/remote/osd.html" "$root/bench/remote/osd-page.js" \
    "$osd/node_modules/openseadragon/build/openseadragon/openseadragon.min.js" "$data/www/osd/"

# Over TLS: a CA and a server certificate for 127.0.0.1, made for the run.
quorl_args=()
osd_args=()
if [ -n "$tls" ]; then
    ca="$out/tls"
    quorl_test_ca "$ca" "quorl remote bench CA" ||
        { echo "remote-bench: openssl failed: see $ca/openssl.log" >&2; exit 1; }
    spki=$(openssl x509 -in "$ca/server.crt" -pubkey -noout | openssl pkey -pubin -outform der |
        openssl dgst -sha256 -binary | base64)
    quorl_args=(--cacert "$ca/ca.pem")
    osd_args=(--spki "$spki")
fi

port=$(quorl_free_port)
tls_port=$(quorl_free_port)
modules='"mod_fastcgi"'
[ -z "$tls" ] || modules+=', "mod_openssl"'
rm -f "$out/iipsrv.sock"*
cat >"$out/lighttpd.conf" <<EOF
server.modules = ( $modules )
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$data/www"
server.errorlog = "$out/lighttpd.log"
server.max-keep-alive-requests = 100000
mimetype.assign = ( ".jpg" => "image/jpeg", ".json" => "application/json", ".dzi" => "application/xml",
                    ".html" => "text/html", ".js" => "text/javascript" )
iip = ( "socket" => "$out/iipsrv.sock", "bin-path" => "/usr/lib/iipimage-server/iipsrv.fcgi",
        "check-local" => "disable", "max-procs" => 4,
        "bin-environment" => ( "FILESYSTEM_PREFIX" => "$data/", "URI_MAP" => "iiif=>IIIF", "LOGFILE" => "$out/iipsrv.log",
                               "OMP_NUM_THREADS" => "1" ) )
fastcgi.server = ( "/iiif/" => ( iip ), "/fcgi-bin/iipsrv.fcgi" => ( iip ) )
EOF
[ -z "$tls" ] || cat >>"$out/lighttpd.conf" <<EOF
\$SERVER["socket"] == "127.0.0.1:$tls_port" { ssl.engine = "enable"  ssl.pemfile = "$ca/server.pem" }
EOF
lighttpd -D -f "$out/lighttpd.conf" >"$out/lighttpd.out" 2>&1 &
pids+=($!)
upstream=$port
[ -z "$tls" ] || upstream=$tls_port
coproc PROXY { "$check" --delay-proxy "$upstream" 25 5; }
pids+=("$PROXY_PID")
proxy_in=${PROXY[1]}
read -r _ proxy_port <&"${PROXY[0]}"
base="http${tls:+s}://127.0.0.1:$proxy_port"
up=""
for _ in $(seq 1 100); do
    if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2)' \
        "http://127.0.0.1:$port/img.dzi" 2>/dev/null &&
        { [ -z "$tls" ] || python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 2)' "$tls_port" 2>/dev/null; }; then
        up=1
        break
    fi
    sleep 0.05
done
[ -n "$up" ] || { echo "remote-bench: lighttpd did not come up: $(cat "$out/lighttpd.out")" >&2; exit 1; }
quorl_own_xvfb

awk -v s="$side" 'BEGIN {
    srand(20270104)
    print "size 1920x1080"
    for (i = 0; i < 50; i++)
        printf "view 1 %.1f %.1f\nsettle\n", 960 + rand() * (s - 1920), 540 + rand() * (s - 1080)
}' >"$out/jumps.play"

# One line of figures from a run's raw output, for the table:
#   P95 FIRST_FRAME FIRST_FRAME_FROM REQUESTS NEVER_DRAWN ABORTED FAILED MIB TIMED_OUT
quorl_figures() { # LOG
    local play remote
    play=$(grep '^play: first frame' "$1" || true)
    remote=$(grep '^remote:' "$1" || true)
    awk -v play="$play" -v remote="$remote" 'BEGIN {
        p95 = "n/a"; first = "n/a"; from = "n/a"
        if (match(play, / p95 [0-9]+/)) p95 = substr(play, RSTART + 5, RLENGTH - 5)
        if (match(play, /\([0-9]+ ms after start\)/)) {
            first = substr(play, RSTART + 1, RLENGTH - 1); sub(/ .*/, "", first); from = "start"
        } else if (match(play, /first frame [0-9]+ ms after opening/)) {
            first = substr(play, RSTART + 12); sub(/ .*/, "", first); from = "opening"
        }
        req = "n/a"; never = "n/a"; ab = "n/a"; fail = "n/a"; mib = "n/a"
        if (match(remote, /remote: [0-9]+ requests made/)) { req = substr(remote, RSTART + 8); sub(/ .*/, "", req) }
        if (match(remote, /, [0-9]+ aborted/)) { ab = substr(remote, RSTART + 2); sub(/ .*/, "", ab) }
        if (match(remote, /, [0-9]+ failed/)) { fail = substr(remote, RSTART + 2); sub(/ .*/, "", fail) }
        if (match(remote, /[0-9.]+ MiB fetched/)) { mib = substr(remote, RSTART); sub(/ .*/, "", mib) }
        if (match(remote, /; [0-9]+ requests for tiles never drawn/)) { never = substr(remote, RSTART + 2); sub(/ .*/, "", never) }
        print p95, first, from, req, never, ab, fail, mib, 0
    }'
}
osd_figures() { # JSON
    node -e '
        const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const r = j.requests;
        console.log([j.jumps.p95, j.firstFrameMs, "navigation", r.tiles, r.neverDrawn, r.aborted, r.failed,
            (r.bytes / 1048576).toFixed(1), j.jumps.timedOut].join(" "));' "$1"
}

run_quorl() { # TAG URL RUN
    local log="$out/$1-quorl-$3.log"
    if ! bounded 900 "$log" "$log.err" "$view" "${quorl_args[@]}" --play "$out/jumps.play" "$2"; then
        echo "remote-bench: quorl-view run $3 on $1 failed; see $log.err" >&2
        tail -n 5 "$log.err" >&2 || true
    fi
    cat "$log.err" >>"$log"
    quorl_figures "$log" >"$out/$1-quorl-$3.fig"
}
run_osd() { # TAG URL RUN
    local json="$out/$1-osd-$3.json"
    if ! bounded $((120 + 60 * timeout_ms / 1000)) "$json" "$json.err" node "$osd/osd-bench.js" \
        --page "$base/osd/osd.html" --src "$2" --jumps "$out/jumps.play" --drawer "$drawer" \
        --timeout "$timeout_ms" --screenshot "$out/$1-osd-$3.png" "${osd_args[@]}"; then
        echo "remote-bench: OpenSeadragon run $3 on $1 failed: $(tail -n 3 "$json.err")" >&2
        echo "n/a n/a navigation n/a n/a n/a n/a n/a n/a" >"$out/$1-osd-$3.fig"
        return 0
    fi
    osd_figures "$json" >"$out/$1-osd-$3.fig"
}
# The run whose p95 is the middle of three (runs without one sort last).
middle() { # TAG VIEWER
    local i
    for i in 1 2 3; do
        awk -v i="$i" '{ print ($1 ~ /^[0-9]+$/ ? $1 : 999999999), i }' "$out/$1-$2-$i.fig"
    done | sort -k1,1n | sed -n 2p | cut -d' ' -f2
}
p95s() { # TAG VIEWER
    local i
    for i in 1 2 3; do cut -d' ' -f1 "$out/$1-$2-$i.fig"; done | paste -sd' '
}

machine="$(nproc) cores, $(awk '/^MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $machine"
    echo "transport: $([ -n "$tls" ] && echo "HTTPS, HTTP/2 where both sides take it" || echo HTTP/1.1)"
    echo "image: $side x $side gaussnoise; 50 ms round trip (25 ms each way, 5 ms jitter); view 1920x1080; 50 jumps to 1:1"
    echo "OpenSeadragon: $(node -p 'require(process.argv[1]).version' "$osd/node_modules/openseadragon/package.json") in $(chromium --version 2>/dev/null | head -n 1), drawer asked: $drawer"
} | tee "$out/summary.txt"

for which in "dz:Deep Zoom (static, lighttpd):$base/img.dzi" \
    "iiif:IIIF 2 (iipimage-server):$base/iiif/img.tif/info.json"; do
    tag=${which%%:*}
    rest=${which#*:}
    name=${rest%%:*}
    url=${rest#*:}
    if ! bounded 60 "$out/$tag-info.txt" "$out/$tag-info.err" "$view" "${quorl_args[@]}" --info "$url"; then
        echo "remote-bench: quorl-view --info $url failed: $(cat "$out/$tag-info.err")" >&2
        exit 1
    fi
    for i in 1 2 3; do
        # Turn about, so neither viewer always meets the server's caches cold.
        if [ $((i % 2)) = 1 ]; then
            run_quorl "$tag" "$url" "$i"
            run_osd "$tag" "$url" "$i"
        else
            run_osd "$tag" "$url" "$i"
            run_quorl "$tag" "$url" "$i"
        fi
    done
    qi=$(middle "$tag" quorl)
    oi=$(middle "$tag" osd)
    read -r qp95 qfirst qfrom qreq qnever qab qfail qmib _ <"$out/$tag-quorl-$qi.fig"
    read -r op95 ofirst _ oreq onever oab ofail omib otimed <"$out/$tag-osd-$oi.fig"
    drawn=$(node -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).drawer' \
        "$out/$tag-osd-$oi.json" 2>/dev/null || echo n/a)
    awk -v name="$name" -v qi="$qi" -v oi="$oi" -v qp95="$qp95" -v op95="$op95" \
        -v qall="$(p95s "$tag" quorl)" -v oall="$(p95s "$tag" osd)" \
        -v qfirst="$qfirst" -v qfrom="$qfrom" -v ofirst="$ofirst" -v qreq="$qreq" -v oreq="$oreq" \
        -v qnever="$qnever" -v onever="$onever" -v qab="$qab" -v oab="$oab" -v qfail="$qfail" \
        -v ofail="$ofail" -v qmib="$qmib" -v omib="$omib" -v otimed="$otimed" -v drawn="$drawn" '
    function num(v) { return v ~ /^[0-9.]+$/ }
    function share(n, r) { return num(n) && num(r) && r > 0 ? sprintf("%.1f %%", 100 * n / r) : "n/a" }
    function verdict(ok, known) { return known ? (ok ? "pass" : "FAIL") : "n/a" }
    BEGIN {
        printf "\n%s (quorl-view run %s, OpenSeadragon run %s; drawer %s)\n", name, qi, oi, drawn
        printf "  %-31s %-26s %-26s %s\n", "", "quorl-view", "OpenSeadragon", "goal"
        qf = qfirst " ms (from " qfrom ")"
        printf "  %-31s %-26s %-26s %s\n", "first frame, whole image", qf, ofirst " ms", \
            "<= 300 ms from start: " verdict(qfirst <= 300, num(qfirst) && qfrom == "start")
        ratio = num(qp95) && num(op95) && op95 > 0 ? sprintf("%.2f", qp95 / op95) : "n/a"
        printf "  %-31s %-26s %-26s %s\n", "jump settle p95", qp95 " ms (" qall ")", op95 " ms (" oall ")", \
            "ratio " ratio " <= 0.5: " verdict(ratio <= 0.5, ratio != "n/a")
        if (otimed > 0) printf "  %-31s %-26s %-26s\n", "jumps timed out", "", otimed
        printf "  %-31s %-26s %-26s\n", "tile requests", qreq, oreq
        qs = share(qnever, qreq); os = share(onever, oreq)
        known = num(qnever) && num(onever) && num(qreq) && qreq > 0
        printf "  %-31s %-26s %-26s %s\n", "requests for tiles never drawn", qnever " (" qs ")", onever " (" os ")", \
            "<= 10 % and fewer: " verdict(known && qnever <= 0.1 * qreq && qnever + 0 < onever + 0, known)
        printf "  %-31s %-26s %-26s\n", "aborted / failed", qab " / " qfail, oab " / " ofail
        printf "  %-31s %-26s %-26s\n", "MiB fetched", qmib, omib
    }' | tee -a "$out/summary.txt"
done
echo
echo "raw outputs: $out (summary.txt, *-quorl-N.log, *-osd-N.json)"
