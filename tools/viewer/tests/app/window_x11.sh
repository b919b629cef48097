#!/usr/bin/env bash
# quorl-view's GLFW window driven as a user drives it: real input events
# through the X test extension (xdotool) on an Xvfb of its own (never the
# display the tests were started from: the events would go to its user's
# pointer and keyboard), and screenshots of the window (ImageMagick's import).
#   window_x11.sh QUORL_VIEW SCRIPTS_DIR
# Exit 77 (skipped) when xdotool, ImageMagick or the vips tool is missing.
set -euo pipefail
view=$1
scripts=$2
for tool in xdotool import compare vips; do
    command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
# zink as the driver runs start it (no kopper) draws the window where X's
# GetImage does not see it: every screenshot is black, whatever was drawn.
# Its pixels are checked offscreen by quorl-view-check on zink.
if [ "${GALLIUM_DRIVER:-}" = zink ]; then
    echo "zink: the window's screenshots come back black from Xvfb: skipped"
    exit 77
fi
. "$scripts/xvfb.sh"
# Under AddressSanitizer the window's process ends with a few hundred bytes
# the X and GL driver modules left, unloaded by then: unnamed, they cannot be
# suppressed. The window's own code is checked for leaks where it is drawn
# offscreen (quorl-view-check); here the sanitizer still checks every access.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

work="$(mktemp -d "${TMPDIR:-/tmp}/quorl-window.XXXXXX")"
pid=""
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    [ -z "$QUORL_XVFB_PID" ] || quorl_xvfb_stop
    rm -rf "$work"
}
trap cleanup EXIT
# No Wine here: the stop would end a caller's Wine server.
unset WINEPREFIX DISPLAY
quorl_xvfb_start
cd "$work"
fail() { echo "FAIL: $*" >&2; echo "--- its output:" >&2; cat log >&2; exit 1; }

# 2400 x 1600 fitted into 640 x 400: zoom 0.25, the overview 80 x 53.3 with
# its top-right corner at (627, 13) and 30 image pixels to each of its own.
"$view" --snapshot img.png --size 2400x1600 --zoom 1 --quiet
"$view" --size 640x400 img.png >log 2>&1 &
pid=$!
win=""
for _ in $(seq 1 100); do
    win="$(xdotool search --name '^img.png - 2400 x 1600' 2>/dev/null | head -n 1 || true)"
    [ -n "$win" ] && break
    sleep 0.1
done
[ -n "$win" ] || fail "no window"
xdotool windowfocus --sync "$win"

# C, then the view it printed: "ZOOM X Y" of its --play line.
shared=0
share() {
    xdotool key c
    for _ in $(seq 1 50); do
        [ "$(grep -c '^view ' log || true)" -gt "$shared" ] && break
        sleep 0.1
    done
    shared=$((shared + 1))
    [ "$(grep -c '^view ' log || true)" -ge "$shared" ] || fail "C printed nothing"
    grep '^view ' log | tail -n 1 | awk '{print $2, $3, $4}'
}
# Within a hundredth of a pixel.
expect_view() { # WHAT ZOOM X Y
    local got
    got="$(share)"
    awk -v g="$got" -v z="$2" -v x="$3" -v y="$4" 'BEGIN {
        split(g, v, " ")
        d = (v[1] - z) ^ 2 + (v[2] - x) ^ 2 + (v[3] - y) ^ 2
        exit d < 1e-4 ? 0 : 1 }' || fail "$1: view $got, not $2 $3 $4"
    echo "ok: $1 (view $got)"
}

expect_view "fitted" 0.25 1200 800
# Image point (720, 600) under (200, 150) stays there, twice as large.
xdotool mousemove --window "$win" 200 150 click --repeat 2 --delay 80 1
expect_view "double click" 0.5 960 700
# A click on the overview: the view goes to the point under it.
sleep 0.6 # not a double click with the last one
xdotool mousemove --window "$win" 607 26 click 1
expect_view "click on the overview" 0.5 1800 390
# A drag along it: the view follows, step by step.
xdotool mousemove --window "$win" 560 20 mousedown 1
for step in 1 2 3; do
    xdotool mousemove --window "$win" $((560 + 10 * step)) $((20 + 10 * step))
    expect_view "drag on the overview, step $step" 0.5 $(((13 + 10 * step) * 30)) \
        $(((7 + 10 * step) * 30))
