#!/usr/bin/env node
// node osd-bench.js --page URL --src URL --jumps FILE [--drawer NAME]
//                   [--timeout MS] [--chromium PATH] [--screenshot PNG]
//                   [--spki HASH]
// OpenSeadragon in headless Chromium at 1920x1080, cache off: the first
// frame covering the whole image, then each `view Z X Y` line of FILE (a
// quorl-view play script) as a jump to (X, Y) at 1:1 until every wanted
// tile is drawn; what the browser fetched on the way. One JSON object on
// stdout. --page is the page (osd.html) on the tiles' own origin. --spki:
// the base64 SHA-256 of the one server key the browser takes without a CA
// it knows (a test server's over HTTPS); nothing else is let through.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

function usage(message) {
    process.stderr.write(`osd-bench: ${message}\n` +
        'usage: osd-bench.js --page URL --src URL --jumps FILE [--drawer NAME] [--timeout MS] [--chromium PATH] [--screenshot PNG] [--spki HASH]\n');
    process.exit(2);
}

function parseArgs(argv) {
    const a = { drawer: '', timeout: 20000, chromium: '/usr/bin/chromium' };
    for (let i = 0; i < argv.length; i += 2) {
        const key = argv[i], value = argv[i + 1];
        if (value === undefined) usage(`${key} needs a value`);
        switch (key) {
        case '--page': a.page = value; break;
        case '--src': a.src = value; break;
        case '--jumps': a.jumps = value; break;
        case '--drawer': a.drawer = value; break;
        case '--timeout': a.timeout = Number(value); break;
        case '--chromium': a.chromium = value; break;
        case '--screenshot': a.screenshot = value; break;
        case '--spki': a.spki = value; break;
        default: usage(`unknown option ${key}`);
        }
    }
    if (!a.page || !a.src || !a.jumps) usage('--page, --src and --jumps are needed');
    if (!(a.timeout > 0)) usage('--timeout must be a positive number of ms');
    return a;
}

function readJumps(file) {
    const jumps = [];
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
        const w = line.trim().split(/\s+/);
        if (w[0] !== 'view') continue;
        if (Number(w[1]) !== 1) throw new Error(`${file}: only 1:1 views are measured: ${line}`);
        const x = Number(w[2]), y = Number(w[3]);
        if (!Number.isFinite(x) || !Number.isFinite(y)) throw new Error(`${file}: bad view: ${line}`);
        jumps.push([x, y]);
    }
    if (jumps.length === 0) throw new Error(`${file}: no view lines`);
    return jumps;
}

// The same rank as quorl-view's --play: the ceil(share * n)-th smallest.
function rank(sorted, share) {
    const k = Math.ceil(share * sorted.length);
    return sorted[Math.min(sorted.length - 1, Math.max(0, k - 1))];
}

// Network events of the page, from the DevTools protocol: every request the
// browser started, whether the tile source's or the page's own.
function watchNetwork(cdp) {
    const net = { requests: new Map(), bytes: 0 };
    cdp.on('Network.requestWillBeSent', (e) => {
        // A redirect reuses the id: the request is counted once.
        if (net.requests.has(e.requestId)) return;
        net.requests.set(e.requestId, { url: e.request.url, type: e.type, status: 0, done: false, failed: null });
    });
    cdp.on('Network.responseReceived', (e) => {
        const r = net.requests.get(e.requestId);
        if (r) {
            r.status = e.response.status;
            r.protocol = e.response.protocol || '';
        }
    });
    cdp.on('Network.loadingFinished', (e) => {
        const r = net.requests.get(e.requestId);
        if (r) r.done = true;
        net.bytes += e.encodedDataLength;
    });
    cdp.on('Network.loadingFailed', (e) => {
        const r = net.requests.get(e.requestId);
        if (r) r.failed = e.canceled ? 'aborted' : e.errorText || 'failed';
    });
    return net;
}

