// The tiled path as the viewer runs it: a source read by worker threads,
// tiles uploaded frame by frame within a texture budget, drawn through the
// library into an offscreen frame and read back. While tiles are still
// coming, every frame must cover the whole image (a coarser level where a
// tile is missing, never the background); once they are in, a 1:1 view
// shows every pixel of the file exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

#include "app/interactive.h"
#include "app/offscreen.h"
#include "app/play.h"
#include "app/sources.h"
#include "check.h"
#include "coded.h"
#include "drawing/scene.h"
#include "drawing/view.h"
#include "library_frame.h"
#include "temp_folder.h"
#include "tiles/tile_scene.h"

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

struct Frame : qcheck::LibraryFrame {
    Frame() : LibraryFrame(kFrameW, kFrameH) {}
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

// The level-0 tile columns a source was asked for, as the workers read them.
struct ColumnsRead {
    std::mutex mutex;
    std::set<unsigned int> columns;
    std::set<unsigned int> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return columns;
    }
};
class RecordedSource : public CodedSource {
  public:
    explicit RecordedSource(std::shared_ptr<ColumnsRead> read) : read_(std::move(read)) {}
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        if (n == 0) {
            std::lock_guard<std::mutex> lock(read_->mutex);
            read_->columns.insert(x / qview::kTileSide);
        }
        return CodedSource::ReadRegion(n, x, y, w, h, dst, stride);
    }

  private:
    const std::shared_ptr<ColumnsRead> read_;
};

// A pan reads ahead as far as its motion goes (a fling would otherwise
// outrun the margin), in the direction it goes only; a view that stops, or
// jumps, reads only the margin.
TEST(TiledView, APanReadsAheadAlongItsMotion)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    struct Case {
        const char* name;
        double aheadFrames;
        double step; // level-0 pixels a frame, to the right
        bool farColumnRead;
    } cases[] = {
        {"pan", 24, 24, true},
        {"pan, no read-ahead along it", 0, 24, false},
        {"jumps", 24, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qview::TileSceneSettings settings;
        settings.aheadFrames = c.aheadFrames;
        const auto seen = std::make_shared<ColumnsRead>();
        qview::TileScene scene(std::make_unique<RecordedSource>(seen), settings);
        // At 1:1 about x 1000 the frame and its margin lie in columns 1
        // and 2 (512 px each); column 0 is to the left, 3 beyond the margin
        // to the right.
        const double y = 850;
        double x = c.step > 100 ? 250 : 1000;
        ASSERT_TRUE(Settle(scene, ViewAt(1.0, 0.0, x, y, 255)).complete());
        for (int i = 0; i < 3; ++i) {
            x += c.step;
            scene.Draw({ViewAt(1.0, 0.0, x, y, 255)}, kFrameW, kFrameH, kBlack);
            scene.WaitForTiles(0.05);
        }
        // Time for the workers to read whatever was asked for.
        for (int i = 0; i < 20; ++i)
            scene.WaitForTiles(0.02);
        const std::set<unsigned int> read = seen->get();
        const unsigned int far = c.step > 100 ? 4 : 3;
        EXPECT_EQ(c.farColumnRead, read.count(far) == 1) << "column " << far;
        if (c.step < 100) {
            EXPECT_EQ(0u, read.count(0)) << "read behind the pan";
        }
    }
}

