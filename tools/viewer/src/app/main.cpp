// quorl-view: shows an image through the Quorl library, in a window or as a
// single frame written to a PNG. Uses only the library's public header.
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <quorl/quorl.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/offscreen.h"
#include "app/options.h"
#include "app/picture.h"
#include "app/play.h"
#include "app/shell.h"
#include "app/sources.h"
#include "drawing/band_loading.h"
#include "drawing/clock.h"
#include "drawing/layout.h"
#include "drawing/pyramid.h"
#include "remote/http.h"
#include "remote/remote_source.h"
#include "sources/decoder.h"
#include "sources/image.h"
#include "sources/pattern.h"
#include "store/streamed_store.h"
#include "store/tile_store.h"
#include "system_gl.h"
#include "tiles/tile_scene.h"

using namespace qview;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

double MiB(std::uint64_t b)
{
    return double(b) / (1024.0 * 1024.0);
}

// How a URL is fetched: the command line's headers and CA, and the cache.
RemoteSettings Remote(const Options& o)
{
    RemoteSettings s;
    s.http.headers = o.headers;
    s.http.caFile = o.caFile;
    s.cacheDir = o.cache;
    s.cacheBytes = o.cacheBytes;
    return s;
}

// The name the window shows: a file's name, or a URL without its password.
std::string ShownName(const Options& o)
{
#if defined(QUORL_VIEW_HAVE_REMOTE)
    const std::string shown = ShowableUrl(o.image);
    if (!shown.empty())
        return shown;
#endif
    std::string name = o.image;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    return name;
}

// The image the options name, or the generated default; exit status on
// failure (0 when opened).
// Tiles (up to 1 MiB each, in the driver's texture memory and in our read
// buffers) come and go all the time. glibc raises its mmap threshold the
// first time such a block is freed and then keeps freed tiles in the heap,
// where they stay resident, fragmented; a fixed threshold of a quarter of a
// tile gives each one back to the system when it goes, and the decoders'
// blocks of that size with them (a 10-minute soak over a server's 256-pixel
// tiles grew 11 MB with it at a quarter, 24 MB at a half). A file's tiles
// keep 256 KiB: lower, the decoders' smaller blocks cost them time.
void KeepTilesOutOfTheHeap(unsigned int tileSide)
{
#if defined(__GLIBC__)
    const std::size_t tile = std::size_t(tileSide) * tileSide * 4;
    mallopt(M_MMAP_THRESHOLD, int(std::min<std::size_t>(256 * 1024, tile / 4)));
#else
    (void)tileSide;
#endif
}

int ObtainImage(const Options& o, OpenedImage* img, double* seconds)
{
    const double t0 = Now();
    const RemoteSettings remote = Remote(o);
    const LoadResult r = o.image.empty() ? OpenGeneratedImage(o.defaultW, o.defaultH, img)
                                         : OpenImage(o.image, img, o.textureBudget, &remote);
    if (r.error != LoadError::None) {
        std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
        return int(r.error);
    }
    if (!img->notice.empty() && !o.quiet)
        std::fprintf(stderr, "quorl-view: note: %s\n", img->notice.c_str());
    // A server's tiles are cut smaller (256 KiB for 256 pixels a side).
    if (img->tiles)
        KeepTilesOutOfTheHeap(img->tiles->tileSide());
    *seconds = Now() - t0;
    return 0;
}

