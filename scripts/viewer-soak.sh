#!/usr/bin/env bash
# scripts/viewer-soak.sh SECONDS [IMAGE]: quorl-view --play on a generated
# tour of random jumps, pans and zooms for SECONDS, its resident memory read
# from /proc every second. Fails (exit 1) when the peak is above the texture
# budget + 500 MB, or when the resident memory after the warm-up (the first
# fifth of the run unless --warmup says otherwise) climbs more than 50 MB
# above its peak during the warm-up: a leak shows as that climb, while
# textures coming and going within the budget do not.
#
# IMAGE defaults to the generated 1000000 x 1000000 image (tiles made on
# demand). Without DISPLAY an Xvfb is started for the run.
#
#   --bin DIR        quorl-view's folder (default $QUORL_BIN, else
#                    build/native/bin; build/release/bin for figures)
#   --budget MIB     --texture-budget of the run (default 512, the viewer's)
#   --warmup SECONDS the part of the run left out of the growth (default a
#                    fifth)
#   --out DIR        keep the script, the samples and the viewer's output
#                    there (default: a temporary folder, removed)
#   --seed N         the tour's random seed (default 1)
#
# The last line is "soak: ... pass" or "soak: ... FAIL ...". The tour is made
# far longer than SECONDS can play; the viewer is stopped (SIGTERM) at the
# end, so its own summary is not printed. A viewer that ends before then
# fails the soak.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/viewer-script.sh"

bin="${QUORL_BIN:-$root/build/native/bin}"
budget=512
warmup=""
out=""
seed=1
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --budget) budget="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    -h | --help) quorl_usage ;;
    -*) quorl_usage "$1" ;;
    *) positional+=("$1"); shift ;;
    esac
done
if [ "${#positional[@]}" -lt 1 ] || [ "${#positional[@]}" -gt 2 ]; then quorl_usage; fi
seconds="${positional[0]}"
image="${positional[1]:-}"
case "$seconds" in '' | *[!0-9]*) quorl_usage ;; esac
[ "$seconds" -ge 5 ] || { echo "viewer-soak: at least 5 seconds" >&2; exit 2; }
[ -n "$warmup" ] || warmup=$((seconds / 5))
view="$bin/quorl-view"
[ -x "$view" ] || { echo "viewer-soak: no $view (build first, or --bin DIR)" >&2; exit 2; }

keep=1
if [ -z "$out" ]; then
    out="$(mktemp -d "${TMPDIR:-/tmp}/quorl-soak.XXXXXX")"
    keep=0
fi
mkdir -p "$out"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    quorl_own_xvfb_stop
    [ "$keep" = 1 ] || rm -rf "$out"
}
trap cleanup EXIT

if [ -n "$image" ]; then
    size_of=("$image")
    image_args=("$image")
else
    size_of=(1000000x1000000)
    image_args=(--default-size 1000000x1000000)
fi
read -r iw ih < <("$view" --info "${size_of[@]}" |
    sed -n 's/^image *\([0-9]*\) x \([0-9]*\) pixels.*/\1 \2/p')
[ -n "${ih:-}" ] || { echo "viewer-soak: quorl-view --info ${size_of[*]} gave no size" >&2; exit 1; }

# Each round: a jump anywhere (zoom log-uniform 0.02..4, any turn), its
# settle, then a pan, a zoom and a pan again from there. Rounds of at least
# 300 frames, ten per second asked for: far more than a run can play.
rounds=$((seconds * 10))
[ "$rounds" -le 10000 ] || rounds=10000
awk -v seed="$seed" -v n="$rounds" -v w="$iw" -v h="$ih" 'BEGIN {
    srand(seed)
    print "size 1280x800"
    print "settle"
    for (i = 0; i < n; i++) {
        z = exp(log(0.02) + rand() * (log(4) - log(0.02)))
        printf "view %.5f %.1f %.1f %.1f\nsettle\n", z, rand() * w, rand() * h, rand() * 360
        printf "pan %d %d %d\n", int(rand() * 2401) - 1200, int(rand() * 1601) - 800, 100 + int(rand() * 100)
        printf "zoom %.4f %d\n", exp((rand() * 2 - 1) * log(8)), 50 + int(rand() * 50)
        printf "pan %d %d %d\n", int(rand() * 2401) - 1200, int(rand() * 1601) - 800, 100 + int(rand() * 100)
    }
}' >"$out/soak.txt"

quorl_own_xvfb

"$view" --play "$out/soak.txt" --texture-budget "$budget" "${image_args[@]}" \
    >"$out/soak.log" 2>&1 &
pid=$!
start=$(date +%s.%N)
: >"$out/rss.txt"
hwm=0
ended=""
while :; do
    sleep 1
    now=$(date +%s.%N)
    if ! status="$(cat "/proc/$pid/status" 2>/dev/null)"; then
        ended="ended by itself"
        break
    fi
    rss=$(printf '%s\n' "$status" | awk '/^VmRSS:/ { print $2 }')
    h=$(printf '%s\n' "$status" | awk '/^VmHWM:/ { print $2 }')
    # A zombie has neither line: it has ended.
    if [ -z "$rss" ]; then
        ended="ended by itself"
        break
    fi
    [ "$h" -le "$hwm" ] || hwm=$h
    awk -v t="$now" -v s="$start" -v r="$rss" 'BEGIN { printf "%.1f %d\n", t - s, r }' >>"$out/rss.txt"
    if awk -v t="$now" -v s="$start" -v d="$seconds" 'BEGIN { exit !(t - s >= d) }'; then
        break
    fi
done
if [ -n "$ended" ]; then
    rc=0
    wait "$pid" || rc=$?
    pid=""
    tail -n 20 "$out/soak.log"
    echo "soak: FAIL: quorl-view ended (exit $rc) before $seconds s"
    exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

limit=$((budget * 1024 + 500000000 / 1024))
awk -v warm="$warmup" -v hwm="$hwm" -v limit="$limit" -v budget="$budget" '
    { n++; if ($1 <= warm) { if ($2 > early) early = $2 } else { if ($2 > late) late = $2; last = $2 } }
    END {
        if (n == 0 || late == 0) { print "soak: FAIL: no samples after the warm-up"; exit 1 }
        growth = late - early
        bad = ""
        if (hwm > limit) bad = bad " peak above the limit;"
        if (growth > 48828) bad = bad " growth above 50 MB;"
        printf "soak: %d samples, peak RSS %d KiB (limit %d KiB: budget %d MiB + 500 MB), ", n, hwm, limit, budget
        printf "peak in the first %d s %d KiB, peak after %d KiB, last %d KiB, growth %d KiB (limit 48828 KiB = 50 MB): %s\n",
            warm, early, late, last, growth, bad == "" ? "pass" : "FAIL:" bad
        exit bad != ""
    }' "$out/rss.txt"
