#!/usr/bin/env bash
# quorl-view on 30000 x 20000 JPEG, PNG and TIFF files (made here, streamed
# out by libvips as they are written): each must open, give the right
# picture (against vipsthumbnail's, blurred, as PSNR) and stay within the
# memory bound: their textures (all levels: 3.2 GB) exceed the default
# texture budget, so each streams into a tile store on disk and is drawn
# from there, at a peak resident memory of at most 1.5 GB (llvmpipe keeps
# textures in host memory). Needs the native build (build/native). About a
# minute; 3.5 GB of disk at a time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/native/bin"
work="$root/build/large-image"
w=${QUORL_LARGE_W:-30000}
h=${QUORL_LARGE_H:-20000}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

textures="$("$bin/quorl-view" --info "${w}x${h}" | sed -n 's/^all levels .*(\([0-9]*\) bytes)$/\1/p')"
limit_kib=$(awk 'BEGIN { printf "%d", 1.5e9 / 1024 }')
echo "image ${w} x ${h}: texture bytes of all levels $textures, peak RSS limit $limit_kib KiB"

failed=0
for target in "big.jpg[Q=90]" "big.png[compression=1]" "big.tif[tile,compression=deflate]"; do
    file="${target%%\[*}"
    "$bin/quorl-view-check" --make-image "$target" "$w" "$h"
    [ "$file" = big.jpg ] && vipsthumbnail big.jpg -s 600x400 -o reference.png
    if ! /usr/bin/time -f "%M %e" -o time.txt "$bin/quorl-view" --snapshot "$file.png" \
        --size 600x400 --quiet "$file"; then
        echo "FAILED: quorl-view --snapshot $file"
        failed=1
        continue
    fi
    read -r peak secs <time.txt
    echo "$file: $(stat -c %s "$file") bytes, snapshot in $secs s, peak RSS $peak KiB"
    if [ "$peak" -gt "$limit_kib" ]; then
        echo "FAILED: $file: peak RSS $peak KiB above $limit_kib KiB"
        failed=1
    fi
    "$bin/quorl-view-check" --compare "$file.png" reference.png 30 || failed=1
    rm -f "$file"
done
exit $failed
