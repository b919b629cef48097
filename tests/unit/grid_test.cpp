// Block grid and power-of-two sizes, checked against the layout rules: the
// blocks tile the image exactly, row by row, each with the smallest
// power-of-two texture that holds it.
#include <gtest/gtest.h>

#include <vector>

#include "gl_recorder.h"
#include "quorl.h"
#include "reports.h"

using ArdoQuorl::ImageManager;
using ArdoQuorl::SBlockInfo;
using ArdoQuorl::SImageInfo;

namespace {

struct NextPow2Case {
    unsigned int in, out;
};

// The table brackets powers of two from below, at and above. Zero gives 1, and values above
// 0x80000000 give 0, because the next power does not fit in 32 bits.
TEST(NextPow2, TableOfValues)
{
    const NextPow2Case cases[] = {{0, 1},
                                  {1, 1},
                                  {2, 2},
                                  {3, 4},
                                  {188, 256},
                                  {256, 256},
                                  {257, 512},
                                  {276, 512},
                                  {511, 512},
                                  {512, 512},
                                  {513, 1024},
                                  {0x40000001u, 0x80000000u},
                                  {0x80000000u, 0x80000000u},
                                  {0x80000001u, 0},
                                  {0xFFFFFFFFu, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ImageManager::NextPow2(c.in), c.out) << "NextPow2(" << c.in << ")";
}

// Counts and partial flags are expected per direction. A partial flag means that the size is not a
// multiple of 512, so the last column or row is smaller than a full block.
struct GridCase {
    unsigned int w, h;
    unsigned int nH, nV;
    bool hPartial, vPartial;
};

// Every block of a grid, derived independently of the layout code.
std::vector<SBlockInfo> ExpectedBlocks(unsigned int w, unsigned int h)
{
    std::vector<SBlockInfo> out;
    // Deliberately a plain doubling loop and not a call to NextPow2, so that a mistake there
    // cannot hide here. It ends because v is at most 512.
    auto pow2 = [](unsigned int v) {
        unsigned int p = 1;
        while (p < v)
            p *= 2;
        return p;
    };
    if (w == 0 || h == 0)
        return out;
    // Row by row, left to right, which fixes the order the test compares. The sizes used stay far
    // below the point where adding 512 would wrap.
    for (unsigned int y = 0; y < h; y += 512)
        for (unsigned int x = 0; x < w; x += 512) {
            // A width of 1300 gives columns of 512, 512 and 276.
            const unsigned int bw = w - x < 512 ? w - x : 512;
            const unsigned int bh = h - y < 512 ? h - y : 512;
            out.push_back({0, x, y, bw, bh, pow2(bw), pow2(bh)});
        }
    return out;
}

TEST(BuildGrid, CountsFlagsAndEveryBlock)
{
    // An empty direction does not clear the other one: 0 x 700 expects two rows and no blocks.
    // Exact multiples such as 1024 x 512 leave both flags false, and 5000 needs ten columns, nine
    // full ones and one of 392.
    const GridCase cases[] = {
        {0, 0, 0, 0, false, false},      {0, 700, 0, 2, false, true},
        {700, 0, 2, 0, true, false},     {1, 1, 1, 1, true, true},
        {300, 200, 1, 1, true, true},    {511, 511, 1, 1, true, true},
        {512, 512, 1, 1, false, false},  {513, 513, 2, 2, true, true},
        {1024, 512, 2, 1, false, false}, {2048, 100, 4, 1, false, true},
        {100, 2048, 1, 4, true, false},  {1300, 700, 3, 2, true, true},
        {1000, 600, 2, 2, true, true},   {5000, 1, 10, 1, true, true},
    };
    ImageManager m;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        // Starts as false so that the check passes only if BuildGrid writes the flag.
        bool ok = false;
        const SImageInfo img = m.BuildGrid(c.w, c.h, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(img.width, c.w);
        EXPECT_EQ(img.height, c.h);
        EXPECT_EQ(img.nHBlocks, c.nH);
        EXPECT_EQ(img.nVBlocks, c.nV);
        EXPECT_EQ(img.hPartial, c.hPartial);
        EXPECT_EQ(img.vPartial, c.vPartial);
        const std::vector<SBlockInfo> want = ExpectedBlocks(c.w, c.h);
        // This must stop the test on a difference, because the loop below indexes img.blocks with
        // positions taken from want.
        ASSERT_EQ(img.blocks.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const SBlockInfo& b = img.blocks[i];
            SCOPED_TRACE(testing::Message() << "block " << i);
            EXPECT_EQ(b.texture, 0u);
            EXPECT_EQ(b.x, want[i].x);
            EXPECT_EQ(b.y, want[i].y);
            EXPECT_EQ(b.width, want[i].width);
            EXPECT_EQ(b.height, want[i].height);
            EXPECT_EQ(b.texWidth, want[i].texWidth);
            EXPECT_EQ(b.texHeight, want[i].texHeight);
        }
        // Placement defaults.
        EXPECT_EQ(img.translate.x, 0.0f);
        EXPECT_EQ(img.rotate.z, 0.0f);
        EXPECT_EQ(img.scale.x, 1.0f);
        EXPECT_EQ(img.scale.y, 1.0f);
        EXPECT_EQ(img.scale.z, 1.0f);
        EXPECT_EQ(img.alpha, 255);
    }
}

TEST(BuildGrid, WorkedExample1300x700)
{
    ImageManager m;
    const SImageInfo img = m.BuildGrid(1300, 700);
    // Written out by hand as x, y, width, height, texture width and texture height. The last
    // column is 1300 - 1024 = 276 wide and needs a 512 texture; the last row is 700 - 512 = 188
    // high and needs 256.
    const unsigned int want[6][6] = {
        {0, 0, 512, 512, 512, 512},     {512, 0, 512, 512, 512, 512},
        {1024, 0, 276, 512, 512, 512},  {0, 512, 512, 188, 512, 256},
        {512, 512, 512, 188, 512, 256}, {1024, 512, 276, 188, 512, 256}};
    ASSERT_EQ(img.blocks.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const SBlockInfo& b = img.blocks[i];
        const unsigned int got[6] = {b.x, b.y, b.width, b.height, b.texWidth, b.texHeight};
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(got[k], want[i][k]) << "block " << i << " field " << k;
    }
}

TEST(BuildGrid, ConsistentGridGivesNoReport)
{
    ImageManager m;
    // Without debug assertions in the build there is nothing to capture, and the test passes
    // trivially. The 0 x 700 grid is included because its row count is not zero although it has no
    // blocks.
    qtest::ReportCapture capture;
    m.BuildGrid(1300, 700);
    m.BuildGrid(0, 700);
    EXPECT_TRUE(capture.Stop().empty());
}

TEST(BuildGrid, GridTooLargeToHoldIsRefusedWithoutAllocating)
{
    ImageManager m;
    bool ok = true;
    // Each side needs 8388608 blocks, 2^46 in total. The zero capacity checked below shows that no
    // storage was reserved before the refusal.
    const SImageInfo img = m.BuildGrid(0xFFFFFFFFu, 0xFFFFFFFFu, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(img.blocks.empty());
    EXPECT_EQ(img.blocks.capacity(), 0u);
}

struct DemCase {
    unsigned int row, col;
    bool ok;
    unsigned int x, y, w, h;
};

TEST(GetBlockDem, RectanglesAndOutOfGrid)
{
    ImageManager m;
    const SImageInfo img = m.BuildGrid(1300, 700);
    // The grid has 2 rows and 3 columns. Row 0, column 3 is the telling case: a flat index of 0 *
    // 3 + 3 would still land on a real block, so the column needs its own check. The largest
    // unsigned values catch index arithmetic that wraps.
    const DemCase cases[] = {
        {0, 0, true, 0, 0, 512, 512},        {1, 2, true, 1024, 512, 276, 188},
        {0, 2, true, 1024, 0, 276, 512},     {1, 0, true, 0, 512, 512, 188},
        {2, 0, false, 0, 0, 0, 0},           {0, 3, false, 0, 0, 0, 0},
        {0xFFFFFFFFu, 0, false, 0, 0, 0, 0}, {0, 0xFFFFFFFFu, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " col " << c.col);
        // Four sevens add up to 28, which reveals whether a refused call wrote to its outputs.
        unsigned int x = 7, y = 7, w = 7, h = 7;
        EXPECT_EQ(img.GetBlockDem(c.row, c.col, &x, &y, &w, &h), c.ok);
        if (c.ok) {
            EXPECT_EQ(x, c.x);
            EXPECT_EQ(y, c.y);
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        } else {
            EXPECT_EQ(x + y + w + h, 28u) << "outputs written on refusal";
        }
    }
}

TEST(GetBlockDem, ImageWithoutBlocksHasNone)
{
    ImageManager m;
    // In 0 x 700 the row count is 2, so row 0 is within range and the refusal has to come from the
    // missing columns.
    for (const auto& size : {std::pair<unsigned, unsigned>{0, 700}, {700, 0}, {0, 0}}) {
        const SImageInfo img = m.BuildGrid(size.first, size.second);
        unsigned int x = 7, y = 7, w = 7, h = 7;
        for (unsigned int r = 0; r < 3; ++r)
            for (unsigned int c = 0; c < 3; ++c)
                EXPECT_FALSE(img.GetBlockDem(r, c, &x, &y, &w, &h));
        EXPECT_EQ(x + y + w + h, 28u);
    }
}

TEST(SImageInfo, CopyHasItsOwnBlocks)
{
    ImageManager m;
    SImageInfo original = m.BuildGrid(1300, 700);
    original.blocks[4].texture = 42;
    SImageInfo copy = original;
    EXPECT_EQ(copy.blocks[4].texture, 42u) << "texture names copy as numbers";
    copy.blocks[4].texture = 7;
    copy.blocks[0].width = 1;
    EXPECT_EQ(original.blocks[4].texture, 42u);
    EXPECT_EQ(original.blocks[0].width, 512u);

    // Recording starts only now, with non-zero texture names in the copy, so a destructor or
    // assignment that freed textures would have something to delete.
    qtest::GlRecording rec;
    {
        SImageInfo doomed = copy;
    }
    copy = SImageInfo();
    EXPECT_TRUE(rec.Stop().empty()) << "destroying or overwriting a record deleted a texture";
}

TEST(SVec3, SetStoresAllThreeAndChains)
{
    ArdoQuorl::SVec3 v;
    EXPECT_EQ(v.x + v.y + v.z, 0.0f);
    ArdoQuorl::SVec3& r = v.Set(1.5f, -2.0f, 3.25f);
    // Comparing addresses proves that Set returns the object itself and not a copy.
    EXPECT_EQ(&r, &v);
    EXPECT_EQ(v.x, 1.5f);
    EXPECT_EQ(v.y, -2.0f);
    EXPECT_EQ(v.z, 3.25f);
}

TEST(SwapRedBlue, ExchangesBytesZeroAndTwoOnly)
{
    // Two pixels to be swapped, then a third as a guard behind them.
    std::vector<unsigned char> px = {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4, 9, 9, 9, 9};
    ArdoQuorl::SwapRedBlue(px.data(), 2, 1);
    const std::vector<unsigned char> once = {0x30, 0x20, 0x10, 0x40, 3, 2, 1, 4, 9, 9, 9, 9};
    EXPECT_EQ(px, once) << "the third pixel lies outside 2 x 1 and stays";
    // As 1 x 2 the call covers the same two pixels, rows being tightly packed, so the second swap
    // restores the original bytes.
    ArdoQuorl::SwapRedBlue(px.data(), 1, 2);
    EXPECT_EQ(px[0], 0x10);
    EXPECT_EQ(px[4], 1);
    EXPECT_EQ(px[8], 9);
}

} // namespace
