#!/usr/bin/env bash
# scripts/viewer-goals.sh [OPTIONS]: quorl-view's deep-zoom goals, measured.
# One line per goal (figure, limit, pass or FAIL), the raw outputs (scripts,
# the viewer's output, /usr/bin/time's, RSS samples) in the output folder.
# Exit status 1 if any goal fails. Meant for the release build.
#
#   a  100000² pyramidal JPEG TIFF: first frame (fitted, coarse) drawn
#      ≤ 250 ms after the file is opened (--play's "first frame")
#   b  --snapshot of it at fit: ≤ 2 s from start to PNG written (the middle
#      of three runs), peak RSS ≤ 1.2 GB
#   c  50 random jumps at 1280x800 (zoom 0.02..4 log-uniform, any point and
#      turn, fixed seed), each followed by a settle: p95 of the settles
#      ≤ 500 ms (the middle of three runs). The goal is for 8 cores: on
#      more, pinned to 0-7.
#   d  a fling at 1:1 over tiles not seen before (1920x1080, 64 px a frame):
#      no moving frame over 16.7 ms (middle of 3 runs) and stand-ins in at
#      most 1 % of the moving frames (most of 3)
#   e  soak of random jumps, pans and zooms (10 minutes, scripts/viewer-
#      soak.sh): peak RSS ≤ texture budget + 500 MB, growth after the first
#      minute (of a run under 5 minutes: its first fifth, 20 s at least)
#      ≤ 50 MB
#   f  30000x20000 plain JPEG: peak RSS ≤ 1.5 GB, and the sharp view
#      complete (--snapshot at fit and at 1:1 at its centre; --play to a
#      settled 1:1 view there) ≤ 1.5 × one `vips avg` of the file, timed in
#      the same run (each the middle of three rounds)
#
#   --quick            20000² TIFF, 6000x4000 JPEG, 60 s soak with a 128 MiB
#                      budget: a smoke test (the limits are the full-size
#                      ones)
#   --soak-seconds N   the soak's length (default 600; --quick 60)
#   --bin DIR          quorl-view's folder (default build/release/bin)
#   --images DIR       where the test images are kept, made there when absent
#                      (default build/goals-images): g100k.tif, j30k.jpg
#                      (--quick: g20k.tif, j6k.jpg)
#   --out DIR          raw outputs (default build/goals, or build/goals-quick)
# Needs vips (the command) and, without DISPLAY, Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/viewer-script.sh"

quick=0
soak=""
bin="$root/build/release/bin"
images="$root/build/goals-images"
out=""
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1; shift ;;
    --soak-seconds) soak="$2"; shift 2 ;;
    --bin) bin="$2"; shift 2 ;;
    --images) images="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h | --help) quorl_usage ;;
    *) quorl_usage "$1" ;;
    esac
done
if [ "$quick" = 1 ]; then
    : "${soak:=60}" "${out:=$root/build/goals-quick}"
    tiff="$images/g20k.tif"
    jpeg="$images/j6k.jpg"
else
    : "${soak:=600}" "${out:=$root/build/goals}"
    tiff="$images/g100k.tif"
    jpeg="$images/j30k.jpg"
fi
view="$bin/quorl-view"
[ -x "$view" ] || { echo "viewer-goals: no $view (cmake --preset release && cmake --build build/release)" >&2; exit 2; }
command -v vips >/dev/null || { echo "viewer-goals: needs the vips command" >&2; exit 2; }
mkdir -p "$images" "$out"
trap quorl_own_xvfb_stop EXIT

