#!/usr/bin/env bash
# valgrind memcheck over the native suites (build/native, built first):
# the unit and API suites whole, the model test on fewer seeds, a short
# soak, quorl-view's checks but the slowest and one quorl-view snapshot of a
# file, in parallel. llvmpipe generates code at run time, hence
# --smc-check=all-non-file, and runs on one thread (LP_NUM_THREADS=1) so
# that valgrind's serialised threads do not crawl. Logs in build/valgrind/.
# Exit status non-zero on any memcheck error or failing suite.
#
# libvips loads its optional format modules in vips_init. The JPEG XL one
# links libhwy, whose start-up code runs instructions that valgrind 3.19 does
# not know on CPUs with AVX-512 (SIGILL, "Illegal opcode"); no file of ours
# is JPEG XL, so quorl-view runs here with a module folder of its own that
# holds every module but that one. A run that still dies on an instruction
# valgrind cannot decode, inside a system library rather than ours, is
# reported as not run on this CPU, by name, and does not fail the script;
# the same in our own code fails it.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ -z "${QUORL_VALGRIND_NO_BUILD:-}" ]; then
    cmake --preset native >/dev/null && cmake --build --preset native -j "$(nproc)" >/dev/null || exit 1
fi
bin="$root/build/native/bin"
logs="$root/build/valgrind"
mkdir -p "$logs"
export LP_NUM_THREADS=1

vips_modules="$(ls -d /usr/lib/*/vips-modules-* 2>/dev/null | head -1)"
if [ -n "$vips_modules" ]; then
    # libvips looks in $VIPSHOME/<its libdir's last part>/vips-modules-X.Y.
    vips_home="$logs/vips-home"
    vips_own="$vips_home/$(basename "$(dirname "$vips_modules")")/$(basename "$vips_modules")"
    rm -rf "$vips_home"
    mkdir -p "$vips_own"
    for m in "$vips_modules"/*.so; do
        case "$(basename "$m")" in
        vips-jxl.so) ;;
        *) ln -s "$m" "$vips_own/" ;;
        esac
    done
    export VIPSHOME="$vips_home"
fi

run() { # name, command...
    local name=$1
    shift
    valgrind --tool=memcheck --smc-check=all-non-file --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$root/tests/sanitizers/valgrind.supp" --num-callers=30 \
        --log-file="$logs/$name.valgrind.log" "$@" >"$logs/$name.out" 2>&1
    echo $? >"$logs/$name.rc"
}

run unit "$bin/quorl_unit_tests" &
# The 2.24 GB grid test only measures allocation; under memcheck's shadow
# memory it would cost minutes and prove nothing more.
run api "$bin/quorl_api_tests" --gtest_filter=-QuorlTest.GridPastThe32BitArrayLimitOnlyOn64Bits &
QUORL_MODEL_SEEDS=4 run model "$bin/quorl_model_tests" &
run soak "$bin/quorl_soak" --cycles 300 &
# quorl-view's checks write their files where they run. Left out: the
# quality measurements, and three checks that take a minute between them
# here: two pyramid checks on large images (the levels built from bands, and
# levels that do not fit dropped) and the self-test of the frame comparison;
# and two checks of the generated tiles, arithmetic only: every level
# against the one below (80 s here) and eight threads reading the same
# regions (100 s: memcheck runs one thread at a time, so it proves little
# there); and the tiled frames' table of scales, turns and opacities (a few
# hundred frames checked pixel by pixel; the other drawing checks take the
# same paths); the frames of pyramids whose levels skip octaves (pixel
# checks over synthetic levels up to 8192 wide: 105 s here), and a script's
# settles over views that can never complete (a settle is capped at 10 s,
# and under memcheck the first frames of the over-budget view take about as
# long); and the hostile files' checks: their substance is quorl-view run
# as a child, which memcheck does not follow, and making their Deep Zoom
# fixtures (vips_dzsave) hung in libvips' thread pool under memcheck in two
# runs of three. For the same two reasons the remote frames and exit
# statuses (quorl-view a child, fixtures by vips_dzsave) and the check of
# libvips' static IIIF trees are left out; the transport and the remote
# source, with their transfer threads, run. The asan preset runs them all
# but the quality ones.
viewer_work="$logs/viewer-work"
rm -rf "$viewer_work"
mkdir -p "$viewer_work"
viewer_skip=('Quality.*' Pyramid.LevelsThatDoNotFitAreDroppedAndTheOthersKept
    Pyramid.LevelsBuiltFromBandsMatchTheDirectComputation RenderCheck.OnePixelShiftIsCaught
    PatternTiles.EachLevelIsTheFinerOneHalved PatternTiles.ThreadsReadingTheSameRegionsGetTheSamePixels
    TileDrawing.TileBordersHaveNoCracksAndNoDoubleBlend
    TiledView.LevelsThatSkipOctavesAreDrawnAtTheirOwnScale TiledView.ScriptSettleEndsWhenNothingMoreCanCome
    'Hostile.*' 'ServedImages.*' IiifInfo.StaticRequestsAreTheFilesLibvipsWrites)
(cd "$viewer_work" &&
    run viewer "$bin/quorl-view-check" --gtest_filter=-"$(IFS=:; echo "${viewer_skip[*]}")") &
# A file of three bands: libvips streaming on the decode thread, the
# pyramid, the frame and the PNG written.
"$bin/quorl-view-check" --make-image "$viewer_work/bands.jpg" 1200 1100 >/dev/null
run snapshot "$bin/quorl-view" --snapshot "$viewer_work/bands.png" --size 240x220 "$viewer_work/bands.jpg" &
wait

# Prints the library in which valgrind met an instruction it cannot decode,
# when the innermost frame of the SIGILL is a system library (not under this
# tree); status 1 otherwise, our own code included.
undecodable_outside() { # VALGRIND-LOG
    grep -q "unhandled instruction bytes" "$1" || return 1
    local frame lib
    frame="$(sed -n '/Process terminating with default action of signal 4/,$ {
        /^==[0-9]*== *at 0x/ { p; q } }' "$1")"
    lib="$(printf '%s\n' "$frame" | sed -n 's/.*(in \(\/[^)]*\))$/\1/p')"
    [ -n "$lib" ] && [[ "$lib" != "$root"/* ]] || return 1
    echo "$lib"
}

status=0
not_run=()
for name in unit api model soak viewer snapshot; do
    rc=$(cat "$logs/$name.rc")
    summary=$(grep -h "ERROR SUMMARY" "$logs/$name.valgrind.log" | tail -1 | sed 's/^==[0-9]*== //')
    if [ "$rc" != 0 ] && lib="$(undecodable_outside "$logs/$name.valgrind.log")"; then
        echo "$name: NOT RUN under valgrind on this CPU: $(valgrind --version) cannot decode an instruction in $lib"
        not_run+=("$name")
        continue
    fi
    echo "$name: exit $rc; $summary"
    if [ "$rc" != 0 ]; then
        status=1
        tail -20 "$logs/$name.out"
        grep -v "^==[0-9]*== *$" "$logs/$name.valgrind.log" | tail -60
    fi
done
if [ ${#not_run[@]} -ne 0 ]; then
    echo "valgrind: not run on this CPU: ${not_run[*]}"
fi
exit $status
