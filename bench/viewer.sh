#!/usr/bin/env bash
# quorl-view --snapshot of a large grainy JPEG against libvips decoding the
# same file once (`vips avg`, the decode plus a sum), in one run, best of
# REPS each; appends the figures to OUT/performance.md.
#   bench/viewer.sh OUT SMOKE(0|1) BIN
set -euo pipefail
out=$1 smoke=$2 bin=$3
w=30000 h=20000 reps=3
if [ "$smoke" = 1 ]; then w=3000 h=2000 reps=1; fi
work="$(mktemp -d "${TMPDIR:-/tmp}/quorl-bench-viewer.XXXXXX")"
trap 'rm -rf "$work"' EXIT
file="$work/grain.jpg"
"$bin/quorl-view-check" --make-image "$file[Q=90]" "$w" "$h" noisy

best() { # command... : the shortest wall time of REPS runs, and the peak RSS of the last
    local t b=""
    for _ in $(seq "$reps"); do
        /usr/bin/time -f "%e %M" -o "$work/t" "$@" >/dev/null 2>&1
        t="$(cut -d' ' -f1 "$work/t")"
        if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then b=$t; fi
    done
    echo "$b $(cut -d' ' -f2 "$work/t")"
}
read -r vips_s vips_kb < <(best vips avg "$file")
read -r view_s view_kb < <(best "$bin/quorl-view" --snapshot "$work/shot.png" --size 600x400 --quiet "$file")
ratio=$(awk -v a="$view_s" -v b="$vips_s" 'BEGIN { printf "%.2f", a / b }')
size=$(stat -c %s "$file")
textures="$("$bin/quorl-view" --info "${w}x${h}" | sed -n 's/^all levels .*(\([0-9]*\) bytes)$/\1/p')"
echo "viewer: ${w}x${h} JPEG: vips ${vips_s} s, quorl-view ${view_s} s, ratio $ratio" >&2
cat >>"$out/performance.md" <<MD

## quorl-view: a ${w} × ${h} JPEG

\`bench/viewer.sh\` (run by \`scripts/bench.sh\`): a grainy ${w} × ${h} JPEG
($size bytes, Q 90), best of $reps runs each, one run of the machine:

| | wall time | peak RSS |
|---|---|---|
| \`vips avg\` (libvips decodes the file once) | ${vips_s} s | ${vips_kb} KiB |
| \`quorl-view --snapshot --size 600x400\` (decode, all pyramid levels uploaded, one frame) | ${view_s} s | ${view_kb} KiB |
| ratio | **${ratio} ×** | |

Texture bytes of all levels: $textures (llvmpipe keeps them in host memory).
MD