async function run(a) {
    const jumps = readJumps(a.jumps);
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'osd-bench-'));
    let browser;
    try {
        browser = await puppeteer.launch({
            executablePath: a.chromium,
            headless: true,
            userDataDir: profile,
            defaultViewport: { width: 1920, height: 1080, deviceScaleFactor: 1 },
            args: [...(a.spki ? [`--ignore-certificate-errors-spki-list=${a.spki}`] : []), '--no-sandbox', '--window-size=1920,1080', '--enable-unsafe-swiftshader',
                '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
                '--disable-component-update', '--disable-sync'],
        });
        const page = await browser.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e.message || e)));
        page.on('console', (m) => {
            if (m.type() === 'error' && errors.length < 20) errors.push(m.text());
        });
        await page.setCacheEnabled(false);
        const cdp = await page.createCDPSession();
        const net = watchNetwork(cdp);
        await cdp.send('Network.enable');
        await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });

        const url = new URL(a.page);
        url.searchParams.set('src', a.src);
        if (a.drawer) url.searchParams.set('drawer', a.drawer);
        await page.goto(url.href, { waitUntil: 'domcontentloaded', timeout: a.timeout });
        const first = await page.waitForFunction(
            () => window.bench && (window.bench.firstCoverMs !== null || window.bench.error),
            { timeout: a.timeout, polling: 'raf' }).then(() => page.evaluate(() => ({
            ms: window.bench.firstCoverMs, openMs: window.bench.openMs,
            tiles: window.bench.firstCoverTiles, drawer: window.bench.drawer, error: window.bench.error,
        })), () => ({ ms: null, error: `no frame covering the image within ${a.timeout} ms` }));
        if (first.error) throw new Error(`${first.error}${errors.length ? '; page: ' + errors.join('; ') : ''}`);

        const settles = [];
        for (const [x, y] of jumps)
            settles.push(await page.evaluate((x, y, t) => window.bench.jump(x, y, t), x, y, a.timeout));
        // The last view as the page shows it, to see that what counted as
        // settled is the sharp image.
        if (a.screenshot) await page.screenshot({ path: a.screenshot });
        const drawn = new Set(await page.evaluate(() => window.bench.drawnUrls()));
        const frames = await page.evaluate(() => window.bench.frames);
        const version = await browser.version();
        const osdVersion = await page.evaluate(() => OpenSeadragon.version.versionStr);

        const page0 = new URL(a.page);
        const own = (u) => {
            const v = new URL(u);
            return v.origin === page0.origin && v.pathname.startsWith(page0.pathname.replace(/[^/]*$/, ''));
        };
        const tiles = [...net.requests.values()].filter((r) => r.type === 'Image' && !own(r.url));
        const ok = settles.filter((s) => s.ms !== null).map((s) => s.ms).sort((p, q) => p - q);
        const timedOut = settles.length - ok.length;
        // A jump that timed out counts as the timeout, so the ranks never
        // improve by losing one.
        const ranked = ok.concat(Array(timedOut).fill(a.timeout)).sort((p, q) => p - q);
        const never = tiles.filter((r) => !drawn.has(r.url)).length;
        return {
            viewer: `OpenSeadragon ${osdVersion}`,
            browser: version,
            drawer: first.drawer,
            source: a.src,
            viewport: [1920, 1080],
            firstFrameMs: Math.round(first.ms),
            openMs: first.openMs === null ? null : Math.round(first.openMs),
            firstFrameTiles: first.tiles,
            jumps: {
                count: settles.length,
                timedOut,
                timeoutMs: a.timeout,
                p50: Math.round(rank(ranked, 0.5)),
                p95: Math.round(rank(ranked, 0.95)),
                max: Math.round(ranked[ranked.length - 1]),
                ms: settles.map((s) => (s.ms === null ? null : Math.round(s.ms))),
                fullyLoadedMs: settles.map((s) => (s.fullyLoadedMs === null ? null : Math.round(s.fullyLoadedMs))),
            },
            requests: {
                all: net.requests.size,
                tiles: tiles.length,
                unfinished: tiles.filter((r) => !r.done && !r.failed).length,
                aborted: tiles.filter((r) => r.failed === 'aborted').length,
                failed: tiles.filter((r) => (r.failed && r.failed !== 'aborted') || r.status >= 400).length,
                neverDrawn: never,
                neverDrawnShare: tiles.length ? never / tiles.length : 0,
                bytes: net.bytes,
                protocols: tiles.reduce((m, r) => {
                    if (r.protocol) m[r.protocol] = (m[r.protocol] || 0) + 1;
                    return m;
                }, {}),
            },
            frames,
            pageErrors: errors,
        };
    } finally {
        if (browser) await browser.close().catch(() => {});
        fs.rmSync(profile, { recursive: true, force: true });
    }
}

const args = parseArgs(process.argv.slice(2));
// Bounded as a whole too: a browser that hangs is not waited for forever.
const limit = setTimeout(() => {
    process.stderr.write('osd-bench: gave up after the overall time limit\n');
    process.exit(1);
}, 60000 + args.timeout * 60);
run(args).then((result) => {
    clearTimeout(limit);
    process.stdout.write(JSON.stringify(result) + '\n');
}, (e) => {
    clearTimeout(limit);
    process.stderr.write(`osd-bench: ${e.message}\n`);
    process.exit(1);
});