// A source that fetches learns which of its tiles were drawn: each once,
// when first drawn, and none it was asked for but never drawn (the margin
// read around the view).
TEST(TiledView, TheSourceHearsOfEachTileDrawnOnce)
{
    struct Heard {
        std::mutex mutex;
        std::vector<TileKey> keys;
    };
    class Telling : public CodedSource {
      public:
        explicit Telling(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
        void Shown(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                   unsigned int h) override
        {
            const unsigned int side = qview::kTileSide;
            EXPECT_EQ(0u, x % side);
            EXPECT_EQ(0u, y % side);
            EXPECT_EQ(std::min(side, level(n).width - x), w);
            EXPECT_EQ(std::min(side, level(n).height - y), h);
            std::lock_guard<std::mutex> lock(heard_->mutex);
            heard_->keys.push_back({n, x / side, y / side});
        }

      private:
        std::shared_ptr<Heard> heard_;
    };
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    auto heard = std::make_shared<Heard>();
    qview::TileScene scene(std::make_unique<Telling>(heard), qview::TileSceneSettings());
    // 1:1 about (1024, 768): x 874-1174, y 658-878, on level 0's tiles
    // (1, 1) and (2, 1); the margin reads their neighbours too.
    const View v = ViewAt(1.0, 0.0, 1024, 768, 255);
    ASSERT_TRUE(Settle(scene, v).complete());
    for (int f = 0; f < 5; ++f)
        scene.Draw({v}, kFrameW, kFrameH, kBlack);
    EXPECT_GT(scene.stats().workers.loaded, 4u);
    std::lock_guard<std::mutex> lock(heard->mutex);
    std::vector<TileKey> level0;
    for (const TileKey& k : heard->keys)
        if (k.level == 0)
            level0.push_back(k);
    const std::vector<TileKey> expected = {{0, 1, 1}, {0, 2, 1}};
    std::sort(level0.begin(), level0.end());
    EXPECT_EQ(expected, level0);
    std::set<TileKey> once(heard->keys.begin(), heard->keys.end());
    EXPECT_EQ(once.size(), heard->keys.size()) << "a tile heard of twice";
}

// Priming for a first view waits for one coarse level, the coarsest with a
// quarter of the view's resolution, and asks for its tiles before the other
// pinned levels'; its frame has no holes.
TEST(TiledView, TheFirstFramesLevelIsReadFirst)
{
    struct Reads {
        std::mutex mutex;
        std::vector<unsigned int> levels;
    };
    // 8000 x 6000 in five levels: the pinned ones are 3 (2 x 2 tiles) and
    // 4 (one tile).
    class Deep : public CodedSource {
      public:
        explicit Deep(std::shared_ptr<Reads> reads) : CodedSource(20), reads_(std::move(reads)) {}
        unsigned int levels() const override { return 5; }
        qview::LevelSize level(unsigned int n) const override { return {8000u >> n, 6000u >> n}; }
        qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                     unsigned int h, std::uint8_t* dst, std::size_t stride) override
        {
            {
                std::lock_guard<std::mutex> lock(reads_->mutex);
                reads_->levels.push_back(n);
            }
            return CodedSource::ReadRegion(n, x, y, w, h, dst, stride);
        }

      private:
        std::shared_ptr<Reads> reads_;
    };
    struct Case {
        double zoom;
        unsigned int level; // waited for
    };
    // 4 x 500 covers a quarter of 8000 x 0.25; 0.3 needs level 3's 1000.
    const Case cases[] = {{0.25, 4}, {0.3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zoom);
        Frame frame;
        ASSERT_TRUE(frame.ok()) << frame.error();
        auto reads = std::make_shared<Reads>();
        qview::TileSceneSettings settings;
        settings.threads = 1;
        qview::TileScene scene(std::make_unique<Deep>(reads), settings);
        ASSERT_TRUE(scene.Prime(10.0, c.zoom));
        {
            std::lock_guard<std::mutex> lock(reads->mutex);
            ASSERT_FALSE(reads->levels.empty());
            EXPECT_EQ(c.level, reads->levels.front());
            const std::size_t tiles = c.level == 3 ? 4 : 1;
            for (std::size_t i = 0; i < std::min(tiles, reads->levels.size()); ++i)
                EXPECT_EQ(c.level, reads->levels[i]) << "read " << i;
        }
        View v;
        v.zoom = c.zoom;
        qview::LookAt(&v, 8000, 6000, 4000, 3000, kFrameW, kFrameH);
        const TileFrameInfo info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
        EXPECT_FALSE(info.holes);
    }
}

