// In the page: an OpenSeadragon viewer on the tile source in ?src=, watched
// from inside. Every frame's drawn tiles are taken from what the drawer
// really drew (tiles whose data it had), not from what was asked for, so a
// frame that skips a tile still being decoded does not count as complete.
// The driver reads window.bench.
'use strict';
(function () {
    const params = new URLSearchParams(location.search);
    const options = {
        id: 'viewer',
        tileSources: params.get('src'),
        // Its buttons would be images fetched beside the tiles.
        showNavigationControl: false,
        prefixUrl: '',
    };
    if (params.get('drawer'))
        options.drawer = params.get('drawer');

    const bench = {
        openMs: null,
        firstCoverMs: null,
        firstCoverTiles: 0,
        frames: 0,
        drawer: null,
        error: null,
        drawn: new Set(),
        pending: null,
    };
    window.bench = bench;

    const absolute = (u) => new URL(u, document.baseURI).href;

    // Whether rectangles (image pixels) cover area: the edges of all of them
    // cut area into cells, and every cell's centre must lie in one of them.
    function covers(area, rects) {
        const eps = 1e-6;
        const xs = [area.x0, area.x1], ys = [area.y0, area.y1];
        for (const r of rects) {
            if (r.x0 > area.x0 && r.x0 < area.x1) xs.push(r.x0);
            if (r.x1 > area.x0 && r.x1 < area.x1) xs.push(r.x1);
            if (r.y0 > area.y0 && r.y0 < area.y1) ys.push(r.y0);
            if (r.y1 > area.y0 && r.y1 < area.y1) ys.push(r.y1);
        }
        xs.sort((a, b) => a - b);
        ys.sort((a, b) => a - b);
        for (let i = 0; i + 1 < xs.length; i++) {
            if (xs[i + 1] - xs[i] < eps) continue;
            const cx = (xs[i] + xs[i + 1]) / 2;
            for (let j = 0; j + 1 < ys.length; j++) {
                if (ys[j + 1] - ys[j] < eps) continue;
                const cy = (ys[j] + ys[j + 1]) / 2;
                if (!rects.some((r) => cx >= r.x0 && cx <= r.x1 && cy >= r.y0 && cy <= r.y1))
                    return false;
            }
        }
        return true;
    }

    const viewer = OpenSeadragon(options);
    bench.drawer = viewer.drawer.getType();

    viewer.addHandler('open', () => {
        bench.openMs = performance.now();
    });
    viewer.addHandler('open-failed', (e) => {
        bench.error = 'open failed: ' + (e.message || 'unknown');
    });

    const drawer = viewer.drawer;
    let frameTiles = [];
    const getDataToDraw = drawer.getDataToDraw.bind(drawer);
    drawer.getDataToDraw = function (tile) {
        const data = getDataToDraw(tile);
        // The WebGL drawer draws a tile only once it has its texture.
        if (data && (bench.drawer !== 'webgl' || data.texture))
            frameTiles.push(tile);
        return data;
    };
    const draw = drawer.draw.bind(drawer);
    drawer.draw = function (tiledImages) {
        frameTiles = [];
        const result = draw(tiledImages);
        const now = performance.now();
        bench.frames++;
        for (const t of frameTiles)
            bench.drawn.add(absolute(t.getUrl()));
        const image = viewer.world.getItemAt(0);
        if (image)
            onFrame(image, now);
        return result;
    };

    function tileRects(image, tiles, level) {
        const w = image.source.dimensions.x;
        const rects = [];
        for (const t of tiles) {
            if (level !== undefined && t.level !== level) continue;
            const b = t.bounds;
            rects.push({ x0: b.x * w, y0: b.y * w, x1: (b.x + b.width) * w, y1: (b.y + b.height) * w });
        }
        return rects;
    }

    function onFrame(image, now) {
        const size = image.source.dimensions;
        if (bench.firstCoverMs === null) {
            const whole = { x0: 0, y0: 0, x1: size.x, y1: size.y };
            if (frameTiles.length && covers(whole, tileRects(image, frameTiles))) {
                bench.firstCoverMs = now;
                bench.firstCoverTiles = frameTiles.length;
            }
        }
        const p = bench.pending;
        if (!p) return;
        if (p.fullyLoadedMs === null && image.getFullyLoaded())
            p.fullyLoadedMs = now - p.t0;
        // Wanted at 1:1: the finest level over the part of the image in view.
        const v = image.viewportToImageRectangle(viewer.viewport.getBounds(true));
        const area = {
            x0: Math.max(0, v.x), y0: Math.max(0, v.y),
            x1: Math.min(size.x, v.x + v.width), y1: Math.min(size.y, v.y + v.height),
        };
        if (covers(area, tileRects(image, frameTiles, image.source.maxLevel))) {
            bench.pending = null;
            p.resolve({ ms: now - p.t0, fullyLoadedMs: p.fullyLoadedMs, tiles: frameTiles.length });
        }
    }

    // A jump to image pixel (x, y) at 1:1, not animated; resolves when a
    // frame has drawn every tile the view wants, or after timeoutMs.
    bench.jump = function (x, y, timeoutMs) {
        return new Promise((resolve) => {
            const vp = viewer.viewport;
            const p = { t0: performance.now(), fullyLoadedMs: null, resolve: null };
            const timer = setTimeout(() => {
                bench.pending = null;
                resolve({ ms: null, fullyLoadedMs: p.fullyLoadedMs, timedOut: true });
            }, timeoutMs);
            p.resolve = (r) => {
                clearTimeout(timer);
                resolve(r);
            };
            bench.pending = p;
            vp.zoomTo(vp.imageToViewportZoom(1), null, true);
            vp.panTo(vp.imageToViewportCoordinates(new OpenSeadragon.Point(x, y)), true);
        });
    };

    bench.drawnUrls = () => Array.from(bench.drawn);
})();