# Zone plates replicated: libvips streams them into the file, so no
# uncompressed full-size intermediate is ever written (100000² would be
# 30 GB). The pieces go in a scratch folder next to the image, and the image
# takes its name only once complete.
make_image() { # OUT TARGET_OPTIONS TILE_W TILE_H ACROSS DOWN
    local file=$1 opts=$2 tmp
    [ -s "$file" ] && return 0
    echo "making $file (${3}x${4} zone plate, ${5} x ${6})"
    tmp="$(mktemp -d "$images/make.XXXXXX")"
    vips zone "$tmp/z.v" "$3" "$4"
    vips linear "$tmp/z.v" "$tmp/zz.v" 127 128 --uchar
    vips bandjoin "$tmp/zz.v $tmp/zz.v $tmp/zz.v" "$tmp/z3.v"
    rm -f "$tmp/z.v" "$tmp/zz.v"
    local ext=${file##*.}
    vips replicate "$tmp/z3.v" "${tmp}/out.${ext}[${opts}]" "$5" "$6"
    mv "$tmp/out.$ext" "$file"
    rm -rf "$tmp"
}
if [ "$quick" = 1 ]; then
    make_image "$tiff" tile,pyramid,compression=jpeg,Q=75,bigtiff 4000 4000 5 5
    make_image "$jpeg" Q=85 3000 2000 2 2
else
    make_image "$tiff" tile,pyramid,compression=jpeg,Q=75,bigtiff 10000 10000 10 10
    make_image "$jpeg" Q=85 6000 5000 5 4
fi

quorl_own_xvfb

size_of() { # IMAGE -> "W H"
    "$view" --info "$1" | sed -n 's/^image *\([0-9]*\) x \([0-9]*\) pixels.*/\1 \2/p'
}
read -r tw th < <(size_of "$tiff")
read -r jw jh < <(size_of "$jpeg")

cores=$(nproc)
cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
renderer="$("$view" --snapshot "$out/renderer.png" --default-size 64x64 |
    sed -n 's/.* on \(.*\), OpenGL .*/\1/p')"
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $cores cores ($cpu), $(awk '/^MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
    echo "renderer: $renderer"
    echo "images: $tiff (${tw}x${th}), $jpeg (${jw}x${jh})"
} | tee "$out/goals.txt"

failed=0
# verdict GOAL TEXT FIGURE LIMIT: pass when FIGURE <= LIMIT.
verdict() {
    local result=pass
    awk -v f="$3" -v l="$4" 'BEGIN { exit !(f <= l) }' || { result=FAIL; failed=1; }
    printf '%s  %s: %s\n' "$1" "$2" "$result" | tee -a "$out/goals.txt"
}
# Runs quorl-view under /usr/bin/time; sets secs and peak (KiB).
timed() { # NAME ARGS...
    local name=$1
    shift
    /usr/bin/time -f '%e %M' -o "$out/$name.time" "$@" >"$out/$name.log" 2>&1 || {
        cat "$out/$name.log"
        echo "viewer-goals: $name: '$*' failed" >&2
        exit 1
    }
    read -r secs peak <"$out/$name.time"
}
# The play's summary: frame median and p99, first frame, settle p95 (ms),
# frames with stand-ins; the moving frames' count, longest (ms) and those
# with stand-ins; assigned by eval.
median="" p99="" standins="" first="" settle95="" mframes="" mmax="" mstandins=""
play_figures() { # LOG
    sed -n 's/^play: .* frame ms median \([0-9.]*\) p99 \([0-9.]*\) .*stand-ins \([0-9]*\)$/median=\1 p99=\2 standins=\3/p' "$1"
    sed -n 's/^play: \([0-9]*\) moving frames ([^)]*), ms .* max \([0-9.]*\); \([0-9]*\) with stand-ins.*/mframes=\1 mmax=\2 mstandins=\3/p' "$1"
    sed -n 's/^play: first frame \([0-9]*\) ms after opening.*/first=\1/p' "$1"
    sed -n 's/.* settles, ms median [0-9]* p95 \([0-9]*\) .*/settle95=\1/p' "$1"
}
gb_kib() { awk -v g="$1" 'BEGIN { printf "%d", g * 1e9 / 1024 }'; }
# Lines "VALUE [PEAK]" of three runs on stdin: "middle highest-peak all",
# all being the values in order, comma-separated.
middle_of() {
    sort -n | awk '
        { s[NR] = $1; if ($2 > top) top = $2; all = all (NR > 1 ? ", " : "") $1 }
        END { print s[2], top + 0, all }'
}

# a: the first frame of the default 1280x800 window, fitted.
printf 'size 1280x800\nsettle\n' >"$out/a.txt"
timed a "$view" --play "$out/a.txt" "$tiff"
eval "$(play_figures "$out/a.log")"
verdict a "first frame $first ms after opening (limit 250 ms)" "$first" 250