// A jump over a source of far reads asks for the view's level and one
// stand-in level two octaves coarser, not every level between them and
// the pinned ones; a file's reads are cheap, and every level is asked for.
TEST(TiledView, FarReadsSkipTheLevelsBetween)
{
    struct Reads {
        std::mutex mutex;
        std::set<unsigned int> levels;
    };
    // 8000 x 6000 in five levels, 256-pixel tiles; level 4 (2 x 2) pinned.
    class Deep : public CodedSource {
      public:
        Deep(std::shared_ptr<Reads> reads, bool far) : reads_(std::move(reads)), far_(far) {}
        unsigned int levels() const override { return 5; }
        qview::LevelSize level(unsigned int n) const override { return {8000u >> n, 6000u >> n}; }
        unsigned int tileSide() const override { return 256; }
        bool farReads() const override { return far_; }
        qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                     unsigned int h, std::uint8_t* dst, std::size_t stride) override
        {
            EXPECT_LE(w, 256u);
            EXPECT_LE(h, 256u);
            {
                std::lock_guard<std::mutex> lock(reads_->mutex);
                reads_->levels.insert(n);
            }
            return CodedSource::ReadRegion(n, x, y, w, h, dst, stride);
        }

      private:
        std::shared_ptr<Reads> reads_;
        const bool far_;
    };
    struct Case {
        bool far;
        std::set<unsigned int> read;
    };
    const Case cases[] = {{true, {0, 2, 4}}, {false, {0, 1, 2, 3, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.far ? "far" : "near");
        Frame frame;
        ASSERT_TRUE(frame.ok()) << frame.error();
        auto reads = std::make_shared<Reads>();
        qview::TileSceneSettings settings;
        settings.aheadPixels = 0;
        qview::TileScene scene(std::make_unique<Deep>(reads, c.far), settings);
        EXPECT_EQ(256u, scene.grid().side());
        ASSERT_TRUE(scene.Prime(10.0));
        View v;
        v.zoom = 1.0;
        qview::LookAt(&v, 8000, 6000, 5000, 2000, kFrameW, kFrameH);
        ASSERT_TRUE(Settle(scene, v).complete());
        EXPECT_EQ(0u, Holes(frame.Read(), v));
        std::lock_guard<std::mutex> lock(reads->mutex);
        EXPECT_EQ(c.read, reads->levels);
    }
}

// Around a still view of far reads the ring is read only once the view
// has stayed a moment, and the frame says when that will be; a file's ring
// is read at once.
TEST(TiledView, FarReadsReadAroundAStillViewAfterAMoment)
{
    struct Reads {
        std::mutex mutex;
        std::set<TileKey> keys;
        bool has(const TileKey& k)
        {
            std::lock_guard<std::mutex> lock(mutex);
            return keys.count(k) == 1;
        }
    };
    class Far : public CodedSource {
      public:
        Far(std::shared_ptr<Reads> reads, bool far) : reads_(std::move(reads)), far_(far) {}
        unsigned int tileSide() const override { return 256; }
        bool farReads() const override { return far_; }
        qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                     unsigned int h, std::uint8_t* dst, std::size_t stride) override
        {
            {
                std::lock_guard<std::mutex> lock(reads_->mutex);
                reads_->keys.insert({n, x / 256, y / 256});
            }
            return CodedSource::ReadRegion(n, x, y, w, h, dst, stride);
        }

      private:
        std::shared_ptr<Reads> reads_;
        const bool far_;
    };
    // 1:1 about (1024, 768): x 874-1174 and y 658-878 lie on level 0's
    // columns 3-4 and rows 2-3; 256 pixels more reach column 5.
    const TileKey ring{0, 5, 3};
    for (const bool far : {true, false}) {
        SCOPED_TRACE(far ? "far" : "near");
        Frame frame;
        ASSERT_TRUE(frame.ok()) << frame.error();
        auto reads = std::make_shared<Reads>();
        qview::TileSceneSettings settings;
        settings.farLingerSeconds = 1.0; // long enough for slow runs' frames
        qview::TileScene scene(std::make_unique<Far>(reads, far), settings);
        const View v = ViewAt(1.0, 0.0, 1024, 768, 255);
        ASSERT_TRUE(Settle(scene, v).complete());
        TileFrameInfo info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
        if (!far)
            for (int f = 0; f < 50 && !reads->has(ring); ++f) {
                scene.WaitForTiles(0.01);
                info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
            }
        EXPECT_EQ(!far, reads->has(ring));
        if (!far) {
            EXPECT_LT(info.readAheadIn, 0.0);
            continue;
        }
        ASSERT_GT(info.readAheadIn, 0.0);
        EXPECT_LE(info.readAheadIn, 1.0);
        std::this_thread::sleep_for(std::chrono::duration<double>(info.readAheadIn + 0.01));
        for (int f = 0; f < 100 && !reads->has(ring); ++f) {
            info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
            scene.WaitForTiles(0.01);
        }
        EXPECT_LT(info.readAheadIn, 0.0);
        EXPECT_TRUE(reads->has(ring));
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
    const std::vector<qview::TileFailure> failures = scene.TakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].message.find("damaged"), std::string::npos) << failures[0].message;
    EXPECT_TRUE(failures[0].standIn);
    EXPECT_NE(failures[0].line().find("(a coarser level shows there)"), std::string::npos);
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

