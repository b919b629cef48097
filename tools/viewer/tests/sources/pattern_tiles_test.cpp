// The default image made tile by tile: the same pixels however a region is
// asked for and from whichever thread, levels that are the finer ones halved,
// the block seams where they belong even at the far end of the largest
// image, and requests outside the image refused without touching the caller's
// buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "drawing/pyramid.h"
#include "sources/pattern.h"
#include "sources/pattern_tiles.h"

namespace {

using qview::LevelSize;
using qview::TileSource;

struct Region {
    unsigned int n, x, y, w, h;
};

std::string Name(const Region& r)
{
    return "level " + std::to_string(r.n) + " at " + std::to_string(r.x) + "," +
           std::to_string(r.y) + " " + std::to_string(r.w) + "x" + std::to_string(r.h);
}

// The region as tightly packed BGRA rows, asked for in pieces of at most
// pw x ph (the tile side unless told).
std::vector<std::uint8_t> Read(TileSource& t, const Region& r, unsigned int pw = qview::kTileSide,
                               unsigned int ph = qview::kTileSide)
{
    const std::size_t stride = std::size_t(r.w) * 4;
    std::vector<std::uint8_t> px(stride * r.h, 0x5A);
    for (unsigned int y = 0; y < r.h; y += ph)
        for (unsigned int x = 0; x < r.w; x += pw) {
            const unsigned int w = std::min(pw, r.w - x), h = std::min(ph, r.h - y);
            const qview::LoadResult res =
                t.ReadRegion(r.n, r.x + x, r.y + y, w, h, px.data() + y * stride + x * 4, stride);
            EXPECT_EQ(res.error, qview::LoadError::None) << Name(r) << ": " << res.message;
        }
    return px;
}

const std::uint8_t* At(const std::vector<std::uint8_t>& px, unsigned int w, unsigned int x,
                       unsigned int y)
{
    return px.data() + (std::size_t(y) * w + x) * 4;
}

TEST(PatternTiles, ARegionIsTheSameHoweverItIsCut)
{
    struct Case {
        unsigned int width, height;
        Region r;
    } cases[] = {
        {1300, 1100, {0, 300, 200, 512, 512}}, // across four blocks
        {1300, 1100, {1, 100, 50, 300, 275}},  // the coarser level's right and bottom edge
        {1000000, 1000000, {0, 999424 - 256, 999424 - 256, 512, 512}},
        {1000000, 1000000, {7, 7000, 7500, 312, 301}},
        {1000000, 1000000, {11, 300, 340, 189, 149}}, // the coarsest, to its corner
        {UINT_MAX, 1100, {0, UINT_MAX - 512, 500, 512, 48}},
    };
    struct Cut {
        unsigned int w, h;
    } cuts[] = {{256, 256}, {1, 512}, {512, 1}, {37, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + Name(c.r));
        auto t = qview::PatternTiles(c.width, c.height);
        const std::vector<std::uint8_t> whole = Read(*t, c.r);
        EXPECT_TRUE(Read(*t, c.r) == whole) << "a second call";
        for (const Cut& cut : cuts)
            EXPECT_TRUE(Read(*t, c.r, cut.w, cut.h) == whole)
                << "in pieces of " << cut.w << "x" << cut.h;
    }
}

TEST(PatternTiles, ThreadsReadingTheSameRegionsGetTheSamePixels)
{
    auto t = qview::PatternTiles(1000000, 700000);
    // Level 9 and up: every pixel a block of its own, so a label kept
    // between pixels changes at each of them.
    const std::vector<Region> regions = {{0, 511 * 512, 300 * 512, 512, 512},
                                         {3, 20000, 10000, 512, 512},
                                         {9, 1000, 600, 512, 83},
                                         {10, 0, 0, 489, 342}};
    std::vector<std::vector<std::uint8_t>> want;
    for (const Region& r : regions)
        want.push_back(Read(*t, r));

    constexpr unsigned int kThreads = 8, kRounds = 2;
    std::vector<std::vector<std::vector<std::uint8_t>>> got(kThreads);
    std::atomic<unsigned int> ready{0};
    std::vector<std::thread> pool;
    for (unsigned int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            got[i].resize(regions.size());
            ++ready;
            while (ready < kThreads)
                std::this_thread::yield();
            // Half the threads in the same order, so that they read the same
            // pixels at once, the others each in its own.
            for (unsigned int k = 0; k < kRounds * regions.size(); ++k) {
                const std::size_t j = (i % 2 ? i + k : k) % regions.size();
                got[i][j] = Read(*t, regions[j], i % 4 == 3 ? 128 : 512, 512);
            }
        });
    for (std::thread& th : pool)
        th.join();
    for (unsigned int i = 0; i < kThreads; ++i)
        for (std::size_t j = 0; j < regions.size(); ++j)
            EXPECT_TRUE(got[i][j] == want[j]) << "thread " << i << ", " << Name(regions[j]);
}