# b: the default snapshot size (fitted into 2048x2048). Three runs, the
# middle one's figures: one run on a shared machine is a neighbour's verdict.
b_runs=""
for i in 1 2 3; do
    timed "b-$i" "$view" --snapshot "$out/b.png" "$tiff"
    b_runs+="$secs $peak"$'\n'
done
read -r secs peak all < <(printf '%s' "$b_runs" | middle_of)
verdict b "snapshot at fit $secs s wall, middle of 3 ($all s; limit 2 s)" "$secs" 2
verdict b "snapshot at fit peak RSS $peak KiB, highest of 3 (limit 1.2 GB = $(gb_kib 1.2) KiB)" "$peak" "$(gb_kib 1.2)"

# c: no settle before the first jump, so that the 50 settles are the jumps'.
awk -v w="$tw" -v h="$th" 'BEGIN {
    srand(20261219)
    print "size 1280x800"
    for (i = 0; i < 50; i++) {
        z = exp(log(0.02) + rand() * (log(4) - log(0.02)))
        printf "view %.5f %.1f %.1f %.1f\nsettle\n", z, rand() * w, rand() * h, rand() * 360
    }
}' >"$out/c.txt"
pin=()
pinned="not pinned"
if [ "$cores" -gt 8 ]; then
    pin=(taskset -c 0-7)
    pinned="pinned to cores 0-7 of $cores"
fi
# Three runs, the middle p95: a neighbour's load on a shared machine once
# took a single run from its usual 260-290 ms to 522.
c_runs=""
for i in 1 2 3; do
    timed "c-$i" "${pin[@]}" "$view" --play "$out/c.txt" "$tiff"
    eval "$(play_figures "$out/c-$i.log")"
    c_runs+="$settle95"$'\n'
done
read -r settle95 _ all < <(printf '%s' "$c_runs" | middle_of)
verdict c "50 random jumps at 1280x800, settle p95 $settle95 ms, middle of 3 ($all ms; $pinned; limit 500 ms)" "$settle95" 500

# d: a fling at 1:1 in a 1920x1080 window, 64 px a frame right then down,
# over tiles not seen before: what a user notices is a dropped frame or a
# blurred patch, so the longest moving frame (--play's "moving frames": the
# settle before the pan is not one) and the moving frames drawn with
# stand-ins. Three runs, the middle longest frame and the most stand-ins.
printf 'size 1920x1080\nview 1 %d %d\nsettle\npan 25600 0 400\npan 0 19200 300\n' \
    $((tw / 5)) $((th / 5)) >"$out/d.txt"
d_runs=""
for i in 1 2 3; do
    timed "d-$i" "$view" --play "$out/d.txt" --texture-budget 2048 "$tiff"
    eval "$(play_figures "$out/d-$i.log")"
    d_runs+="$mmax $mstandins $mframes"$'\n'
done
read -r mmax _ all < <(printf '%s' "$d_runs" | middle_of)
read -r mstandins mframes < <(printf '%s' "$d_runs" | sort -k2,2n | tail -n 1 | cut -d' ' -f2,3)
verdict d "fling, longest moving frame $mmax ms, middle of 3 ($all ms; limit 16.7 ms)" "$mmax" 16.7
share=$(awk -v s="$mstandins" -v n="$mframes" 'BEGIN { printf "%.2f", 100 * s / n }')
verdict d "fling, moving frames with stand-ins $mstandins of $mframes ($share %), most of 3 (limit 1 %)" "$share" 1

# e: --quick with a 128 MiB budget, which its short warm-up fills.
echo "e  soak of $soak s running..." >&2
# A fifth of the run, within 20 s (the textures take about that long to
# fill a 128 MiB budget from the TIFF) and the first minute.
warm=$((soak / 5))
[ "$warm" -ge 20 ] || warm=20
[ "$warm" -le 60 ] || warm=60
budget=512
[ "$quick" = 0 ] || budget=128
soak_rc=0
"$root/scripts/viewer-soak.sh" --bin "$bin" --out "$out/e" --budget "$budget" --warmup "$warm" \
    "$soak" "$tiff" >"$out/e.log" 2>&1 || soak_rc=$?