// Levels of any sizes, each pixel showing where it lies: red across the
// image, green down it (0 to 255 over level 0's size), blue 40 times its
// level's number. A frame's blue tells which levels it was drawn from, its
// red and green whether they lie where they should. Levels in `failing`
// cannot be read.
class GradientSource : public qview::TileSource {
  public:
    GradientSource(std::vector<qview::LevelSize> sizes, bool opaque,
                   std::set<unsigned int> failing = {})
        : sizes_(std::move(sizes)), opaque_(opaque), failing_(std::move(failing))
    {
    }
    unsigned int levels() const override { return unsigned(sizes_.size()); }
    qview::LevelSize level(unsigned int n) const override { return sizes_[n]; }
    bool opaque() const override { return opaque_; }
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        if (failing_.count(n))
            return {qview::LoadError::Corrupt, "gradient: level " + std::to_string(n) + " damaged"};
        const qview::LevelSize l = sizes_[n];
        for (unsigned int j = 0; j < h; ++j)
            for (unsigned int i = 0; i < w; ++i) {
                std::uint8_t* p = dst + j * stride + std::size_t(i) * 4;
                p[0] = std::uint8_t(40 * n);
                p[1] = std::uint8_t(std::lround(255.0 * (y + j + 0.5) / l.height));
                p[2] = std::uint8_t(std::lround(255.0 * (x + i + 0.5) / l.width));
                p[3] = 255;
            }
        return {};
    }

  private:
    const std::vector<qview::LevelSize> sizes_;
    const bool opaque_;
    const std::set<unsigned int> failing_;
};

// Over the frame pixels well inside the image: the least and most blue, and
// the most red or green is off the place the pixel shows.
struct GradientSeen {
    int minBlue = 255, maxBlue = 0;
    double placeOff = 0;
    std::size_t inside = 0;
};
GradientSeen SeeGradient(const std::vector<std::uint8_t>& rgba, const View& v, unsigned int w,
                         unsigned int h)
{
    GradientSeen s;
    for (int j = 0; j < kFrameH; ++j)
        for (int i = 0; i < kFrameW; ++i) {
            double x, y;
            if (!qview::ImagePoint(v, w, h, i + 0.5, j + 0.5, &x, &y) || x < 0.02 * w ||
                y < 0.02 * h || x > 0.98 * w || y > 0.98 * h)
                continue;
            ++s.inside;
            const std::uint8_t* p = &rgba[(std::size_t(j) * kFrameW + i) * 4];
            s.minBlue = std::min(s.minBlue, int(p[2]));
            s.maxBlue = std::max(s.maxBlue, int(p[2]));
            s.placeOff = std::max(
                {s.placeOff, std::fabs(p[0] - 255.0 * x / w), std::fabs(p[1] - 255.0 * y / h)});
        }
    return s;
}

TileFrameInfo SettleAt(qview::TileScene& scene, const View& v)
{
    TileFrameInfo info;
    for (int i = 0; i < 2000; ++i) {
        info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
        if (info.complete() || info.settled())
            break;
        scene.WaitForTiles(0.01);
    }
    return info;
}