// The whole-image pattern is level 0 put together tile by tile in threads:
// read here in pieces that do not line up with those tiles, so a tile put
// in the wrong place, a stride or an edge tile gone wrong shows.
TEST(PatternTiles, Level0IsTheWholeImagePattern)
{
    struct Case {
        unsigned int w, h;
    } cases[] = {{1300, 1100}, {700, 300}, {513, 45}, {9, 9}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        qview::Image img;
        ASSERT_TRUE(qview::MakeTestPattern(c.w, c.h, &img));
        auto t = qview::PatternTiles(c.w, c.h);
        const std::vector<std::uint8_t> px = Read(*t, {0, 0, 0, c.w, c.h}, 300, 170);
        EXPECT_TRUE(std::equal(px.begin(), px.end(), img.bgra.get()));
    }
}

TEST(PatternTiles, LevelsHalveRoundingUpToOneBlock)
{
    struct Case {
        unsigned int w, h;
        unsigned int levels;
        LevelSize coarsest;
    } cases[] = {
        {1, 1, 1, {1, 1}},
        {512, 512, 1, {512, 512}},
        {513, 1, 2, {257, 1}},
        {3000, 2000, 4, {375, 250}},
        {1000000, 1000000, 12, {489, 489}},
        {UINT_MAX, 1, 24, {512, 1}},
        {1, UINT_MAX, 24, {1, 512}},
        {UINT_MAX, UINT_MAX, 24, {512, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        auto t = qview::PatternTiles(c.w, c.h);
        ASSERT_EQ(t->levels(), c.levels);
        EXPECT_EQ(t->level(0).width, c.w);
        EXPECT_EQ(t->level(0).height, c.h);
        for (unsigned int n = 1; n < t->levels(); ++n) {
            EXPECT_EQ(t->level(n).width, t->level(n - 1).width / 2 + t->level(n - 1).width % 2);
            EXPECT_EQ(t->level(n).height, t->level(n - 1).height / 2 + t->level(n - 1).height % 2);
        }
        EXPECT_EQ(t->level(c.levels - 1).width, c.coarsest.width);
        EXPECT_EQ(t->level(c.levels - 1).height, c.coarsest.height);
        // The coarsest pixel stands for up to 2^23 x 2^23 of level 0: still a
        // plain, finite colour.
        std::uint8_t px[4] = {0, 0, 0, 0};
        ASSERT_EQ(t->ReadRegion(c.levels - 1, 0, 0, 1, 1, px, 4).error, qview::LoadError::None);
        EXPECT_EQ(px[3], 255);
    }
    EXPECT_EQ(qview::PatternTiles(0, 10), nullptr);
    EXPECT_EQ(qview::PatternTiles(10, 0), nullptr);
}

// Each level against the one below it reduced by the viewer's own 2 x 2
// reduction. The cross-fade blends a level into the next: a mean difference
// under 1 in 255 and 40 dB do not show there (these levels give 0.07 to 0.2
// and 42 to 60 dB), while levels that took one level 0 pixel per pixel
// instead of the mean (seam lines, rings and label dots at full strength, or
// missing) give 1.3 to 26 and 18 to 39 dB.
TEST(PatternTiles, EachLevelIsTheFinerOneHalved)
{
    struct Case {
        unsigned int width, height;
        unsigned int n;    // compared with n + 1
        unsigned int x, y; // of the region of level n + 1
    } cases[] = {
        {3000, 2000, 0, 0, 0},
        {3000, 2000, 0, 512, 512},
        {3000, 2000, 1, 0, 0},
        {3000, 2000, 2, 0, 0},
        {1000000, 1000000, 0, 300000, 250000},
        {1000000, 1000000, 4, 20000, 20000},
        {1000000, 1000000, 8, 1024, 512},
        {1000000, 1000000, 9, 0, 512},
        {1000000, 1000000, 10, 0, 0},
    };
    for (const Case& c : cases) {
        auto t = qview::PatternTiles(c.width, c.height);
        const LevelSize fine = t->level(c.n), coarse = t->level(c.n + 1);
        const Region rc{c.n + 1, c.x, c.y, std::min(512u, coarse.width - c.x),
                        std::min(512u, coarse.height - c.y)};
        const Region rf{c.n, 2 * c.x, 2 * c.y, std::min(2 * rc.w, fine.width - 2 * c.x),
                        std::min(2 * rc.h, fine.height - 2 * c.y)};
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + Name(rc));
        const std::vector<std::uint8_t> want = Read(*t, rc), finer = Read(*t, rf);
        std::vector<std::uint8_t> halved(want.size());
        qview::Reduce2x2(finer.data(), std::size_t(rf.w) * 4, rf.w, rf.h, halved.data(),
                         std::size_t(rc.w) * 4);
        double abs = 0, sq = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const double d = double(want[i]) - halved[i];
            abs += std::fabs(d);
            sq += d * d;
        }
        const double mean = abs / want.size();
        const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(1e-9, sq / want.size()));
        EXPECT_LT(mean, 1.0);
        EXPECT_GT(psnr, 40.0);
    }
}