done
xdotool mouseup 1

# Turned by R, the outline on the overview is the window's, turned: every
# outline pixel within a pixel of it, and every point of it inside the
# overview's panel drawn. Worked out here from the view C prints (its --play
# line: zoom, centre, turn) and the overview's place: 30 image pixels to one
# of its own, its image's top-left corner at (547, 13).
xdotool key r
share >/dev/null
sleep 0.3
import -window "$win" turned.png
read -r zoom cx cy angle < <(grep '^view ' log | tail -n 1 | awk '{print $2, $3, $4, $5}')
[ "$angle" = 15 ] || fail "R turned the view to $angle degrees"
convert turned.png -crop 100x72+540+0 -depth 8 txt:- | awk -v z="$zoom" -v cx="$cx" \
    -v cy="$cy" -v a="$angle" '
    function seg(px, py, i,   ax, ay, bx, by, dx, dy, t) {
        ax = X[i]; ay = Y[i]; bx = X[(i + 1) % 4]; by = Y[(i + 1) % 4]
        dx = bx - ax; dy = by - ay
        t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
        t = t < 0 ? 0 : (t > 1 ? 1 : t)
        return sqrt((px - ax - t * dx) ^ 2 + (py - ay - t * dy) ^ 2)
    }
    BEGIN {
        r = a * atan2(0, -1) / 180; c = cos(r); s = sin(r)
        split("0 640 640 0", wx, " "); split("0 0 400 400", wy, " ")
        for (i = 0; i < 4; ++i) {
            dx = (wx[i + 1] - 320) / z; du = (200 - wy[i + 1]) / z
            ix = cx + c * dx + s * du; iy = cy - (-s * dx + c * du)
            X[i] = 547 + ix / 30 - 540; Y[i] = 13 + iy / 30
        }
    }
    /#FFD600/ {
        split($1, p, "[,:]"); x = p[1] + 0.5; y = p[2] + 0.5; lit[p[1] "," p[2]] = 1; n++
        d = 1e9
        for (i = 0; i < 4; ++i) { e = seg(x, y, i); if (e < d) d = e }
        if (d > 1.0) { printf "outline pixel %d,%d is %.2f from the view\n", p[1] + 540, p[2], d; bad++ }
    }
    END {
        # The panel: 540..637 across, 0..70 down (the image 547..627, 13..66).
        for (i = 0; i < 4; ++i)
            for (t = 0; t <= 1; t += 1 / 64) {
                x = X[i] + t * (X[(i + 1) % 4] - X[i]); y = Y[i] + t * (Y[(i + 1) % 4] - Y[i])
                if (x < 5 || x > 95 || y < 5 || y > 65) continue
                found = 0
                for (ddx = -1; ddx <= 1; ++ddx)
                    for (ddy = -1; ddy <= 1; ++ddy)
                        if ((int(x) + ddx) "," (int(y) + ddy) in lit) found = 1
                if (!found) { printf "nothing drawn near %.1f,%.1f\n", x + 540, y; bad++ }
            }
        if (n < 20) { print "only " n " outline pixels"; bad++ }
        exit bad > 0
    }' || fail "the outline on the overview is not the view"
echo "ok: the outline on the overview is the turned view within a pixel"

# Full screen (the whole Xvfb screen) and back, the view's centre and zoom
# kept.
size() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'; }
xdotool key F11
for _ in $(seq 1 50); do [ "$(size)" = 1280x1024 ] && break; sleep 0.1; done
[ "$(size)" = 1280x1024 ] || fail "F11: the window is $(size)"
expect_view "full screen" "$zoom" "$cx" "$cy"
xdotool key F11
for _ in $(seq 1 50); do [ "$(size)" = 640x400 ] && break; sleep 0.1; done
[ "$(size)" = 640x400 ] || fail "F11 again: the window is $(size)"
expect_view "back from full screen" "$zoom" "$cx" "$cy"