// Pyramids whose levels skip octaves (4 x steps, as many slides have, or a
// full-size level over a 1 x 1 one) are drawn from the levels at the
// zoom's scale, not those the level's number would give at 2 x steps.
TEST(TiledView, LevelsThatSkipOctavesAreDrawnAtTheirOwnScale)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    const std::vector<qview::LevelSize> fourfold = {{2048, 1536}, {512, 384}, {128, 96}};
    const std::vector<qview::LevelSize> oneByOne = {{8192, 6144}, {1, 1}};
    struct Case {
        const char* name;
        const std::vector<qview::LevelSize>& sizes;
        double zoom;
        bool opaque;
        int minBlue, maxBlue; // 40 a level: what may show
    };
    const Case cases[] = {
        {"4x: level 1's own scale", fourfold, 0.25, true, 40, 40},
        {"4x: level 2's own scale", fourfold, 1.0 / 16, true, 80, 80},
        {"4x: an octave from both", fourfold, 0.5, true, 0, 1},
        {"4x: half an octave from level 1", fourfold, 0.35, true, 1, 39},
        {"4x, translucent: nearer level 0", fourfold, 0.5, false, 0, 0},
        {"4x, translucent: near level 1", fourfold, 0.3, false, 40, 40},
        {"8192 over 1 x 1, zoomed out an octave", oneByOne, 0.5, true, 0, 1},
        {"8192 over 1 x 1, zoomed out 5 octaves", oneByOne, 1.0 / 32, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int w = c.sizes[0].width, h = c.sizes[0].height;
        qview::TileScene scene(std::make_unique<GradientSource>(c.sizes, c.opaque),
                               qview::TileSceneSettings());
        View v;
        v.zoom = c.zoom;
        qview::LookAt(&v, w, h, w * 0.4, h * 0.6, kFrameW, kFrameH);
        const TileFrameInfo info = SettleAt(scene, v);
        ASSERT_TRUE(info.complete());
        const std::vector<std::uint8_t> rgba = frame.Read();
        const GradientSeen seen = SeeGradient(rgba, v, w, h);
        ASSERT_GT(seen.inside, 1000u);
        EXPECT_GE(seen.minBlue, c.minBlue);
        EXPECT_LE(seen.maxBlue, c.maxBlue);
        // A level's pixel spans 255 / its size of the gradient; a frame
        // pixel at most a few level-0 pixels.
        const double step = 255.0 * std::max(1.0, 1.0 / c.zoom) / w;
        if (c.maxBlue < 40 * int(c.sizes.size() - 1)) {
            EXPECT_LE(seen.placeOff, 2.0 + 4 * step) << "drawn at the wrong scale";
        }
        if (testing::Test::HasFailure())
            qcheck::SaveFailure("tiled_skipped_octaves", kFrameW, kFrameH, rgba);
    }
}

// Every tile failing: the view settles as soon as the last failure is in
// (nothing more is coming), and says nothing was drawn. A coarser level
// that failed under a finer one in a cross-fade leaves the finer one at
// full strength, not blended over the background.
TEST(TiledView, FailedLevelsNeitherKeepTheViewWaitingNorDimTheOthers)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    const std::vector<qview::LevelSize> sizes = {{2048, 1536}, {1024, 768}, {512, 384}, {256, 192}};
    View v;
    v.zoom = 0.7; // a cross-fade of levels 0 and 1
    qview::LookAt(&v, 2048, 1536, 900, 700, kFrameW, kFrameH);
    {
        qview::TileScene scene(
            std::make_unique<GradientSource>(sizes, true, std::set<unsigned int>{0, 1, 2, 3}),
            qview::TileSceneSettings());
        const double t0 =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        const TileFrameInfo info = SettleAt(scene, v);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count() -
            t0;
        EXPECT_TRUE(info.settled());
        EXPECT_TRUE(info.blank());
        EXPECT_TRUE(info.holes);
        EXPECT_LT(secs, 2.0);
    }
    qview::TileScene scene(
        std::make_unique<GradientSource>(sizes, true, std::set<unsigned int>{1, 2, 3}),
        qview::TileSceneSettings());
    const TileFrameInfo info = SettleAt(scene, v);
    EXPECT_TRUE(info.settled());
    EXPECT_FALSE(info.blank());
    EXPECT_NE(info.mix.finer, info.mix.coarser);
    const std::vector<std::uint8_t> rgba = frame.Read();
    const GradientSeen seen = SeeGradient(rgba, v, 2048, 1536);
    ASSERT_GT(seen.inside, 1000u);
    EXPECT_EQ(seen.maxBlue, 0);
    EXPECT_LE(seen.placeOff, 3.0) << "dimmed, or off its place";
    if (testing::Test::HasFailure())
        qcheck::SaveFailure("tiled_failed_coarser", kFrameW, kFrameH, rgba);
}

