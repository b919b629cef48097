// The library instance and image registry through the exports.
#include "fixture.h"

namespace {

using qtest::QuorlTest;

TEST_F(QuorlTest, WithoutInstanceEveryExportGivesItsFixedResult)
{
    const unsigned char px[16] = {};
    // The four outputs start at different values, so the checks at the end show a write to any one
    // of them, or a swap between them.
    unsigned int x = 11, y = 12, w = 13, h = 14;
    qtest::GlRecording rec;
    EXPECT_EQ(api->Create(100, 100), 0u);
    EXPECT_EQ(api->GetHBlocks(1), 0u);
    EXPECT_EQ(api->GetVBlocks(1), 0u);
    EXPECT_FALSE(api->GetBlockDem(1, 0, 0, &x, &y, &w, &h));
    EXPECT_FALSE(api->SetBlockPtr(1, 0, 0, px, 4));
    api->Destroy(1);
    api->Translate(1, 1, 2, 3);
    api->Rotate(1, 1, 2, 3);
    api->Scale(1, 2, 2, 1);
    api->Alpha(1, 3);
    api->Draw(1);
    EXPECT_EQ(api->ZeroHandle(), 0u);
    EXPECT_TRUE(api->Shutdown());
    // The recording has run since before the first Create, so an empty list also covers the
    // exports that return nothing, such as Destroy and Draw.
    EXPECT_TRUE(rec.Stop().empty());
    EXPECT_EQ(x, 11u);
    EXPECT_EQ(y, 12u);
    EXPECT_EQ(w, 13u);
    EXPECT_EQ(h, 14u);
    // Nothing was made behind the host's back.
    ASSERT_TRUE(api->Init());
    // Handle 1 shows that the refused Create above registered nothing; otherwise this image would
    // get 2.
    EXPECT_EQ(api->Create(5, 5), 1u);
}

TEST_F(QuorlTest, InitTwiceKeepsTheInstanceAndItsImages)
{
    ASSERT_TRUE(api->Init());
    const unsigned int img = api->Create(1300, 700);
    EXPECT_EQ(img, 1u);
    EXPECT_TRUE(api->Init());
    // 1300 pixels split into blocks of 512, 512 and 276, so three columns. Had the second Init
    // built a new registry, the handle would be unknown and the answer 0.
    EXPECT_EQ(api->GetHBlocks(img), 3u);
    EXPECT_EQ(api->Create(1, 1), 2u);
}

TEST_F(QuorlTest, ShutdownIsAlwaysTrue)
{
    EXPECT_TRUE(api->Shutdown());
    ASSERT_TRUE(api->Init());
    EXPECT_TRUE(api->Shutdown());
    EXPECT_TRUE(api->Shutdown());
}

TEST_F(QuorlTest, NewInstanceStartsAgainAndForgetsEarlierHandles)
{
    ASSERT_TRUE(api->Init());
    EXPECT_EQ(api->Create(1300, 700), 1u);
    EXPECT_EQ(api->Create(600, 400), 2u);
    ASSERT_TRUE(api->Shutdown());
    ASSERT_TRUE(api->Init());
    // Only handle 1 is created again below, so handle 2 has to stay unknown here.
    EXPECT_EQ(api->GetHBlocks(2), 0u) << "handle of the earlier instance";
    unsigned int x = 9, y = 9, w = 9, h = 9;
    EXPECT_FALSE(api->GetBlockDem(2, 0, 0, &x, &y, &w, &h));
    EXPECT_EQ(api->Create(10, 10), 1u);
    // The earlier image 1 had three columns, while a 10 pixel width has one, so the count tells
    // which record answered.
    EXPECT_EQ(api->GetHBlocks(1), 1u) << "the new image, not the old one";
}

TEST_F(QuorlTest, HandleZeroIsNeverAnImage)
{
    ASSERT_TRUE(api->Init());
    // With handle 1 taken, a lookup that let 0 slip through to the first record would find a block
    // and be noticed.
    api->Create(100, 100);
    unsigned int x = 9, y = 9, w = 9, h = 9;
    const unsigned char px[4] = {};
    EXPECT_EQ(api->GetHBlocks(api->ZeroHandle()), 0u);
    EXPECT_EQ(api->GetVBlocks(0), 0u);
    EXPECT_FALSE(api->GetBlockDem(0, 0, 0, &x, &y, &w, &h));
    EXPECT_FALSE(api->SetBlockPtr(0, 0, 0, px, 4));
    api->Destroy(0);
    // Four outputs of 9 each still add up to 36 when none was written.
    EXPECT_EQ(x + y + w + h, 36u);
    EXPECT_EQ(api->Create(1, 1), 2u);
}

TEST_F(QuorlTest, HandlesFollowTheLowestFreeRule)
{
    ASSERT_TRUE(api->Init());
    EXPECT_EQ(api->Create(8, 8), 1u);
    EXPECT_EQ(api->Create(8, 8), 2u);
    EXPECT_EQ(api->Create(8, 8), 3u);
    // Freeing 3 before 1 tells the lowest free handle from the one freed first, which would be 3.
    // Destroying 7 must not add it to the free ones, so the third Create gives 4.
    api->Destroy(3);
    api->Destroy(1);
    api->Destroy(7); // never handed out
    EXPECT_EQ(api->Create(8, 8), 1u);
    EXPECT_EQ(api->Create(8, 8), 3u);
    EXPECT_EQ(api->Create(8, 8), 4u);
}

TEST_F(QuorlTest, GridThatCannotBeHeldGivesZeroAndUsesNoHandle)
{
    ASSERT_TRUE(api->Init());
    EXPECT_EQ(api->Create(0xFFFFFFFFu, 0xFFFFFFFFu), 0u);
    EXPECT_EQ(api->Create(0xFFFFFFFFu, 1), 1u);
    // 4294967295 / 512 rounded up is 8388608. Adding 511 before dividing would wrap in 32 bits to
    // 510 and give 0 columns.
    EXPECT_EQ(api->GetHBlocks(1), 8388608u);
    EXPECT_EQ(api->Create(1, 1), 2u);
}

// 10000 x 8000 full blocks: 80,000,000 records, 2.24 GB, past the 2 GiB a
// 32-bit process's array may span. Refused there without using a handle;
// held whole on 64 bits.
TEST_F(QuorlTest, GridPastThe32BitArrayLimitOnlyOn64Bits)
{
    ASSERT_TRUE(api->Init());
    const unsigned int img = api->Create(512u * 10000u, 512u * 8000u);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(img, 0u);
        EXPECT_EQ(api->Create(1, 1), 1u);
        return;
    }
    ASSERT_EQ(img, 1u);
    EXPECT_EQ(api->GetHBlocks(img), 10000u);
    EXPECT_EQ(api->GetVBlocks(img), 8000u);
    unsigned int x = 0, y = 0, w = 0, h = 0;
    // The row comes before the column in the arguments, while x follows the column (9999 * 512 =
    // 5119488) and y the row (7999 * 512 = 4095488).
    ASSERT_TRUE(api->GetBlockDem(img, 7999, 9999, &x, &y, &w, &h));
    EXPECT_EQ(x, 9999u * 512u);
    EXPECT_EQ(y, 7999u * 512u);
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(h, 512u);
    EXPECT_FALSE(api->GetBlockDem(img, 8000, 0, &x, &y, &w, &h));
    api->Destroy(img);
    EXPECT_EQ(api->Create(1, 1), 1u) << "the destroyed handle is handed out again";
}

TEST_F(QuorlTest, DestroyedImageAnswersFromItsRecord)
{
    ASSERT_TRUE(api->Init());
    const unsigned int img = api->Create(1300, 700);
    api->Destroy(img);
    // Destroy frees the handle but leaves the record readable until a Create takes the handle
    // again; from then on the new size answers.
    EXPECT_EQ(api->GetHBlocks(img), 3u);
    EXPECT_EQ(api->GetVBlocks(img), 2u);
    unsigned int x = 0, y = 0, w = 0, h = 0;
    EXPECT_TRUE(api->GetBlockDem(img, 0, 0, &x, &y, &w, &h));
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(api->Create(40, 30), img) << "handed out again";
    EXPECT_EQ(api->GetHBlocks(img), 1u);
    EXPECT_TRUE(api->GetBlockDem(img, 0, 0, &x, &y, &w, &h));
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(h, 30u);
}

} // namespace