# The overview in the window, then gone with N.
sleep 0.3
import -window "$win" with.png
xdotool key n
sleep 0.5
import -window "$win" without.png
differ="$(compare -metric AE with.png without.png null: 2>&1 || true)"
[ "$differ" -gt 1000 ] || fail "N changed $differ pixels"
for shot in with without; do
    convert "$shot.png" -fill black -draw 'rectangle 540,0 639,72' "$shot-masked.png"
done
outside="$(compare -metric AE with-masked.png without-masked.png null: 2>&1 || true)"
[ "$outside" = 0 ] || fail "the overview changed $outside pixels outside its corner"
echo "ok: the overview shows in its corner only, N hides it"

# H shows the help over the picture, any other key hides it.
xdotool key h
sleep 0.5
import -window "$win" help.png
xdotool key x
sleep 0.5
import -window "$win" nohelp.png
differ="$(compare -metric AE help.png without.png null: 2>&1 || true)"
[ "$differ" -gt 10000 ] || fail "H changed only $differ pixels"
differ="$(compare -metric AE nohelp.png without.png null: 2>&1 || true)"
[ "$differ" = 0 ] || fail "the help left $differ pixels behind"
echo "ok: H shows the help, another key hides it"

# C's command, run, draws the window's frame; P saves the same. P reads the
# window's own pixels: exactly. The snapshot draws into a framebuffer object,
# which Mesa rasterises the right way up where a window's rows run top down:
# a texel weight on the edge of a rounding may come out one level apart
# (one pixel of 256000 in this turned view), never more.
command="$(xdotool key c; sleep 0.5; grep '^quorl-view --snapshot' log | tail -n 1)"
xdotool key p
sleep 0.5
eval "\"\$view\" ${command#quorl-view } --quiet" >/dev/null
differ="$(compare -metric AE without.png quorl-view-0001.png null: 2>&1 || true)"
[ "$differ" = 0 ] || fail "P's file differs from the window in $differ pixels"
differ="$(compare -metric AE -fuzz 0.5% without.png view.png null: 2>&1 || true)"
[ "$differ" = 0 ] || fail "C's command drew $differ pixels more than a level off the window's ($command)"
off="$(compare -metric AE without.png view.png null: 2>&1 || true)"
[ "$off" -le 64 ] || fail "C's command drew $off pixels a level off the window's ($command)"
grep -qx 'quorl-view-0001.png' log || fail "P did not print its file's name"
echo "ok: C's command and P's file draw the window's frame"

close_window() {
    xdotool key Escape
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    wait "$pid" || fail "quorl-view exited with $?"
    pid=""
}
close_window
echo "ok: Esc closes the window"

# A TIFF that says what its pixels measure (4 a millimetre): the scale bar
# in the bottom-left corner, S hiding it, nothing else changed.
vips tiffsave img.png res.tif --xres 4 --yres 4
"$view" --size 640x400 res.tif >log 2>&1 &
pid=$!
win=""
for _ in $(seq 1 100); do
    win="$(xdotool search --name '^res.tif - 2400 x 1600' 2>/dev/null | head -n 1 || true)"
    [ -n "$win" ] && break
    sleep 0.1
done
[ -n "$win" ] || fail "no window for res.tif"
xdotool windowfocus --sync "$win"
sleep 0.3
import -window "$win" bar.png
xdotool key s
sleep 0.5
import -window "$win" nobar.png
differ="$(compare -metric AE bar.png nobar.png null: 2>&1 || true)"
[ "$differ" -gt 100 ] || fail "S changed only $differ pixels"
for shot in bar nobar; do
    convert "$shot.png" -fill black -draw 'rectangle 0,300 260,399' "$shot-masked.png"
done
differ="$(compare -metric AE bar-masked.png nobar-masked.png null: 2>&1 || true)"
[ "$differ" = 0 ] || fail "the scale bar changed $differ pixels outside its corner"
# Fitted, a window pixel is 4 image pixels, 1 mm: the bar is 20 cm, 200
# pixels along its middle row (row 382 of the panel at 10,360).
white="$(convert bar.png -crop 220x1+10+382 -depth 8 txt:- | grep -c '#FFFFFF' || true)"
[ "$white" = 200 ] || fail "the scale bar is $white pixels long, not 200"
close_window
echo "ok: the scale bar shows in its corner only (200 pixels for 20 cm), S hides it"