// A view whose tiles do not fit in the budget together reads what fits
// (coarse levels first, then the middle), says so and settles: no tile
// evicts another to be read again, frame after frame, and memory stays
// where it is. Bounded: it stops at the first sign of churn.
TEST(TiledView, ViewLargerThanTheBudgetSettlesWithoutChurn)
{
    constexpr int kW = 1100, kH = 1100; // 9 level-0 tiles of this frame, 3 x 3
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(kW, kH, &error)) << error;
    ASSERT_TRUE(QuorlInit());
    {
        qview::TileSceneSettings settings;
        settings.budgetBytes = std::uint64_t(8) << 20;
        settings.aheadPixels = 0;
        const unsigned int side = 16384;
        std::vector<qview::LevelSize> sizes;
        for (unsigned int s = side; s >= 256; s /= 2)
            sizes.push_back({s, s});
        qview::TileScene scene(std::make_unique<GradientSource>(sizes, true), settings);
        View v;
        qview::LookAt(&v, side, side, side / 2 + 100, side / 2 + 100, kW, kH);
        TileFrameInfo info;
        int frames = 0;
        for (; frames < 400 && scene.uploads() < 60; ++frames) {
            info = scene.Draw({v}, kW, kH, kBlack);
            if (info.settled())
                break;
            scene.WaitForTiles(0.01);
        }
        EXPECT_TRUE(info.settled()) << frames << " frames, " << scene.uploads() << " uploads";
        EXPECT_TRUE(info.overBudget);
        EXPECT_GT(info.missing, 0u);
        EXPECT_FALSE(info.holes);
        const qview::TileScene::Stats before = scene.stats();
        for (int i = 0; i < 20; ++i) {
            scene.Draw({v}, kW, kH, kBlack);
            scene.WaitForTiles(0.005);
        }
        const qview::TileScene::Stats after = scene.stats();
        EXPECT_EQ(after.workers.reads, before.workers.reads);
        EXPECT_EQ(after.residency.uploads, before.residency.uploads);
        EXPECT_EQ(after.residency.evictions, before.residency.evictions);
        EXPECT_LE(after.residency.peakBytes, settings.budgetBytes);
    }
    QuorlShutdown();
}

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Reads of the levels in `held` wait until release(): tiles that are on
// their way, not failed, for as long as a test wants.
class HeldGradient : public GradientSource {
  public:
    HeldGradient(std::vector<qview::LevelSize> sizes, std::set<unsigned int> failing,
                 std::set<unsigned int> held)
        : GradientSource(std::move(sizes), true, std::move(failing)), held_(std::move(held))
    {
    }
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        while (held_.count(n) && !released_)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return GradientSource::ReadRegion(n, x, y, w, h, dst, stride);
    }
    void release() { released_ = true; }

  private:
    const std::set<unsigned int> held_;
    std::atomic<bool> released_{false};
};

