// The tiled path as the viewer runs it: a source read by worker threads,
// tiles uploaded frame by frame within a texture budget, drawn through the
// library into an offscreen frame and read back. While tiles are still
// coming, every frame must cover the whole image (a coarser level where a
// tile is missing, never the background); once they are in, a 1:1 view
// shows every pixel of the file exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quorl/quorl.h>

#include "check.h"
#include "coded.h"
#include "interactive.h"
#include "offscreen.h"
#include "play.h"
#include "scene.h"
#include "sources.h"
#include "tile_scene.h"
#include "view.h"

namespace {

using qview::TileFrameInfo;
using qview::TileKey;
using qview::View;

constexpr int kFrameW = 300, kFrameH = 220;
constexpr std::uint8_t kBlack[3] = {0, 0, 0};

using qcheck::Code;
using qcheck::PutCoded;
using qcheck::Rgb;

// 2100 x 1700 halving down to one tile (levels 0-2), a coarser level's
// pixel its top-left level-0 pixel's. Reads can be slowed down, so that
// frames are drawn while tiles are missing, and made to fail for chosen
// tiles.
class CodedSource : public qview::TileSource {
  public:
    static constexpr unsigned int kW = 2100, kH = 1700;
    explicit CodedSource(int delayMs = 0, std::set<TileKey> failing = {})
        : delayMs_(delayMs), failing_(std::move(failing))
    {
    }
    unsigned int levels() const override { return 3; }
    qview::LevelSize level(unsigned int n) const override { return {kW >> n, kH >> n}; }
    bool opaque() const override { return true; }
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        if (delayMs_ > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        if (failing_.count({n, x / qview::kTileSide, y / qview::kTileSide}))
            return {qview::LoadError::Corrupt,
                    "coded: tile " + std::to_string(x) + "," + std::to_string(y) + " is damaged"};
        for (unsigned int j = 0; j < h; ++j)
            for (unsigned int i = 0; i < w; ++i) {
                PutCoded(dst + j * stride + std::size_t(i) * 4, (x + i) << n, (y + j) << n);
            }
        return {};
    }

  private:
    const int delayMs_;
    const std::set<TileKey> failing_;
};

class Frame {
  public:
    Frame()
    {
        std::string error;
        ok_ = frame_.Open(kFrameW, kFrameH, &error) && QuorlInit();
        error_ = error;
    }
    ~Frame() { QuorlShutdown(); }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::vector<std::uint8_t> Read() const { return frame_.Read(); }

  private:
    qview::Offscreen frame_;
    bool ok_ = false;
    std::string error_;
};

View ViewAt(double zoom, double angle, double px, double py, int alpha)
{
    View v;
    v.zoom = zoom;
    v.angle = angle;
    v.alpha = alpha;
    qview::LookAt(&v, CodedSource::kW, CodedSource::kH, px, py, kFrameW, kFrameH);
    return v;
}

// Frame pixels whose whole neighbourhood lies inside the image but show
// the background.
std::size_t Holes(const std::vector<std::uint8_t>& rgba, const View& v)
{
    std::size_t holes = 0;
    for (int j = 0; j < kFrameH; ++j)
        for (int i = 0; i < kFrameW; ++i) {
            bool inside = true;
            for (int c = 0; c < 4 && inside; ++c) {
                double x, y;
                inside = qview::ImagePoint(v, CodedSource::kW, CodedSource::kH,
                                           i + 0.5 + (c & 1 ? 1.5 : -1.5),
                                           j + 0.5 + (c & 2 ? 1.5 : -1.5), &x, &y);
            }
            const std::uint8_t* p = &rgba[(std::size_t(j) * kFrameW + i) * 4];
            if (inside && p[0] < 8 && p[1] < 8 && p[2] < 8)
                ++holes;
        }
    return holes;
}

// Views that move about while the slow source is still reading: zoomed
// in and out, turned, at sub-pixel offsets, translucent.
const View kTour[] = {ViewAt(0.13, 0, 1050, 850, 255),   ViewAt(0.6, 15, 1000, 800, 255),
                      ViewAt(1.0, 0, 511.5, 512.3, 255), ViewAt(2.7, 33.3, 1536, 1020, 255),
                      ViewAt(0.8, -70, 300, 1500, 128),  ViewAt(1.3, 90, 1800.25, 300.75, 255),
                      ViewAt(0.35, 180, 1050, 850, 200)};

TEST(TiledView, EveryFrameCoversTheImageWhileTilesArrive)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    qview::TileSceneSettings settings;
    settings.threads = 2;
    qview::TileScene scene(std::make_unique<CodedSource>(3), settings);
    ASSERT_TRUE(scene.Prime(10.0));
    std::size_t framesWithStandIns = 0;
    for (const View& v : kTour) {
        // A few frames per view: the first before its tiles are read.
        for (int f = 0; f < 4; ++f) {
            const TileFrameInfo info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
            framesWithStandIns += info.standIns ? 1 : 0;
            EXPECT_FALSE(info.holes);
            const std::vector<std::uint8_t> rgba = frame.Read();
            const std::size_t holes = Holes(rgba, v);
            EXPECT_EQ(holes, 0u) << "zoom " << v.zoom << ", turn " << v.angle << ", frame " << f;
            if (holes)
                qcheck::SaveFailure("tiled_holes_zoom" + std::to_string(v.zoom), kFrameW, kFrameH,
                                    rgba);
        }
    }
    // The source is slow enough that the frames above did see stand-ins:
    // otherwise this test proves nothing about them.
    EXPECT_GT(framesWithStandIns, 0u);
}

