#!/usr/bin/env bash
# The Quorl demo. Installs what is missing (Debian 12), builds the library and
# quorl-view (preset native), then draws the generated 10000 x 7000 default
# image - fitted, with a turned, translucent copy over it - into
# build/demo/quorl-demo.png without any window or display.
#
#   scripts/demo.sh                    render build/demo/quorl-demo.png
#   scripts/demo.sh --window [IMAGE]   open the interactive viewer (needs a display)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

window=0
image=()
while [ $# -gt 0 ]; do
    case "$1" in
    --window) window=1 ;;
    -h | --help)
        sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "demo.sh: unknown option $1 (try --help)" >&2
        exit 2
        ;;
    *) image+=("$1") ;;
    esac
    shift
done
if [ ${#image[@]} -gt 0 ] && [ "$window" = 0 ]; then
    echo "demo.sh: an image is shown with --window IMAGE" >&2
    exit 2
fi

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

t0=$(now)
. scripts/deps.sh
quorl_install_demo_deps
t1=$(now)

echo "== building quorl-view (preset native)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target quorl-view
t2=$(now)
viewer="$root/build/native/bin/quorl-view"

if [ "$window" = 1 ]; then
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        echo "demo.sh: --window needs a display (DISPLAY is not set); without one," >&2
        echo "         scripts/demo.sh renders the demo frame to a PNG" >&2
        exit 1
    fi
    echo "== quorl-view: drag pans, wheel zooms, arrows pan, R / Shift+R turn, [ ] opacity, F fit, 1 is 1:1, 0 reset, Esc quits"
    exec "$viewer" "${image[@]}"
fi

out="$root/build/demo/quorl-demo.png"
mkdir -p "$(dirname "$out")"
echo "== rendering the demo frame (headless EGL)"
"$viewer" --snapshot "$out" --size 1600x1000 --demo
t3=$(now)

echo
echo "demo frame: $out"
echo "timings:    dependencies $(secs "$t0" "$t1") s, build $(secs "$t1" "$t2") s, render $(secs "$t2" "$t3") s (total $(secs "$t0" "$t3") s)"