int RunInfo(const Options& o)
{
    unsigned int w = o.infoW, h = o.infoH;
    if (!o.infoSize) {
        // Opened as a view opens it: a Deep Zoom folder or a slide has no
        // streaming decoder.
        OpenedImage img;
        const RemoteSettings remote = Remote(o);
        const LoadResult r = OpenImage(o.image, &img, o.textureBudget, &remote);
        if (r.error != LoadError::None) {
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
        w = img.width();
        h = img.height();
    }
    // Only the grid is asked for: no OpenGL context is needed.
    QuorlInit();
    const unsigned int handle = QuorlCreate(w, h);
    Layout layout;
    if (!handle || !DescribeGrid(handle, &layout)) {
        std::fprintf(stderr, "quorl-view: the library cannot hold a grid of %u x %u\n", w, h);
        QuorlShutdown();
        return kExitFailure;
    }
    layout.width = w; // a side of 0 gives no blocks to add up
    layout.height = h;
    layout.imageBytes = std::uint64_t(w) * h * 4;
    std::printf("%s", FormatLayout(layout).c_str());
    QuorlShutdown();
    // The coarser levels drawn when zoomed out; the sizes alone say what
    // their textures take.
    Pyramid sizes;
    sizes.CreateDetached(w, h, nullptr);
    std::uint64_t all = 0;
    for (std::size_t l = 0; l < sizes.levels().size(); ++l) {
        const Level& lv = sizes.levels()[l];
        const std::uint64_t b = sizes.textureBytes(l);
        all += b;
        std::printf("level %-2zu     %u x %u, texture mem %.1f MiB (%llu bytes)\n", l, lv.width,
                    lv.height, MiB(b), static_cast<unsigned long long>(b));
    }
    std::printf("all levels   texture mem %.1f MiB (%llu bytes)\n", MiB(all),
                static_cast<unsigned long long>(all));
    return 0;
}

TileSceneSettings SceneSettings(const Options& o)
{
    TileSceneSettings s;
    s.budgetBytes = o.textureBudget;
    return s;
}

// The snapshot's frame (of the image as shown, fitted into the default
// size unless --size gave one) and the library, or false with a message.
bool OpenSnapshotFrame(Options* o, unsigned int width, unsigned int height, int orientation,
                       Offscreen* frame)
{
    if (!o->haveSize) {
        unsigned int sw, sh;
        ShownSize(orientation, width, height, &sw, &sh);
        SnapshotSize(sw, sh, &o->frameW, &o->frameH);
    }
    std::string error;
    if (!frame->Open(o->frameW, o->frameH, &error)) {
        std::fprintf(stderr, "quorl-view: no headless OpenGL: %s\n", error.c_str());
        return false;
    }
    if (!QuorlInit()) {
        std::fprintf(stderr, "quorl-view: QuorlInit failed\n");
        return false;
    }
    return true;
}

// The snapshot's frame: drawn again and again as a tiled picture's tiles
// arrive until every tile the view wants is there, or nothing more can come
// (the rest failed, or does not fit in the budget), or kSettleSeconds pass
// (a picture held whole has all of it in its first frame); then written,
// unless no tile of it could be drawn at all.
int RunSnapshot(Options o)
{
    OpenedImage img;
    double openSecs = 0.0;
    if (const int rc = ObtainImage(o, &img, &openSecs))
        return rc;
    if (!img.tiles && NeedsStore(img.width(), img.height(), o.textureBudget)) {
        // Through a tile store on disk: its textures would not fit.
        std::unique_ptr<TileSource> tiles;
        StoreWrite write;
        LoadResult r = StartStore(img.path, o.cache, *img.bands, &tiles, &write);
        if (!write.notice.empty() && !o.quiet)
            std::fprintf(stderr, "quorl-view: note: %s\n", write.notice.c_str());
        if (r.error == LoadError::None && !tiles) {
            const double t0 = Now();
            StoreTee tee(std::move(img.bands), *write.writer);
            r = StreamIntoStore(tee);
            if (r.error == LoadError::None)
                r = FinishStore(std::move(write), tee.orientation(), &tiles);
            if (!o.quiet && r.error == LoadError::None)
                std::printf("store        streamed into tiles in %.2f s\n", Now() - t0);
        }
        if (r.error != LoadError::None) {
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
        img.tiles = std::move(tiles);
        img.bands.reset();
    }
    const unsigned int width = img.width(), height = img.height();
    const int orientation = img.orientation();
    const bool tiled = img.tiles != nullptr;
#if defined(QUORL_VIEW_HAVE_REMOTE)
    // Its counters outlive the picture that owns it: read before it goes.
    const RemoteSource* remote = dynamic_cast<const RemoteSource*>(img.tiles.get());
    RemoteStats fetched;
#endif
    Offscreen frame;
    if (!OpenSnapshotFrame(&o, width, height, orientation, &frame))
        return kExitFailure;
    const std::vector<View> views = SnapshotViews(o, width, height, orientation);
    std::vector<std::uint8_t> px;
    StreamResult sr;
    std::size_t levels = 0;
    TileScene::Stats st;
    TileFrameInfo info;
    FrameVerdict verdict;
    int frames = 0;
    double drawSecs = 0.0, pngSecs = 0.0;
    bool written = false;
    std::thread png;
    {
        Picture picture;
        double t0 = Now();
        if (tiled) {
            levels = img.tiles->levels();
            // A snapshot's view never moves: nothing to read ahead of it.
            TileSceneSettings settings = SceneSettings(o);
            settings.aheadPixels = 0;
            picture.ReadTiles(std::move(img.tiles), settings);
            picture.tiles()->Prime(kSettleSeconds);
        } else {
            if (!picture.HoldWhole(width, height)) {
                std::fprintf(stderr, "quorl-view: the library refused an image of %u x %u\n", width,
                             height);
                QuorlShutdown();
                return kExitFailure;
            }
            sr = StreamBlocks(picture.whole(), *img.bands, !o.quiet);
            img.bands.reset();
            if (sr.error.error != LoadError::None || sr.uploadFailed) {
                const int status = ReportStreamFailure(sr);
                picture.Clear();
                QuorlShutdown();
                return status;
            }
            if (sr.finest > 0)
                std::fprintf(stderr, "quorl-view: %s\n",
                             FinestLevelNotice(picture.whole()).c_str());
            levels = picture.whole().levels().size();
            t0 = Now(); // the frame alone: the load has its own figures
        }
        for (;;) {
            info = picture.Draw(views, o.frameW, o.frameH, kBackground, o.level);
            ++frames;
            for (const TileFailure& f : picture.TakeFailures())
                std::fprintf(stderr, "quorl-view: %s\n", f.line().c_str());
            if (info.complete() || info.settled() || Now() - t0 > kSettleSeconds)
                break;
            picture.WaitForTiles(0.02);
        }
        glFinish();
        drawSecs = Now() - t0;
        if (tiled) {
            st = picture.tiles()->stats();
#if defined(QUORL_VIEW_HAVE_REMOTE)
            if (remote)
                fetched = remote->remoteStats();
#endif
            verdict = JudgeFrame(info, kSettleSeconds, st.residency.failures, o.textureBudget,
                                 st.residency.refused > 0);
        }
        // Nothing of the file to show (damaged, or none of it came in time).
        if (verdict.status == 0) {
            px = frame.Read();
            // Encoded while the picture goes: its textures, and a temporary
            // store's removal (0.4 s and more for the store of a large file).
            png = std::thread([&] {
                const double t = Now();
                written = WritePng(o.output, o.frameW, o.frameH, px);
                pngSecs = Now() - t;
            });
        }
    }
    QuorlShutdown();
    if (!verdict.message.empty())
        std::fprintf(stderr, "quorl-view: %s\n", verdict.message.c_str());
    if (verdict.status != 0)
        return verdict.status;
    png.join();
    if (!written) {
        std::fprintf(stderr, "quorl-view: cannot write '%s'\n", o.output.c_str());
        return kExitFailure;
    }
    if (o.quiet)
        return 0;
    const char* how = o.image.empty() ? "generated" : "opened";
    if (tiled) {
        std::printf("image        %u x %u, %zu levels, %s in %.2f s, read by tiles\n", width,
                    height, levels, how, openSecs);
        std::printf("tiles        %llu read, %llu uploaded, %llu evicted, %llu failed, peak "
                    "texture memory %.1f MiB\n",
                    static_cast<unsigned long long>(st.workers.reads),
                    static_cast<unsigned long long>(st.residency.uploads),
                    static_cast<unsigned long long>(st.residency.evictions),
                    static_cast<unsigned long long>(st.residency.failures),
                    MiB(st.residency.peakBytes));
#if defined(QUORL_VIEW_HAVE_REMOTE)
        if (remote)
            std::printf("remote       %s\n",
                        RemoteSummary(fetched.http, fetched.cacheHits, &fetched.neverDrawn)
                            .substr(std::strlen("remote: "))
                            .c_str());
#endif
        std::printf("frame        %d x %d, level %d%s, settled in %d frames, %.2f s, on %s\n",
                    o.frameW, o.frameH, info.mix.finer,
                    info.mix.finer != info.mix.coarser
                        ? ("+" + std::to_string(info.mix.coarser)).c_str()
                        : "",
                    frames, drawSecs, frame.Renderer().c_str());
    } else {
        const UploadStats& up = sr.stats;
        const double mb = double(width) * height * 4 / 1e6;
        std::printf("image        %u x %u, %s in %.2f s\n", width, height, how, openSecs);
        std::printf("upload       %u blocks decoded and uploaded in %.2f s (%.0f MB/s), %zu "
                    "levels, texture memory %.1f MiB\n",
                    up.blocks, up.seconds, up.seconds > 0 ? mb / up.seconds : 0.0, levels,
                    MiB(up.textureBytes));
        std::printf("frame        %d x %d, %u layer(s) drawn in %.1f ms on %s\n", o.frameW,
                    o.frameH, unsigned(info.draws), drawSecs * 1e3, frame.Renderer().c_str());
    }
    std::printf("wrote        %s (%.2f s)\n", o.output.c_str(), pngSecs);
    return 0;
}

int RunInteractive(const Options& o)
{
    OpenedImage src;
    double openSecs = 0.0;
    if (const int rc = ObtainImage(o, &src, &openSecs))
        return rc;
    if (!o.quiet)
        std::fprintf(stderr, "%u x %u %s in %.2f s\n", src.width(), src.height(),
                     o.image.empty() ? "default image generated" : "image opened", openSecs);
    Interactive app(std::move(src), ShownName(o), o.quiet, SceneSettings(o));
    app.SetCacheFolder(o.cache);
    return RunWindow(app, o.frameW, o.frameH);
}

// A scripted session in the window: the script is read (and refused with
// its line number) before anything opens.
int RunPlay(const Options& o)
{
    Script script;
    std::string error;
    if (const int rc = LoadScript(o.script, &script, &error)) {
        std::fprintf(stderr, "quorl-view: %s\n", error.c_str());
        return rc;
    }
    OpenedImage src;
    double openSecs = 0.0;
    if (const int rc = ObtainImage(o, &src, &openSecs))
        return rc;
#if defined(QUORL_VIEW_HAVE_REMOTE)
    // What the session fetched, said after its own summary.
    std::shared_ptr<const HttpClient> http;
    std::shared_ptr<const RemoteTally> tally;
    if (const auto* remote = dynamic_cast<const RemoteSource*>(src.tiles.get())) {
        http = remote->client();
        tally = remote->tally();
    }
#endif
    Interactive app(std::move(src), ShownName(o), true, SceneSettings(o));
    app.SetCacheFolder(o.cache);
    app.SetScript(std::move(script));
    const int rc = RunWindow(app, o.frameW, o.frameH);
#if defined(QUORL_VIEW_HAVE_REMOTE)
    if (http) {
        const std::uint64_t neverDrawn = tally->neverDrawn();
        std::printf("%s\n", RemoteSummary(http->stats(), 0, &neverDrawn).c_str());
    }
#endif
    if (rc)
        return rc;
    return app.playStatus();
}

} // namespace

namespace {

int Run(const std::vector<std::string>& args)
{
    Options o;
    std::string error;
    if (!ParseOptions(args, &o, &error)) {
        std::fprintf(stderr, "quorl-view: %s\n%s", error.c_str(), UsageText());
        return kExitUsage;
    }
    switch (o.mode) {
    case Mode::Help:
        std::printf("%s", UsageText());
        return 0;
    case Mode::Info:
        return RunInfo(o);
    case Mode::Snapshot:
        return RunSnapshot(o);
    case Mode::Window:
        return RunInteractive(o);
    case Mode::Play:
        return RunPlay(o);
    }
    return kExitFailure;
}

} // namespace

#if defined(_WIN32)
// Wide arguments (any file name), handed on as UTF-8.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Utf8(argv[i]));
#else
int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
#endif
    StartedAt();
    KeepTilesOutOfTheHeap(kTileSide);
    // Ctrl+C while a file streams into a temporary store must not leave
    // gigabytes behind.
    RemoveStoresOnSignal();
    // Whatever is thrown ends here with a message and the library shut down
    // (its textures deleted), never as an abort.
    try {
        return Run(args);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quorl-view: not enough memory\n");
        QuorlShutdown();
        return int(LoadError::TooLarge);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorl-view: %s\n", e.what());
        QuorlShutdown();
        return kExitFailure;
    } catch (...) {
        std::fprintf(stderr, "quorl-view: unexpected failure\n");
        QuorlShutdown();
        return kExitFailure;
    }
}