// Draws frames of `v` until its tiles are all in (or a generous while).
TileFrameInfo Settle(qview::TileScene& scene, const View& v)
{
    TileFrameInfo info;
    for (int i = 0; i < 2000; ++i) {
        info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
        if (info.complete())
            break;
        scene.WaitForTiles(0.01);
    }
    return info;
}

TEST(TiledView, OneToOneShowsEveryPixelExactly)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    qview::TileScene scene(std::make_unique<CodedSource>(), qview::TileSceneSettings());
    // Image points at the frame's centre: where four tiles meet, the
    // partial last column and row, an odd spot.
    const double points[][2] = {{1024, 1024}, {2000, 1600}, {777, 333}};
    for (const auto& pt : points) {
        const View v = ViewAt(1.0, 0.0, pt[0], pt[1], 255);
        const TileFrameInfo info = Settle(scene, v);
        ASSERT_TRUE(info.complete());
        EXPECT_EQ(info.mix.finer, 0);
        EXPECT_EQ(info.mix.coarser, 0);
        const std::vector<std::uint8_t> rgba = frame.Read();
        std::size_t wrong = 0, inside = 0;
        for (int j = 0; j < kFrameH; ++j)
            for (int i = 0; i < kFrameW; ++i) {
                double x, y;
                if (!qview::ImagePoint(v, CodedSource::kW, CodedSource::kH, i + 0.5, j + 0.5, &x,
                                       &y))
                    continue;
                ++inside;
                const Rgb c = Code(unsigned(x), unsigned(y));
                const std::uint8_t* p = &rgba[(std::size_t(j) * kFrameW + i) * 4];
                wrong += (p[0] != c.r || p[1] != c.g || p[2] != c.b) ? 1 : 0;
            }
        EXPECT_GT(inside, std::size_t(kFrameW) * kFrameH / 4);
        EXPECT_EQ(wrong, 0u) << "at " << pt[0] << "," << pt[1];
        if (wrong)
            qcheck::SaveFailure("tiled_one_to_one", kFrameW, kFrameH, rgba);
    }
}

// Once a view has settled, the tiles just beyond it are read too: a pan of
// less than the margin finds its tiles resident. Without the margin the
// same pan has to wait for them.
TEST(TiledView, TilesAheadOfTheViewAreInBeforeAPanReachesThem)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    for (const double ahead : {256.0, 0.0}) {
        SCOPED_TRACE("ahead " + std::to_string(ahead));
        qview::TileSceneSettings settings;
        settings.aheadPixels = ahead;
        // Without the margin, reads slow enough that the pan's new tiles
        // cannot arrive within the frame that first asks for them.
        qview::TileScene scene(std::make_unique<CodedSource>(ahead > 0 ? 0 : 50), settings);
        // The view's frame lies inside one tile column and row; 200 px on,
        // right and down, it reaches into the next ones.
        ASSERT_TRUE(Settle(scene, ViewAt(1.0, 0.0, 800, 700, 255)).complete());
        // Until the reads ahead are in: frames until a few pass without an upload.
        std::uint64_t uploads = scene.stats().residency.uploads;
        for (int quiet = 0, i = 0; quiet < 5 && i < 2000; ++i) {
            scene.Draw({ViewAt(1.0, 0.0, 800, 700, 255)}, kFrameW, kFrameH, kBlack);
            const std::uint64_t now = scene.stats().residency.uploads;
            quiet = now == uploads ? quiet + 1 : 0;
            uploads = now;
            scene.WaitForTiles(0.01);
        }
        const TileFrameInfo info =
            scene.Draw({ViewAt(1.0, 0.0, 1000, 1000, 255)}, kFrameW, kFrameH, kBlack);
        if (ahead > 0) {
            EXPECT_TRUE(info.complete());
            EXPECT_FALSE(info.standIns);
        } else {
            EXPECT_GT(info.missing, 0u);
        }
    }
}

