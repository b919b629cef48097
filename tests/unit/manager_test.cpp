// Handle pool and image manager: lowest-free handles, released records that
// stay reachable, placement storage. No GL context is current here; blocks
// that hold no texture cause no GL call.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gl_recorder.h"
#include "quorl.h"

using ArdoQuorl::HandlePool;
using ArdoQuorl::ImageManager;
using ArdoQuorl::SImageInfo;

namespace {

// A sequence of pool operations: positive n acquires and expects n, negative
// n releases -n.
struct PoolCase {
    const char* name;
    std::vector<int> steps;
    // Value expected in pool.next once all steps have run.
    unsigned int nextAfter;
};

TEST(HandlePool, Sequences)
{
    // In the worked sequence, releasing 2 and then 1 lowers next to 1; the acquires then give 1
    // and 2, skip 3, which is in use, and give 4, leaving next at 5. In the last case next is
    // already 1 when 3 is released, and that must not raise it.
    const PoolCase cases[] = {
        {"new pool counts up", {1, 2, 3}, 4},
        {"worked sequence", {1, 2, 3, -2, -1, 1, 2, 4}, 5},
        {"release middle, reuse it", {1, 2, 3, -2, 2}, 4},
        {"release 3 then 1, then three acquires", {1, 2, 3, -3, -1, 1, 3, 4}, 5},
        {"release of a free handle changes nothing", {1, -5, -0, 2}, 3},
        {"double release", {1, 2, -1, -1, 1, 3}, 4},
        {"release above next", {1, 2, 3, -1, -3, 1, 3}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandlePool pool;
        EXPECT_EQ(pool.next, 1u);
        for (int step : c.steps) {
            // The step written as -0 is plain 0 and takes the release branch, so it tests
            // releasing handle 0.
            if (step > 0)
                EXPECT_EQ(pool.Acquire(), unsigned(step));
            else
                pool.Release(unsigned(-step));
            // The invariant holds after each step, not just at the end: next names a free handle.
            EXPECT_EQ(pool.used.count(pool.next), 0u) << "next is in use";
        }
        EXPECT_EQ(pool.next, c.nextAfter);
    }
}

TEST(HandlePool, WorkedSequenceMovesNextAsDescribed)
{
    // Here next is read between the calls, so Acquire has to find the following free handle before
    // it returns and cannot leave the search to the next call.
    HandlePool pool;
    pool.Acquire();
    pool.Acquire();
    pool.Acquire();
    pool.Release(2);
    pool.Release(1);
    EXPECT_EQ(pool.next, 1u);
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.next, 2u);
    EXPECT_EQ(pool.Acquire(), 2u);
    EXPECT_EQ(pool.next, 4u) << "3 is in use";
    EXPECT_EQ(pool.Acquire(), 4u);
}

// The expected block counts elsewhere in these tests rest on the 512 limits. Handles start at 1,
// which leaves 0 free to signal a failed Create.
TEST(ImageManager, StartsEmptyWithFixedLimits)
{
    ImageManager m;
    EXPECT_TRUE(m.images.empty());
    EXPECT_EQ(m.maxBlockWidth, 512u);
    EXPECT_EQ(m.maxBlockHeight, 512u);
    EXPECT_EQ(m.handles.next, 1u);
}

TEST(ImageManager, CreateHandsOutLowestFreeHandle)
{
    ImageManager m;
    EXPECT_EQ(m.Create(10, 10), 1u);
    EXPECT_EQ(m.Create(10, 10), 2u);
    EXPECT_EQ(m.Create(10, 10), 3u);
    m.Destroy(2);
    EXPECT_EQ(m.Create(10, 10), 2u);
    // With 3 and 1 released and 2 still in use, the next handles are 1, 3 and then 4.
    m.Destroy(3);
    m.Destroy(1);
    EXPECT_EQ(m.Create(10, 10), 1u);
    EXPECT_EQ(m.Create(10, 10), 3u);
    EXPECT_EQ(m.Create(10, 10), 4u);
}

TEST(ImageManager, ZeroSizedImagesAreRegistered)
{
    ImageManager m;
    const unsigned int h = m.Create(0, 0);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(m.GetHBlocks(h), 0u);
    EXPECT_EQ(m.GetVBlocks(h), 0u);
    // The row count is kept although there are no columns: 700 / 512 rounds up to 2.
    const unsigned int tall = m.Create(0, 700);
    EXPECT_EQ(m.GetVBlocks(tall), 2u);
    EXPECT_EQ(m.GetHBlocks(tall), 0u);
}

TEST(ImageManager, UnknownHandlesChangeNothing)
{
    ImageManager m;
    // One live image takes handle 1, so 2 is the next free handle and the other values tried have
    // never been given out.
    m.Create(100, 100);
    qtest::GlRecording rec;
    for (unsigned int h : {0u, 2u, 99u, 0xFFFFFFFFu}) {
        m.Destroy(h);
        m.Translate(h, 1, 2, 3);
        m.Rotate(h, 1, 2, 3);
        m.Scale(h, 2, 2, true);
        m.Alpha(h, 7);
        m.Draw(h);
        unsigned int x = 5, y = 5, w = 5, hh = 5;
        EXPECT_FALSE(m.GetBlockDem(h, 0, 0, &x, &y, &w, &hh));
        EXPECT_EQ(x + y + w + hh, 20u);
        EXPECT_EQ(m.GetHBlocks(h), 0u);
        // The four characters stand for one pixel of four bytes, so the source pointer is not null
        // when the unknown handle is refused.
        EXPECT_FALSE(m.SetBlockPtr(h, 0, 0, reinterpret_cast<const unsigned char*>("abcd"), 4));
    }
    EXPECT_TRUE(rec.Stop().empty());
    EXPECT_EQ(m.images.size(), 1u) << "a lookup inserted a record";
    EXPECT_EQ(m.handles.used.size(), 1u);
    EXPECT_EQ(m.handles.next, 2u);
}

TEST(ImageManager, ReleasedRecordStaysReachableUntilHandedOutAgain)
{
    ImageManager m;
    const unsigned int h = m.Create(1300, 700);
    m.Translate(h, 5, 6, 7);
    m.Alpha(h, 100);
    qtest::GlRecording rec;
    m.Destroy(h);
    // The second Destroy finds a handle that is already free but whose record still exists; it
    // must leave both as they are.
    m.Destroy(h);
    EXPECT_TRUE(rec.Stop().empty()) << "blocks without textures must cause no GL call";
    EXPECT_EQ(m.handles.used.count(h), 0u);

    // Destroy gives up the handle but keeps the record, so queries still answer with the old 3 x 2
    // grid.
    EXPECT_EQ(m.GetHBlocks(h), 3u);
    EXPECT_EQ(m.GetVBlocks(h), 2u);
    unsigned int x = 0, y = 0, w = 0, hh = 0;
    EXPECT_TRUE(m.GetBlockDem(h, 1, 2, &x, &y, &w, &hh));
    EXPECT_EQ(x, 1024u);
    EXPECT_EQ(w, 276u);
    m.Rotate(h, 0, 0, 30);
    EXPECT_EQ(m.images.at(h).rotate.z, 30.0f) << "setters still reach the released record";

    // Handed out again: the new size and the default placement.
    EXPECT_EQ(m.Create(20, 10), h);
    // The freed handle was the lowest one, so Create replaced the record under it. The rotation of
    // 30 and the alpha of 100 set earlier must not survive.
    const SImageInfo& again = m.images.at(h);
    EXPECT_EQ(again.width, 20u);
    EXPECT_EQ(again.nHBlocks, 1u);
    EXPECT_EQ(again.blocks.size(), 1u);
    EXPECT_EQ(again.translate.x, 0.0f);
    EXPECT_EQ(again.rotate.z, 0.0f);
    EXPECT_EQ(again.alpha, 255);
}

TEST(ImageManager, CreateOfUnholdableGridUsesNoHandle)
{
    ImageManager m;
    EXPECT_EQ(m.Create(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_TRUE(m.images.empty());
    // Receiving 1 here shows that the refused request did not use up a handle.
    EXPECT_EQ(m.Create(1, 1), 1u);
}

TEST(ImageManager, WidestImageOfOneRowWorks)
{
    ImageManager m;
    // Rounding up by adding 511 before dividing would wrap in 32 bits and give no columns. The
    // right count is 8388608, and at seven 32-bit fields or more per block the list takes over 200
    // MB.
    const unsigned int h = m.Create(0xFFFFFFFFu, 1);
    ASSERT_EQ(h, 1u);
    EXPECT_EQ(m.GetHBlocks(h), 8388608u);
    EXPECT_EQ(m.GetVBlocks(h), 1u);
    unsigned int x = 0, y = 0, w = 0, hh = 0;
    EXPECT_TRUE(m.GetBlockDem(h, 0, 8388607u, &x, &y, &w, &hh));
    // The last column starts at 8388607 * 512 = 0xFFFFFE00, which leaves 511 pixels.
    EXPECT_EQ(x, 0xFFFFFE00u);
    EXPECT_EQ(w, 511u);
    EXPECT_EQ(hh, 1u);
}

TEST(Placement, StoredAsGivenAndReplaced)
{
    ImageManager m;
    const unsigned int h = m.Create(600, 400);
    m.Translate(h, 1, 2, 3);
    // The second call replaces the first and does not add to it. In the same way the angle of 450
    // below is kept and not reduced to 90.
    m.Translate(h, 4, 5, 6);
    m.Rotate(h, 0, 0, 450);
    m.Alpha(h, 0);
    const SImageInfo& img = m.images.at(h);
    EXPECT_EQ(img.translate.x, 4.0f);
    EXPECT_EQ(img.translate.y, 5.0f);
    EXPECT_EQ(img.translate.z, 6.0f);
    EXPECT_EQ(img.rotate.z, 450.0f);
    EXPECT_EQ(img.alpha, 0);

    const float inf = std::numeric_limits<float>::infinity();
    // The reference taken above sees these values too, so the setter must update the record in
    // place.
    m.Translate(h, std::nanf(""), inf, -inf);
    EXPECT_TRUE(std::isnan(img.translate.x));
    EXPECT_EQ(img.translate.y, inf);
}

struct ScaleCase {
    const char* name;
    unsigned int w, h;
    float x, y;
    bool absolute;
    float wantX, wantY;
};

TEST(Placement, ScaleModes)
{
    // Absolute mode takes a target size in pixels, raises it to at least 1 and divides by the
    // image size: 300 / 600 gives 0.5, and -5 becomes 1 / 400. For the huge width, 4294967295.0f
    // is stored as 4294967296, hence that numerator; a width read as signed would be -1. A zero
    // width divides to infinity.
    const ScaleCase cases[] = {
        {"absolute fit", 600, 400, 300, 200, true, 0.5f, 0.5f},
        {"absolute clamps below 1", 600, 400, 0.25f, -5, true, float(1.0 / 600), float(1.0 / 400)},
        {"relative stores as given", 600, 400, 0.25f, -5, false, 0.25f, -5.0f},
        {"relative zero", 600, 400, 0, 0, false, 0.0f, 0.0f},
        // One rounding of the double quotient, not of a float division.
        {"absolute rounds once", 3, 7, 1, 1, true, float(1.0 / 3), float(1.0 / 7)},
        {"absolute huge width as unsigned", 0xFFFFFFFFu, 1, 4294967295.0f, 1, true,
         float(4294967296.0 / 4294967295.0), 1.0f},
        {"absolute on zero width", 0, 400, 300, 200, true, std::numeric_limits<float>::infinity(),
         0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageManager m;
        const unsigned int h = m.Create(c.w, c.h);
        // A first scale of 9 makes sure the second call overwrites the stored value and does not
        // multiply it.
        m.Scale(h, 9, 9, false);
        m.Scale(h, c.x, c.y, c.absolute);
        const SImageInfo& img = m.images.at(h);
        EXPECT_EQ(img.scale.x, c.wantX);
        EXPECT_EQ(img.scale.y, c.wantY);
        EXPECT_EQ(img.scale.z, 1.0f);
    }
}

TEST(Placement, AbsoluteScaleKeepsNaNAndClampsMinusInfinity)
{
    ImageManager m;
    const unsigned int h = m.Create(600, 400);
    // Ordered comparisons with NaN are false, so a clamp with its operands arranged differently
    // could turn NaN into 1. Minus infinity is an ordinary value below 1 and is raised to 1,
    // giving 1 / 400.
    m.Scale(h, std::nanf(""), -std::numeric_limits<float>::infinity(), true);
    const SImageInfo& img = m.images.at(h);
    EXPECT_TRUE(std::isnan(img.scale.x));
    EXPECT_EQ(img.scale.y, float(1.0 / 400));
}

} // namespace
