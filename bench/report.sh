#!/usr/bin/env bash
# Turns the lines scripts/bench.sh collected into performance.md and
# performance.png in the given folder.  usage: report.sh results.tsv outdir smoke(0|1)
set -euo pipefail
res="$1"
out="$2"
smoke="${3:-0}"
plotdata="$(mktemp)"
trap 'rm -f "$plotdata"' EXIT

awk -F'\t' -v plot="$plotdata" -v smoke="$smoke" -v date="$(date -u +%Y-%m-%d)" \
    -v cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')" -v cores="$(nproc)" '
function val(side, name) { k = side "|" name; return (k in real) ? real[k] : "" }
function cpuval(side, name) { k = side "|" name; return (k in cput) ? cput[k] : "" }
function ctr(side, name, c) { k = side "|" name "|" c; return (k in ctrs) ? ctrs[k] : "" }
function div(a, b) { return (a == "" || b == "" || b + 0 == 0) ? "" : a / b }
function fmt(x, d) { return x == "" ? "n/a" : sprintf("%." d "f", x) }
function ns(x) { return x == "" ? "n/a" : sprintf("%.0f ns", x) }
function pct(x) { return x == "" ? "n/a" : sprintf("%.2f %%", 100 * x) }
function us(x) { return x == "" ? "n/a" : (x >= 1e6 ? sprintf("%.1f ms", x / 1e6) : sprintf("%.1f µs", x / 1e3)) }
function minv(a, b) { return a == "" ? b : (b == "" ? a : (a + 0 < b + 0 ? a : b)) }
# One row of the goals table; ratios that have a goal also go to the plot.
# A side that did not run (SKIP line) has "not measured" rather than "n/a",
# which would read as a figure that went missing.
function goal(label, what, r, g, side) {
    x = label ~ /^instructions/ ? "" : "×"
    if (side in skip) { printf "| %s | %s | not measured | ≤ %s%s | — |\n", label, what, g, x; return }
    met = r == "" ? "n/a" : (r + 0 <= g + 0 ? "yes" : "**no**")
    printf "| %s | %s | %s%s | ≤ %s%s | %s |\n", label, what, fmt(r, 2), x, g, x, met
    if (r != "") printf "\"%s\" %.4f %s\n", label, r, g > plot
}
# Table cells of one side: a time and its ratio; a time, its ratio and a counter.
function duo(side, v, base) { return (side in skip) ? "not measured | —" : us(v) " | " fmt(div(v, base), 2) "×" }
function trio(side, v, base, c, cd) {
    return (side in skip) ? "not measured | — | —" : us(v) " | " fmt(div(v, base), 2) "× | " fmt(c, cd)
}
function nm(side, text) { return (side in skip) ? "not measured" : text }
# "a natively, b for the 32-bit DLL under Wine and c for the 64-bit DLL under Wine"
function sentence(n, items,    t, i) {
    for (i = 1; i <= n; i++) t = t (i == 1 ? "" : (i == n ? " and " : ", ")) items[i]
    return t
}
BEGIN {
    # The Windows programs under Wine: 32-bit (wine) and 64-bit (wine64).
    nw = split("wine wine64", wsides, " ")
    sname["native"] = "native"; sname["wine"] = "Wine, 32-bit"; sname["wine64"] = "Wine, 64-bit"
    where["native"] = "natively"; where["wine"] = "for the 32-bit DLL under Wine"; where["wine64"] = "for the 64-bit DLL under Wine"
    build["native"] = "libQuorl.so (x86-64)"; build["wine"] = "Quorl.dll (i686)"; build["wine64"] = "Quorl.dll (x86-64)"
}
$2 == "SKIP" { skip[$1] = $3 }
$2 == "RESULT" {
    k = $1 "|" $3; real[k] = $4; cput[k] = $5
    n = split($7, cs, ",")
    for (i = 1; i <= n; i++) { split(cs[i], kv, "="); ctrs[k "|" kv[1]] = kv[2] }
}
$2 == "INFO" { info[$1 "|" $3] = $4 }
$2 == "CG" { ncg++; cgname[ncg] = $3; cgblock[ncg] = $4; cgtex[ncg] = $5; cgstage[ncg] = $6; cglib[ncg] = $7; cgtotal[ncg] = $8 }
$2 == "CGT" { ntex++; tname[ntex] = $3; trounds[ntex] = $4; tq[ntex] = div($5, $4); th[ntex] = div($6, $4); tb[ntex] = div($7, $4) }
$2 == "CGD" { dblocks = $3; dq = div($5, $4); dh = div($6, $4) }
$2 == "VEC" { hasvec[$1] = 1; nvec++; vecside[nvec] = $1; veck[nvec] = $3; vecn[nvec] = $4; vecreg[nvec] = $5; vecsh[nvec] = $6 }
END {
    print "# Performance"
    print ""
    if (smoke == 1) { print "**Smoke run: small sizes, one short repetition. The figures mean nothing.**"; print "" }
    print "Written by `scripts/bench.sh` on " date " (" cpu ", " cores " cores shared with other work; " \
          "OpenGL: " info["native|renderer"] "). Every figure is a ratio against a baseline measured in " \
          "the same run: medians of 5 interleaved repetitions (Google Benchmark natively; under Wine the " \
          "32-bit and the 64-bit `Quorl.dll` with the small runner in `bench/harness.cpp`, as Google Benchmark cannot be " \
          "linked into the Windows program). Absolute times are for orientation only. Staging kernel picked " \
          "at run time: " info["native|kernel"] " natively, " nm("wine", info["wine|kernel"]) " under Wine (32-bit) and " \
          nm("wine64", info["wine64|kernel"]) " under Wine (64-bit)."
    print ""
    for (w = 1; w <= nw; w++) {
        side = wsides[w]
        if (!(side in skip)) continue
        bits = side == "wine" ? "32" : "64"
        printf "**The %s-bit `Quorl.dll` was not measured:** %s. Its figures below say \"not measured\"", bits, skip[side]
        print (side in hasvec) ? "; its machine code was still built and is looked at in the last table." : "."
        print ""
    }
    print "![ratios against their baselines](performance.png)"
    print ""
    print "## Goals"
    print ""
    print "| Measure | Subject / baseline | Ratio | Goal | Met |"
    print "|---|---|---|---|---|"
    split("512x512 276x188 1x512", shapes, " ")
    split("native wine wine64", sides, " ")
    for (s = 1; s <= 3; s++) {
        side = sides[s]
        for (i = 1; i <= 3; i++)
            goal("staging " shapes[i] " (" sname[side] ")", "one pass / memcpy of the texture bytes",
                 div(val(side, "staging/" shapes[i] "/one-pass"), val(side, "staging/" shapes[i] "/memcpy")), 1.25, side)
    }
    # Upload baselines: the faster of the two bare driver uploads, per side.
    for (s = 1; s <= 3; s++)
        ub[sides[s]] = minv(val(sides[s], "upload/driver-bgra"), val(sides[s], "upload/driver-rgba"))
    nb = ub["native"]
    goal("upload (native)", "QuorlSetBlockPtr / faster bare glTexImage2D", div(val("native", "upload/quorl"), nb), 1.15)
    for (w = 1; w <= nw; w++)
        goal("upload (" sname[wsides[w]] " DLL)", "QuorlSetBlockPtr / faster bare glTexImage2D",
             div(val(wsides[w], "upload/quorl"), ub[wsides[w]]), 1.3, wsides[w])
    goal("upload floor (native)", "QuorlSetBlockPtr / driver upload plus one allocation per block",
         div(val("native", "upload/quorl"), val("native", "upload/driver-bgra-with-allocation")), 1)
    for (w = 1; w <= nw; w++)
        goal("upload floor (" sname[wsides[w]] " DLL)", "QuorlSetBlockPtr / driver upload plus one allocation per block",
             div(val(wsides[w], "upload/quorl"), val(wsides[w], "upload/driver-bgra-with-allocation")), 1, wsides[w])
    goal("peer upload", "Quorl / SDL2 renderer", div(val("peer", "peer/quorl/upload"), val("peer", "peer/sdl2/upload")), 1.0)
    goal("peer frame", "Quorl / SDL2 renderer", div(val("peer", "peer/quorl/frame"), val("peer", "peer/sdl2/frame")), 1.0)
    goal("draw CPU", "QuorlDraw / hand-written loop (CPU time)", div(cpuval("native", "draw/quorl/cpu"), cpuval("native", "draw/hand-loop/cpu")), 1.05)
    goal("draw instructions", "QuorlDraw / hand-written loop (callgrind)", div(dq, dh), 1.05)
    split("1024 16384 262144 4194304", sizes, " ")
    lo = ""; hi = ""
    for (i = 1; i <= 4; i++) {
        pb[i] = div(val("native", "create/" sizes[i]), sizes[i])
        if (pb[i] != "") { lo = minv(lo, pb[i]); hi = (hi == "" || pb[i] > hi) ? pb[i] : hi }
    }
    goal("create per block", "slowest / fastest of 1k…4M blocks", div(hi, lo), 1.2)
    goal("GetBlockDem", "4M-block grid / 1k-block grid, same block", div(val("native", "blockdem-same/4194304"), val("native", "blockdem-same/1024")), 1.2)
    for (i = 1; i <= ncg; i++)
        goal("instructions/texel " cgname[i], "staging path, per texture texel (callgrind)", div(cgstage[i], cgtex[i]), 1)
    print ""

    print "## 1. Staging of one block"
    print ""
    print "Source rows back to back (a block-sized host buffer) unless said; target the block'"'"'s power-of-two texture. " \
          "`memcpy` copies the texture'"'"'s size in bytes. `three-pass` is the staging as first written (fill all, copy rows, exchange in every texel)."
    print ""
    print "| Block | Variant | native | ratio | Wine 32-bit | ratio | Wine 64-bit | ratio |"
    print "|---|---|---|---|---|---|---|---|"
    split("memcpy one-pass one-pass-sse2 one-pass-portable three-pass one-pass-wide-stride", vars, " ")
    for (i = 1; i <= 3; i++)
        for (v = 1; v <= 6; v++) {
            name = "staging/" shapes[i] "/" vars[v]
            row = ""; timed = 0
            for (s = 1; s <= 3; s++) {
                side = sides[s]
                if (val(side, name) != "") timed = 1
                row = row " | " duo(side, val(side, name), val(side, "staging/" shapes[i] "/memcpy"))
            }
            # A kernel this machine lacks was timed nowhere.
            if (!timed) continue
            label = vars[v] == "one-pass-wide-stride" ? "one pass, rows 32 KiB apart (8192-wide image)" : vars[v]
            printf "| %s | %s%s |\n", shapes[i], label, row
        }
    print ""
    print "A kernel only appears under its own name when it is not the one picked; `one-pass` is the picked one."
    print ""

    print "## 2. Whole upload of a " (smoke == 1 ? "small" : "8192 × 8192") " image"
    print ""
    print "Each iteration makes every block'"'"'s texture again (the old one deleted), then `glFinish`. The driver rows make the " \
          "same textures with the same calls, the driver reading the host image itself (the pixel store saved and set as the library does, but with " \
          "`GL_UNPACK_ROW_LENGTH` = image width). " \
          "The floor uploads one ready, cache-hot 512 × 512 image for every block. `with allocation` is the BGRA driver row plus " \
          "one `new[]` of the staging size per block with every page touched once, and no pixel work: what the one allocation per upload costs by itself."
    print ""
    print "| Variant | native | / baseline | faults per block | Wine 32-bit | / baseline | faults per block | Wine 64-bit | / baseline | faults per block |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    split("quorl driver-bgra driver-rgba driver-floor driver-bgra-with-allocation", up, " ")
    for (v = 1; v <= 5; v++) {
        name = "upload/" up[v]
        row = ""
        for (s = 1; s <= 3; s++)
            row = row " | " trio(sides[s], val(sides[s], name), ub[sides[s]], ctr(sides[s], name, "faults_per_block"), 1)
        printf "| %s%s |\n", up[v], row
    }
    print ""
    print "Baseline: the faster of `driver-bgra` and `driver-rgba`."
    print ""

    print "### The one allocation per upload"
    print ""
    print "Staging of a 512 × 512 block into one buffer used again and again, into `new[]` memory per staging as the library " \
          "allocates it, and into pages fresh from the system (mmap / VirtualAlloc) each time."
    print ""
    print "| Target | native | / reused | faults | Wine 32-bit | / reused | faults | Wine 64-bit | / reused | faults |"
    print "|---|---|---|---|---|---|---|---|---|---|"
    split("reused-buffer new-per-upload fresh-pages", al, " ")
    for (v = 1; v <= 3; v++) {
        name = "staging/512x512/" al[v]
        row = ""
        for (s = 1; s <= 3; s++)
            row = row " | " trio(sides[s], val(sides[s], name), val(sides[s], "staging/512x512/reused-buffer"),
                                 ctr(sides[s], name, "faults"), 0)
        printf "| %s%s |\n", al[v], row
    }
    for (s = 1; s <= 3; s++) {
        side = sides[s]
        fp = val(side, "staging/512x512/fresh-pages"); ru = val(side, "staging/512x512/reused-buffer")
        fresh = (fp == "" || ru == "") ? "" : (fp - ru) / 256
        items[s] = nm(side, fmt(fresh, 0) " ns") " " where[side]
    }
    print ""
    print "A fresh 4 KiB page costs about " sentence(3, items) " (difference of the rows above over 256 pages)."
    print ""

    print "### One block, and the pixel-store save and restore"
    print ""
    print "One block uploaded again and again, each texture replacing the last: through `QuorlSetBlockPtr` (staging, " \
          "allocation and GL calls); by hand with the library'"'"'s GL calls from ready texture bytes (`bench/hand_gl.cpp`); " \
          "and by hand without the save and restore of the host'"'"'s pixel store (`glPushClientAttrib`, the `glGetError` " \
          "after it, six `glPixelStorei`, `glPopClientAttrib`). `save/restore` is the difference of the two hand columns, " \
          "`share` that over `QuorlSetBlockPtr`. Times are medians per upload; instructions are per upload after one " \
          "warm-up upload of each kind (callgrind, native)."
    print ""
    print "| Block | Measure | QuorlSetBlockPtr | by hand | by hand, no save/restore | save/restore | share |"
    print "|---|---|---|---|---|---|---|"
    split("512x512 64x64 1x1", ts, " ")
    for (i = 1; i <= 3; i++) {
        for (s = 1; s <= 3; s++) {
            side = sides[s]
            if (side in skip) { printf "| %s | time, %s | not measured | — | — | — | — |\n", ts[i], sname[side]; continue }
            p = "texture/" ts[i] "/"
            q = val(side, p "quorl"); hw = val(side, p "hand"); hb = val(side, p "hand-without-save-restore")
            d = (hw == "" || hb == "") ? "" : hw - hb
            printf "| %s | time, %s | %s | %s | %s | %s | %s |\n", ts[i], sname[side], ns(q), ns(hw), ns(hb), ns(d), pct(div(d, q))
        }
        for (t = 1; t <= ntex; t++) {
            if (tname[t] != ts[i]) continue
            d = (th[t] == "" || tb[t] == "") ? "" : th[t] - tb[t]
            printf "| %s | instructions (%d uploads) | %s | %s | %s | %s | %s |\n", ts[i], trounds[t], fmt(tq[t], 0),
                fmt(th[t], 0), fmt(tb[t], 0), fmt(d, 0), pct(div(d, tq[t]))
        }
    }
    for (s = 1; s <= 3; s++) {
        side = sides[s]
        sr = val(side, "texture/save-restore")
        share = s == 1 ? "%s of a 512 × 512 `QuorlSetBlockPtr`, %s of a 1 × 1 one" : "%s and %s"
        items[s] = (side in skip) ? "not measured " where[side] : ns(sr) " " where[side] " (" \
                   sprintf(share, pct(div(sr, val(side, "texture/512x512/quorl"))), pct(div(sr, val(side, "texture/1x1/quorl")))) ")"
    }
    print ""
    print "The save and restore alone, in a loop: " sentence(3, items) "."
    print ""

    print "## 3. The SDL2 peer (Xvfb, GLX, llvmpipe)"
    print ""
    print "SDL2'"'"'s OpenGL renderer (batching on): per 512 × 512 tile `SDL_CreateTexture` (ARGB8888, static) and `SDL_UpdateTexture` " \
          "from the host image, the previous textures destroyed first; a frame is a clear, `SDL_RenderCopyExF` per tile scaled to a " \
          "1280 × 1024 window, `glFinish`. Quorl: a second window of the same size with its own context in the same process; " \
          "`QuorlSetBlockPtr` per block, and clear, `QuorlDraw`, `glFinish`."
    print ""
    print "| | SDL2 | Quorl | Quorl / SDL2 |"
    print "|---|---|---|---|"
    split("upload frame", pe, " ")
    for (v = 1; v <= 2; v++)
        printf "| %s | %s | %s | %s× |\n", pe[v], us(val("peer", "peer/sdl2/" pe[v])), us(val("peer", "peer/quorl/" pe[v])),
            fmt(div(val("peer", "peer/quorl/" pe[v]), val("peer", "peer/sdl2/" pe[v])), 2)
    print ""

    print "## 4. Drawing"
    print ""
    print "An image of 32 × 32 blocks, every block with its texture. `cpu`: a 64 × 64 target, so that the calls dominate; " \
          "CPU time of the calling thread (llvmpipe rasterises on threads of its own). `frame`: 1920 × 1080 target, real time " \
          "of clear, draw and `glFinish`. The hand-written loop (`bench/hand_gl.cpp`) makes the same GL calls with the same " \
          "arguments, each block'"'"'s corners from its edges as the library computes them."
    print ""
    print "| View | QuorlDraw | hand loop | ratio |"
    print "|---|---|---|---|"
    printf "| cpu (CPU time) | %s | %s | %s× |\n", us(cpuval("native", "draw/quorl/cpu")), us(cpuval("native", "draw/hand-loop/cpu")),
        fmt(div(cpuval("native", "draw/quorl/cpu"), cpuval("native", "draw/hand-loop/cpu")), 2)
    printf "| frame 1920 × 1080 (real time) | %s | %s | %s× |\n", us(val("native", "draw/quorl/frame-1920x1080")),
        us(val("native", "draw/hand-loop/frame-1920x1080")),
        fmt(div(val("native", "draw/quorl/frame-1920x1080"), val("native", "draw/hand-loop/frame-1920x1080")), 2)
    printf "| instructions per draw (callgrind, %s × %s blocks, 64 × 64) | %s | %s | %s× |\n", dblocks, dblocks, fmt(dq, 0), fmt(dh, 0),
        fmt(div(dq, dh), 3)
    print ""

    print "## 5. Grid"
    print ""
    print "`QuorlCreate` + `QuorlDestroy` of square images (per block, and against 1k blocks); `QuorlGetBlockDem` of the same " \
          "block and of blocks spread over the grid (against the 1k grid)."
    print ""
    print "| Blocks | create per block | / 1k | faults per create | GetBlockDem same | / 1k | GetBlockDem spread | / 1k | Wine 32-bit create / 1k | Wine 32-bit spread / 1k | Wine 64-bit create / 1k | Wine 64-bit spread / 1k |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= 4; i++) {
        row = ""
        for (w = 1; w <= nw; w++) {
            side = wsides[w]
            wpb = div(val(side, "create/" sizes[i]), sizes[i]); wpb1 = div(val(side, "create/1024"), 1024)
            row = row " | " nm(side, fmt(div(wpb, wpb1), 2) "×") " | " \
                  nm(side, fmt(div(val(side, "blockdem/" sizes[i]), val(side, "blockdem/1024")), 2) "×")
        }
        printf "| %s | %s ns | %s× | %s | %s ns | %s× | %s ns | %s×%s |\n", sizes[i], fmt(pb[i], 1), fmt(div(pb[i], pb[1]), 2),
            fmt(ctr("native", "create/" sizes[i], "faults"), 0),
            fmt(val("native", "blockdem-same/" sizes[i]), 1), fmt(div(val("native", "blockdem-same/" sizes[i]), val("native", "blockdem-same/1024")), 2),
            fmt(val("native", "blockdem/" sizes[i]), 1), fmt(div(val("native", "blockdem/" sizes[i]), val("native", "blockdem/1024")), 2), row
    }
    print ""

    print "## 6. Instruction counts (callgrind, native x86-64)"
    print ""
    print "`bench/count_upload.cpp` uploads every block of an image once. The staging path is everything executed inside " \
          "`StageBlock` (libc included); the library'"'"'s own code is every instruction executed in `libQuorl.so` during " \
          "`QuorlSetBlockPtr`; the whole upload includes Mesa."
    print ""
    print "| Image | texture texels | block texels | staging / texel | library / texel | whole upload / texel |"
    print "|---|---|---|---|---|---|"
    for (i = 1; i <= ncg; i++)
        printf "| %s | %d | %d | %s | %s | %s |\n", cgname[i], cgtex[i], cgblock[i], fmt(div(cgstage[i], cgtex[i]), 3),
            fmt(div(cglib[i], cgtex[i]), 3), fmt(div(cgtotal[i], cgtex[i]), 2)
    print ""

    print "## Vectorised hot loops"
    print ""
    print "Disassembly of the Release builds (`objdump -d` of `libQuorl.so`, `i686-w64-mingw32-objdump -d` of the 32-bit and " \
          "`x86_64-w64-mingw32-objdump -d` of the 64-bit `Quorl.dll`): " \
          "instructions on vector registers in each copy-and-exchange kernel, and its byte shuffle (the SSE2 and portable paths are inlined into `StageBlockWith`)."
    print ""
    print "| Build | Kernel | vector instructions | registers | shuffle |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= nvec; i++)
        printf "| %s | %s | %d | %s | %s |\n", build[vecside[i]], veck[i], vecn[i], vecreg[i], vecsh[i] == "" ? "—" : vecsh[i]
    print ""
}' "$res" >"$out/performance.md.tmp"

# The notes written by hand, kept below the generated tables.
if [ -f "$(dirname "$0")/performance-notes.md" ]; then
    cat "$(dirname "$0")/performance-notes.md" >>"$out/performance.md.tmp"
fi
mv "$out/performance.md.tmp" "$out/performance.md"

if command -v gnuplot >/dev/null 2>&1 && [ -s "$plotdata" ]; then
    gnuplot <<EOF
set terminal pngcairo size 1100,560 font ",10"
set output "$out/performance.png"
set title "Quorl: ratio to the baseline of the same run (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.7 border -1
set boxwidth 0.8
set xtics rotate by -35 left
set yrange [0:*]
set grid ytics
set rmargin 14
set bmargin 9
set key top left
plot "$plotdata" using 2:xtic(1) title "measured" lc rgb "#3a78b5", \
     "" using 0:3 with points pt 7 ps 1.2 lc rgb "#d9352b" title "goal"
EOF
fi