soak_line="$(grep '^soak:' "$out/e.log" | tail -n 1 | sed 's/^soak: //; s/: \(pass\|FAIL.*\)$//')"
if [ "$soak_rc" = 0 ]; then soak_result=pass; else soak_result=FAIL; failed=1; fi
printf 'e  soak %s s, budget %s MiB: %s: %s\n' "$soak" "$budget" "$soak_line" "$soak_result" | tee -a "$out/goals.txt"

# f: the file's bytes are in the page cache before anything is timed. The
# sharp view is timed three ways: a snapshot at fit, a 1:1 snapshot at the
# centre, and the play. Three rounds of `vips avg` and the three, in turn,
# and the middle of each: on a shared machine one run is a neighbour's
# verdict, and the rounds keep each ratio's two sides close in time.
cat "$jpeg" >/dev/null
printf 'size 1280x800\nsettle\nview 1 %d %d\nsettle\n' $((jw / 2)) $((jh / 2)) >"$out/f.txt"
declare -A f_runs=()
for i in 1 2 3; do
    timed "f-vips-$i" vips avg "$jpeg"
    f_runs[vips]+="$secs $peak"$'\n'
    timed "f-snapshot-$i" "$view" --snapshot "$out/f.png" "$jpeg"
    f_runs[snapshot]+="$secs $peak"$'\n'
    timed "f-sharp-$i" "$view" --snapshot "$out/f-sharp.png" --size 1280x800 --zoom 1 \
        --at $((jw / 2)),$((jh / 2)) "$jpeg"
    f_runs[sharp]+="$secs $peak"$'\n'
    timed "f-play-$i" "$view" --play "$out/f.txt" "$jpeg"
    f_runs[play]+="$secs $peak"$'\n'
done
middle() { printf '%s' "${f_runs[$1]}" | middle_of; } # NAME: of its three runs
read -r vips_secs _ vips_all < <(middle vips)
limit=$(awk -v v="$vips_secs" 'BEGIN { printf "%.2f", 1.5 * v }')
read -r secs peak all < <(middle snapshot)
verdict f "snapshot at fit $secs s wall, middle of 3 ($all s; limit 1.5 x vips avg $vips_secs s, middle of $vips_all, = $limit s)" "$secs" "$limit"
verdict f "snapshot at fit peak RSS $peak KiB, highest of 3 (limit 1.5 GB = $(gb_kib 1.5) KiB)" "$peak" "$(gb_kib 1.5)"
read -r secs peak all < <(middle sharp)
verdict f "1:1 snapshot at the centre $secs s wall, middle of 3 ($all s; limit $limit s)" "$secs" "$limit"
verdict f "1:1 snapshot peak RSS $peak KiB (limit $(gb_kib 1.5) KiB)" "$peak" "$(gb_kib 1.5)"
read -r secs peak all < <(middle play)
# A settle taken while the file still streams into the store has no tiles
# to wait for: the play is then over before the sharp view is drawn.
loaded="$(sed -n 's/^play: .*, tiles loaded \([0-9]*\),.*/\1/p' "$out/f-play-1.log")"
textures="$("$view" --info "$jpeg" | sed -n 's/^all levels .*(\([0-9]*\) bytes)$/\1/p')"
if [ "${loaded:-0}" -gt 0 ] || [ "$textures" -le $((512 * 1048576)) ]; then
    verdict f "play to a settled 1:1 view $secs s wall, middle of 3 ($all s; limit $limit s)" "$secs" "$limit"
else
    failed=1
    printf 'f  play to a settled 1:1 view: no tile was drawn (the settles ended while the file streamed; %s s wall): FAIL\n' \
        "$secs" | tee -a "$out/goals.txt"
fi
verdict f "play peak RSS $peak KiB (limit $(gb_kib 1.5) KiB)" "$peak" "$(gb_kib 1.5)"

echo "raw outputs: $out" | tee -a "$out/goals.txt"
exit $failed