// A budget of a few tiles: whatever the views ask for, the textures never
// take more, the ones drawn longest ago making room, and the frames stay
// covered.
TEST(TiledView, TextureBudgetIsNeverExceeded)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    qview::TileSceneSettings settings;
    settings.budgetBytes = std::uint64_t(8) << 20; // 8 full tiles
    qview::TileScene scene(std::make_unique<CodedSource>(), settings);
    ASSERT_TRUE(scene.Prime(10.0));
    for (const View& v : kTour) {
        const TileFrameInfo info = Settle(scene, v);
        EXPECT_TRUE(info.complete()) << "zoom " << v.zoom;
        EXPECT_EQ(Holes(frame.Read(), v), 0u) << "zoom " << v.zoom;
        EXPECT_LE(scene.stats().residency.peakBytes, settings.budgetBytes);
    }
    EXPECT_GT(scene.stats().residency.evictions, 0u);
}

// A tile that cannot be read is asked for once, reported once, and its
// coarser level shows in its place; the view still settles.
TEST(TiledView, FailedTileShowsTheCoarserLevel)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    const TileKey bad{0, 2, 1};
    qview::TileScene scene(std::make_unique<CodedSource>(0, std::set<TileKey>{bad}),
                           qview::TileSceneSettings());
    const View v = ViewAt(1.0, 0.0, 1024, 768, 255);
    const TileFrameInfo info = Settle(scene, v);
    EXPECT_TRUE(info.complete());
    EXPECT_TRUE(info.standIns);
    EXPECT_EQ(Holes(frame.Read(), v), 0u);
    const std::vector<std::string> failures = scene.TakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("damaged"), std::string::npos) << failures[0];
    for (int i = 0; i < 5; ++i)
        scene.Draw({v}, kFrameW, kFrameH, kBlack);
    EXPECT_TRUE(scene.TakeFailures().empty());
    EXPECT_EQ(scene.stats().workers.failed, 1u);
}

// A read that throws (a source out of memory) is a failed tile like any
// other, not the end of the process from a worker thread.
TEST(TiledView, ReadThatThrowsIsAFailedTile)
{
    class Throwing : public CodedSource {
      public:
        qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                     unsigned int h, std::uint8_t* dst, std::size_t stride) override
        {
            if (n == 0 && x == 0 && y == 0)
                throw std::bad_alloc();
            return CodedSource::ReadRegion(n, x, y, w, h, dst, stride);
        }
    };
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    qview::TileScene scene(std::make_unique<Throwing>(), qview::TileSceneSettings());
    const View v = ViewAt(1.0, 0.0, 300, 200, 255);
    EXPECT_TRUE(Settle(scene, v).complete());
    EXPECT_EQ(Holes(frame.Read(), v), 0u);
    EXPECT_EQ(scene.TakeFailures().size(), 1u);
}

} // namespace

namespace {

// A script played in the window's logic, the shell's part done here: the
// sizes it asks for are given, frames drawn until it is over, and its
// snaps show what the views it names show.
TEST(TiledView, ScriptPlaysItsViewsAndWritesItsSnaps)
{
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(640, 480, &error)) << error;
    qview::Script script;
    ASSERT_TRUE(qview::ParseScript("size 320x240\n"
                                   "view 1 1024 768\n"
                                   "settle\n"
                                   "snap play-one-to-one.png\n"
                                   "pan 40 -30 5\n"
                                   "zoom 0.25 4\n"
                                   "settle\n"
                                   "snap play-zoomed.png\n",
                                   &script, &error))
        << error;
    qview::OpenedImage img;
    img.tiles = std::make_unique<CodedSource>(1);
    qview::Interactive app(std::move(img), "coded", true);
    ASSERT_EQ(app.Start(640, 480), 0);
    app.SetScript(std::move(script));
    int frames = 0;
    for (; !app.finished() && frames < 5000; ++frames) {
        int w, h;
        if (app.TakeSizeRequest(&w, &h))
            app.Resize(w, h);
        app.Draw();
    }
    EXPECT_TRUE(app.finished());
    EXPECT_EQ(app.playStatus(), 0);
    EXPECT_GE(frames, 11); // 5 pans, 4 zooms, two snaps at least

    qview::Image snap;
    ASSERT_EQ(qview::LoadImageFile("play-one-to-one.png", &snap).error, qview::LoadError::None);
    ASSERT_EQ(snap.width, 320u);
    ASSERT_EQ(snap.height, 240u);
    // Image point (1024, 768) at the frame's centre, 1:1: frame pixel (i, j)
    // from the top shows image pixel (1024 - 160 + i, 768 - 120 + j).
    std::size_t wrong = 0;
    for (unsigned int j = 0; j < snap.height; ++j)
        for (unsigned int i = 0; i < snap.width; ++i) {
            const Rgb c = Code(1024 - 160 + i, 768 - 120 + j);
            const std::uint8_t* p = snap.at(i, j); // BGRA
            wrong += (p[2] != c.r || p[1] != c.g || p[0] != c.b) ? 1 : 0;
        }
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(qview::LoadImageFile("play-zoomed.png", &snap).error, qview::LoadError::None);
    EXPECT_EQ(snap.width, 320u);
    EXPECT_DOUBLE_EQ(app.view().zoom, 0.25);
    app.Stop();
}

} // namespace