// A snapshot that stops waiting, settled or out of time: a frame with
// nothing of the file in it is no picture (5 when nothing could be read, 1
// when nothing came in time: the file is not shown to be damaged); one
// with stand-ins for late tiles is written, with a note.
TEST(TiledView, FrameThatStopsWaitingIsJudgedByWhatItDrew)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    const std::vector<qview::LevelSize> sizes = {{2048, 1536}, {1024, 768}, {512, 384}, {256, 192}};
    struct Case {
        const char* name;
        std::set<unsigned int> failing, held;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"every read failing", {0, 1, 2, 3}, {}, 5, "no tile this view needs could be read ("},
        {"no read in time", {}, {0, 1, 2, 3}, 1, "tiles this view wants came in 0 s: nothing"},
        {"the finest level late", {}, {0}, 0, "tiles this view wants were not drawn after 0 s"},
        {"every read in", {}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qview::TileSceneSettings settings;
        settings.aheadPixels = 0;
        auto source = std::make_unique<HeldGradient>(sizes, c.failing, c.held);
        HeldGradient* held = source.get();
        qview::TileScene scene(std::move(source), settings);
        View v;
        qview::LookAt(&v, 2048, 1536, 1024, 768, kFrameW, kFrameH);
        TileFrameInfo info;
        const double t0 = Seconds();
        // Held tiles never come: the wait ends at once when all are held,
        // and as soon as the others are drawn when some are. Bounded by
        // what arriving takes, not by a time: a slow machine (valgrind) is
        // slow to bring the others too.
        const bool allHeld = c.held.size() == sizes.size();
        do {
            info = scene.Draw({v}, kFrameW, kFrameH, kBlack);
            if (info.settled() || (!c.held.empty() && !allHeld && !info.blank() && !info.holes))
                break;
            scene.WaitForTiles(0.01);
        } while (Seconds() - t0 < (allHeld ? 0.3 : 60.0));
        EXPECT_EQ(info.settled(), c.held.empty());
        const qview::TileScene::Stats st = scene.stats();
        const qview::FrameVerdict verdict =
            qview::JudgeFrame(info, 0.3, st.residency.failures, settings.budgetBytes, false);
        EXPECT_EQ(verdict.status, c.status);
        if (*c.said)
            EXPECT_NE(verdict.message.find(c.said), std::string::npos) << verdict.message;
        else
            EXPECT_EQ(verdict.message, "");
        held->release();
    }
}

// Views whose tiles cannot all be drawn, ever: every one failing, or more
// of them than the budget holds.
struct Incomplete {
    const char* name;
    std::vector<qview::LevelSize> sizes;
    std::set<unsigned int> failing;
    std::uint64_t budgetMiB;
    bool oneToOne;     // else fitted
    const char* said;  // once a settle, whatever the frames
    const char* never; // in no line
};
std::vector<Incomplete> IncompleteViews()
{
    std::vector<qview::LevelSize> huge;
    for (unsigned int s = 16384; s >= 256; s /= 2)
        huge.push_back({s, s});
    return {
        {"every level failing",
         {{2048, 1536}, {1024, 768}, {512, 384}, {256, 192}},
         {0, 1, 2, 3},
         512,
         false,
         "quorl-view: no tile this view needs could be read (",
         "(a coarser level shows there)"},
        {"more than the budget holds",
         huge,
         {},
         8,
         true,
         "quorl-view: note: this view needs more than --texture-budget (8 MiB) holds: ",
         "could be read"},
    };
}
constexpr int kWindow = 1100; // 9 level-0 tiles at 1:1, 3 x 3: over 8 MiB