// The white first and black last line of every block where it belongs
// (white wins where they cross) and a label in each block that tells it from
// its neighbour; near the origin and at the far end of the largest images,
// where a coordinate that overflowed would put them elsewhere.
TEST(PatternTiles, BlockSeamsAndLabelsAtLevel0)
{
    struct Case {
        unsigned int width, height;
        unsigned int seamX, seamY; // multiples of 512 away from the edges
    } cases[] = {
        {1300, 1100, 512, 512},
        {1000000, 1000000, 999424, 998912},
        {UINT_MAX, 1100, UINT_MAX - 511, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        auto t = qview::PatternTiles(c.width, c.height);
        // 512 x 512 about the crossing of the two seams.
        const unsigned int x0 = c.seamX - 256, y0 = c.seamY - 256;
        const std::vector<std::uint8_t> px = Read(*t, {0, x0, y0, 512, 512});
        auto grey = [&](unsigned int x, unsigned int y) {
            const std::uint8_t* p = At(px, 512, x - x0, y - y0);
            return p[0] == p[1] && p[1] == p[2] ? int(p[0]) : -1;
        };
        int wrong = 0;
        for (unsigned int i = 0; i < 512; ++i) {
            const unsigned int x = x0 + i, y = y0 + i;
            wrong += grey(c.seamX, y) != 255;
            wrong += grey(c.seamX - 1, y) != (y == c.seamY ? 255 : 0);
            wrong += grey(x, c.seamY) != 255;
            wrong += grey(x, c.seamY - 1) != (x == c.seamX ? 255 : 0);
        }
        EXPECT_EQ(wrong, 0) << "seam pixels not white and black";

        // Label dots are the only pure white inside a block: each of the two
        // blocks right of the vertical seam has some, and not the same.
        const unsigned int bw = std::min(512u, c.width - c.seamX);
        std::vector<bool> dots[2];
        for (int b = 0; b < 2; ++b) {
            const std::vector<std::uint8_t> block =
                Read(*t, {0, c.seamX, c.seamY - 512 + 512 * b, bw, 512});
            for (unsigned int y = 1; y < 512; ++y)
                for (unsigned int x = 1; x < bw; ++x) {
                    const std::uint8_t* p = At(block, bw, x, y);
                    dots[b].push_back(p[0] == 255 && p[1] == 255 && p[2] == 255);
                }
            EXPECT_GT(std::count(dots[b].begin(), dots[b].end(), true), 500) << "block " << b;
        }
        EXPECT_FALSE(dots[0] == dots[1]) << "two blocks labelled alike";
    }
}

TEST(PatternTiles, AlphaFallsAcrossTheLowerRight)
{
    // The region is [754, 1248) x [682, 1034): alpha from 255 down to 16.
    auto t = qview::PatternTiles(1300, 1100);
    const std::vector<std::uint8_t> row = Read(*t, {0, 745, 858, 512, 1});
    const std::vector<std::uint8_t> above = Read(*t, {0, 745, 681, 512, 1});
    int last = 256, wrong = 0;
    for (unsigned int i = 0; i < 512; ++i) {
        const unsigned int x = 745 + i;
        const int a = row[i * 4 + 3];
        wrong += above[i * 4 + 3] != 255;
        if (x < 754 || x >= 1248) {
            wrong += a != 255;
        } else {
            wrong += a > last;
            last = a;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(row[(754 - 745) * 4 + 3], 254);
    EXPECT_LE(row[(1247 - 745) * 4 + 3], 17);
}

TEST(PatternTiles, RequestsOutsideTheImageAreRefusedUntouched)
{
    auto t = qview::PatternTiles(1300, 1100); // levels 1300 x 1100, 650 x 550, 325 x 275
    constexpr std::size_t kStride = 600 * 4;
    struct Case {
        const char* what;
        unsigned int n, x, y, w, h;
        std::size_t stride;
    } cases[] = {
        {"no such level", 3, 0, 0, 1, 1, kStride},
        {"far past the levels", UINT_MAX, 0, 0, 1, 1, kStride},
        {"past the right edge", 0, 1299, 0, 2, 1, kStride},
        {"past the bottom", 1, 0, 500, 10, 51, kStride},
        {"wider than a tile", 0, 0, 0, 513, 1, kStride},
        {"taller than a tile", 0, 0, 0, 1, 513, kStride},
        {"empty", 0, 0, 0, 0, 5, kStride},
        {"x + w past 2^32", 0, UINT_MAX, 0, 2, 1, kStride},
        {"y + h past 2^32", 0, 0, UINT_MAX - 1, 1, 4, kStride},
        {"rows overlapping", 0, 0, 0, 100, 2, 399},
    };
    std::vector<std::uint8_t> buf(kStride * 600, 0xA5);
    for (const Case& c : cases) {
        const qview::LoadResult r = t->ReadRegion(c.n, c.x, c.y, c.w, c.h, buf.data(), c.stride);
        EXPECT_NE(r.error, qview::LoadError::None) << c.what;
        EXPECT_FALSE(r.message.empty()) << c.what;
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xA5), std::ptrdiff_t(buf.size())) << c.what;
    }
    EXPECT_NE(t->ReadRegion(0, 0, 0, 1, 1, nullptr, 4).error, qview::LoadError::None);
}

} // namespace