// The window over such a view goes idle once nothing more can come, and
// says why once: not on every frame drawn after, nor again for a pan that
// stays in the same state. A failed tile's line says nothing stands in
// where nothing does.
TEST(TiledView, WindowGoesIdleOverAViewThatCannotCompleteAndSaysWhyOnce)
{
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(kWindow, kWindow, &error)) << error;
    for (const Incomplete& c : IncompleteViews()) {
        SCOPED_TRACE(c.name);
        qview::TileSceneSettings settings;
        settings.budgetBytes = c.budgetMiB << 20;
        qview::OpenedImage img;
        img.tiles = std::make_unique<GradientSource>(c.sizes, true, c.failing);
        qview::Interactive app(std::move(img), "gradient", true, settings);
        ASSERT_EQ(app.Start(kWindow, kWindow), 0);
        if (c.oneToOne)
            app.Press(qview::Key::OneToOne);
        testing::internal::CaptureStderr();
        // As the shell draws: while the app wants frames, then on events.
        auto drawUntilIdle = [&app] {
            const double t0 = Seconds();
            do {
                app.Draw();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } while (app.wantsFrame() && Seconds() - t0 < 20.0);
        };
        drawUntilIdle();
        EXPECT_FALSE(app.wantsFrame());
        EXPECT_LT(app.nextFrameIn(), 0.0);
        for (int i = 0; i < 5; ++i)
            app.Draw(); // exposed, hovered
        app.Drag(40, 30);
        drawUntilIdle();
        EXPECT_FALSE(app.wantsFrame());
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Count(said, c.said), 1u) << said;
        EXPECT_EQ(Count(said, c.never), 0u) << said;
        if (!c.failing.empty()) {
            EXPECT_GT(Count(said, "(nothing stands in there)\n"), 0u) << said;
        }
        app.Stop();
    }
}

// --play over such a view: a settle ends as soon as nothing more can come,
// not after kSettleSeconds, and says why as the window does. A settle with
// nothing of the file drawn ends the run as a snapshot of it would: 5.
TEST(TiledView, ScriptSettleEndsWhenNothingMoreCanCome)
{
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(kWindow, kWindow, &error)) << error;
    for (const Incomplete& c : IncompleteViews()) {
        SCOPED_TRACE(c.name);
        qview::TileSceneSettings settings;
        settings.budgetBytes = c.budgetMiB << 20;
        qview::OpenedImage img;
        img.tiles = std::make_unique<GradientSource>(c.sizes, true, c.failing);
        const unsigned int side = c.sizes[0].width / 2;
        qview::Script script;
        ASSERT_TRUE(qview::ParseScript("view " + std::string(c.oneToOne ? "1" : "0.5") + " " +
                                           std::to_string(side) + " " + std::to_string(side) +
                                           "\nsettle\npan 40 30 2\nsettle\n",
                                       &script, &error))
            << error;
        qview::Interactive app(std::move(img), "gradient", true, settings);
        ASSERT_EQ(app.Start(kWindow, kWindow), 0);
        app.SetScript(std::move(script));
        testing::internal::CaptureStderr();
        const double t0 = Seconds();
        while (!app.finished() && Seconds() - t0 < 2 * qview::kSettleSeconds + 5)
            app.Draw();
        const double secs = Seconds() - t0;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(app.finished());
        // A settle that waited out its time says "still missing" (below);
        // this bound only keeps a slow machine's run (valgrind: 11 s) apart
        // from two settles timed out.
        EXPECT_LT(secs, 2 * qview::kSettleSeconds);
        EXPECT_EQ(app.playStatus(), c.failing.empty() ? 0 : 5);
        EXPECT_EQ(Count(said, c.said), 1u) << said;
        EXPECT_EQ(Count(said, "still missing"), 0u) << said;
        app.Stop();
    }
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
    const qcheck::TempFolder temp;
    const std::string oneToOne = temp.sub("one-to-one.png"), zoomed = temp.sub("zoomed.png");
    qview::Script script;
    ASSERT_TRUE(qview::ParseScript("size 320x240\n"
                                   "view 1 1024 768\n"
                                   "settle\n"
                                   "snap " +
                                       oneToOne +
                                       "\n"
                                       "pan 40 -30 5\n"
                                       "zoom 0.25 4\n"
                                       "settle\n"
                                       "snap " +
                                       zoomed + "\n",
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
    ASSERT_EQ(qview::LoadImageFile(oneToOne, &snap).error, qview::LoadError::None);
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
    ASSERT_EQ(qview::LoadImageFile(zoomed, &snap).error, qview::LoadError::None);
    EXPECT_EQ(snap.width, 320u);
    EXPECT_DOUBLE_EQ(app.view().zoom, 0.25);
    app.Stop();
}

} // namespace
