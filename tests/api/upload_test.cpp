// Block upload through QuorlSetBlockPtr, read back from the real textures.
#include "fixture.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "guarded.h"

namespace {

using qtest::Bgra;
using qtest::GlCall;
using qtest::HostImage;

unsigned int Pow2(unsigned int v)
{
    // The smallest power of two that is not below v: 300 gives 512, 188 gives 256, 1 gives 1. The
    // value must not exceed 2^31, beyond which p would wrap to zero; the callers pass block sides
    // of at most 512.
    unsigned int p = 1;
    while (p < v)
        p *= 2;
    return p;
}

class UploadTest : public qtest::QuorlTest {
  protected:
    void SetUp() override
    {
        QuorlTest::SetUp();
        ASSERT_TRUE(api->Init());
    }

    // Uploads one block and returns the texture name it made (0 if none).
    GLuint Upload(unsigned int h, unsigned int row, unsigned int col, const std::uint8_t* px,
                  int stride, bool* result = nullptr)
    {
        // The export only returns a bool, so the texture's name is taken from the recorded
        // glGenTextures call. The name is returned even when the upload failed later on, so
        // success has to be read from `result`.
        qtest::GlRecording rec;
        const bool ok = api->SetBlockPtr(h, row, col, px, stride);
        const auto gens = qtest::OnlyNamed(rec.Stop(), "glGenTextures");
        if (result)
            *result = ok;
        return gens.empty() ? 0 : GLuint(gens[0].args[1]);
    }

    // Checks a block's texture against the host pixels of the rectangle it
    // covers: exchanged red and blue inside, the last column and row repeated
    // once beside and below, 0x40 everywhere else.
    void ExpectBlockTexture(GLuint name, const HostImage& img, unsigned int x0, unsigned int y0,
                            unsigned int bw, unsigned int bh, int texW, int texH)
    {
        int w = 0, h = 0;
        const std::vector<std::uint8_t> tex = qtest::ReadTexture(name, &w, &h);
        ASSERT_EQ(w, texW);
        ASSERT_EQ(h, texH);
        // Stops after five wrong texels, since a block wrong throughout would otherwise print up
        // to 512 * 512 messages.
        int bad = 0;
        for (int r = 0; r < h && bad < 5; ++r)
            for (int c = 0; c < w && bad < 5; ++c) {
                const std::uint8_t* t = &tex[(std::size_t(r) * w + c) * 4];
                std::uint8_t want[4] = {0x40, 0x40, 0x40, 0x40};
                // The comparison includes bw and bh themselves, one past the block. For a block
                // 300 wide in a texture 512 wide, columns 0 to 299 are the host's, 300 repeats
                // 299, and 301 to 511 are padding. A block as wide as its texture never reaches
                // the repeated column.
                if (unsigned(c) <= bw && unsigned(r) <= bh) {
                    // Clamping to the last column and row gives the repeated edge its expected
                    // colour; the texel at (300, 200) of a 300 x 200 block must equal pixel (299,
                    // 199).
                    const Bgra p = img.pixel(x0 + std::min(unsigned(c), bw - 1),
                                             y0 + std::min(unsigned(r), bh - 1));
                    want[0] = p.r;
                    want[1] = p.g;
                    want[2] = p.b;
                    want[3] = p.a;
                }
                if (std::memcmp(t, want, 4) != 0) {
                    ++bad;
                    ADD_FAILURE() << "texel (" << c << ", " << r << ") is " << int(t[0]) << " "
                                  << int(t[1]) << " " << int(t[2]) << " " << int(t[3]) << ", want "
                                  << int(want[0]) << " " << int(want[1]) << " " << int(want[2])
                                  << " " << int(want[3]);
                }
            }
    }
};

TEST_F(UploadTest, TextureHoldsExchangedPixelsAndPadding)
{
    HostImage img = qtest::PatternImage(300, 200, 0x99);
    // Four different bytes, so that any mix-up of channels shows. The host stores blue first,
    // hence the texture must start with 0x30, 0x20, 0x10, 0x40.
    img.set(0, 0, {0x10, 0x20, 0x30, 0x40});
    const unsigned int h = api->Create(300, 200);
    qtest::GlRecording rec;
    ASSERT_TRUE(api->SetBlockPtr(h, 0, 0, img.at(0, 0), 1200));
    // Stopped before the texture is read back, so that the list holds the upload's calls alone.
    const std::vector<GlCall> calls = rec.Stop();

    // One texture, made in one go at its power-of-two size.
    ASSERT_GE(calls.size(), 6u) << qtest::Describe(calls);
    // The name is the driver's choice, so it is taken from the first call and put into the
    // expected text below.
    const GLuint name = GLuint(calls[0].args[1]);
    // The host's unpack settings saved and the staging buffer's own set
    // around the upload; wrap modes clamp at the block's edges.
    const std::vector<std::string> want = {
        "glGenTextures(1, " + std::to_string(name) + ")",
        "glGetError(0)",
        "glPushClientAttrib(1)",
        "glGetError(0)",
        "glPixelStorei(3312, 0)",
        "glPixelStorei(3313, 0)",
        "glPixelStorei(3314, 0)",
        "glPixelStorei(3315, 0)",
        "glPixelStorei(3316, 0)",
        "glPixelStorei(3317, 4)",
        "glBindTexture(3553, " + std::to_string(name) + ")",
        "glTexParameterf(3553, 10240, 9728)",
        "glTexParameterf(3553, 10241, 9728)",
        "glTexParameterf(3553, 10242, 10496)",
        "glTexParameterf(3553, 10243, 10496)",
        "glTexImage2D(3553, 0, 6408, 512, 256, 0, 6408, 5121, 1)",
        "glPopClientAttrib()",
        "glGetError(0)"};
    // The list is compared call by call, so adding, dropping or moving a GL call in the upload
    // means changing it here. The numbers are OpenGL constants: 3312 to 3317 are the unpack
    // settings from swapped bytes to alignment, 3553 is GL_TEXTURE_2D, 9728 GL_NEAREST, 10496
    // GL_CLAMP. The size 512 x 256 is 300 x 200 with each side rounded up to a power of two.
    ASSERT_EQ(calls.size(), want.size()) << qtest::Describe(calls);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(calls[i].ToString(), want[i]);

    ExpectBlockTexture(name, img, 0, 0, 300, 200, 512, 256);
    int w = 0, hh = 0;
    const auto tex = qtest::ReadTexture(name, &w, &hh);
    EXPECT_EQ(tex[0], 0x30);
    EXPECT_EQ(tex[1], 0x20);
    EXPECT_EQ(tex[2], 0x10);
    EXPECT_EQ(tex[3], 0x40);

    GLint mag = 0, min = 0, wrapS = 0, wrapT = 0, bound = 0;
    // The parameter queries read whichever texture is bound, so the block's own has to be bound
    // first.
    glBindTexture(GL_TEXTURE_2D, name);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrapS);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrapT);
    EXPECT_EQ(mag, GL_NEAREST);
    EXPECT_EQ(min, GL_NEAREST);
    EXPECT_EQ(wrapS, GL_CLAMP);
    EXPECT_EQ(wrapT, GL_CLAMP);
    // Unbound first, so that a binding found after the second upload can only come from that
    // upload.
    glBindTexture(GL_TEXTURE_2D, 0);
    ASSERT_TRUE(api->SetBlockPtr(h, 0, 0, img.at(0, 0), 1200));
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_NE(bound, 0) << "the new texture stays bound";
    EXPECT_TRUE(qtest::DrainGlErrors().empty());
}

// One image size with the spare bytes at the end of each row; together they give the stride, for
// instance 300 * 4 + 36 = 1236.
struct StrideCase {
    const char* name;
    unsigned int w, h;
    int extraRowBytes; // beyond width * 4, filled with 0xEE
};

TEST_F(UploadTest, TightAndWideStridesReadOnlyTheBlockRows)
{
    const StrideCase cases[] = {
        {"tight 300x200", 300, 200, 0},        {"wide 300x200", 300, 200, 36},
        {"one pixel, stride 4", 1, 1, 0},      {"one pixel, stride 5", 1, 1, 1},
        {"one pixel, stride 1000", 1, 1, 996}, {"odd stride", 37, 11, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostImage img = qtest::PatternImage(c.w, c.h, 200, c.extraRowBytes);
        // A full copy, spare bytes included, shows that red and blue are not exchanged in place in
        // the host's buffer.
        const HostImage before = img;
        const unsigned int h = api->Create(c.w, c.h);
        bool ok = false;
        const GLuint name = Upload(h, 0, 0, img.at(0, 0), img.stride, &ok);
        ASSERT_TRUE(ok);
        // The 0xEE filler would turn up in the texture if rows were stepped by width instead of
        // stride. A one-pixel image gets a 1 x 1 texture, which has no room for a repeated edge or
        // padding.
        ExpectBlockTexture(name, img, 0, 0, c.w, c.h, int(Pow2(c.w)), int(Pow2(c.h)));
        EXPECT_EQ(img.bytes, before.bytes) << "host buffer changed";
    }
}

TEST_F(UploadTest, BufferEndingAtLastPixelIsNotReadPast)
{
    // Last row of a wide-stride image: only width * 4 bytes lie after its
    // start, then an inaccessible page.
    struct Case {
        unsigned int w, h;
        int stride;
    } cases[] = {{300, 200, 1200}, {300, 200, 2000}, {1, 512, 4}, {512, 512, 2048}, {5, 3, 77}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " stride " << c.stride);
        // The last row counts only its pixels, not a whole stride. For 300 x 200 with stride 2000
        // that is 2000 * 199 + 1200 = 399200 bytes, 800 short of 200 full strides, so copying
        // whole strides would run into the inaccessible page.
        const std::size_t size = std::size_t(c.stride) * (c.h - 1) + c.w * 4;
        qtest::GuardedBuffer buf(size);
        ASSERT_TRUE(buf.ok());
        // 7 is odd, so the byte values repeat only after 256 bytes and neighbouring bytes differ,
        // which lets the check below notice a wrong position or channel.
        for (std::size_t i = 0; i < size; ++i)
            buf.data()[i] = std::uint8_t(i * 7);
        const unsigned int h = api->Create(c.w, c.h);
        bool ok = false;
        const GLuint name = Upload(h, 0, 0, buf.data(), c.stride, &ok);
        ASSERT_TRUE(ok);
        int tw = 0, th = 0;
        const auto tex = qtest::ReadTexture(name, &tw, &th);
        // Only the very last pixel is compared. It is the one that ends at the guarded page, so a
        // copy that stopped early to stay clear of the page would fail here.
        const std::uint8_t* last = buf.data() + std::size_t(c.stride) * (c.h - 1);
        // The texture's rows are tw texels wide, which may be more than the image's width, so the
        // index steps by tw.
        const std::uint8_t* t = &tex[(std::size_t(c.h - 1) * tw + (c.w - 1)) * 4];
        const std::uint8_t* s = last + (c.w - 1) * 4;
        EXPECT_EQ(t[0], s[2]);
        EXPECT_EQ(t[1], s[1]);
        EXPECT_EQ(t[2], s[0]);
        EXPECT_EQ(t[3], s[3]);
    }
}

TEST_F(UploadTest, PartialBlocksOfOddSizes)
{
    // 513 leaves blocks one pixel wide or high and a corner block of 1 x 1, where the texture has
    // no padding in that direction. 1300 x 700 leaves a corner block of 276 x 188 inside a 512 x
    // 256 texture.
    struct Size {
        unsigned int w, h;
    } sizes[] = {{513, 513}, {1300, 700}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        const HostImage img = qtest::PatternImage(size.w, size.h, 255, 8);
        const unsigned int h = api->Create(size.w, size.h);
        for (unsigned int r = 0; r < api->GetVBlocks(h); ++r)
            for (unsigned int c = 0; c < api->GetHBlocks(h); ++c) {
                unsigned int x = 0, y = 0, bw = 0, bh = 0;
                ASSERT_TRUE(api->GetBlockDem(h, r, c, &x, &y, &bw, &bh));
                bool ok = false;
                // The pointer is the block's first pixel within the whole image, and the stride is
                // that of the whole image, so the upload has to skip the neighbouring blocks'
                // pixels in each row.
                const GLuint name = Upload(h, r, c, img.at(x, y), img.stride, &ok);
                ASSERT_TRUE(ok);
                SCOPED_TRACE(testing::Message() << "block " << r << ", " << c);
                ExpectBlockTexture(name, img, x, y, bw, bh, int(Pow2(bw)), int(Pow2(bh)));
            }
    }
}

// One call that has to be refused; `report` tells whether it is also expected to raise a report in
// builds that have them.
struct RefusalCase {
    const char* name;
    unsigned int row, col;
    bool nullPixels;
    int stride;
    bool report; // a broken caller contract, reported in debug builds
};

TEST_F(UploadTest, RefusalsMakeNoGlCallAndKeepTheBlock)
{
    const HostImage img = qtest::PatternImage(1300, 700);
    const unsigned int h = api->Create(1300, 700);
    // Row 1, column 2 is the last block, 276 x 188 pixels. Most cases below aim at it, so its
    // texture is the one a wrongly accepted call would replace.
    const GLuint kept = Upload(h, 1, 2, img.at(1024, 512), img.stride);
    ASSERT_NE(kept, 0u);

    // A row of the block needs 276 * 4 = 1104 bytes, so 1103 is the largest stride that is still
    // too small. 5200 is the tight stride of the whole image. The image has 2 rows and 3 columns,
    // which makes 2 and 3 the first indices out of range.
    const RefusalCase cases[] = {
        {"row = rows", 2, 0, false, 5200, false},
        {"col = columns", 0, 3, false, 5200, false},
        {"row 0xFFFFFFFF", 0xFFFFFFFFu, 0, false, 5200, false},
        {"col 0xFFFFFFFF", 1, 0xFFFFFFFFu, false, 5200, false},
        {"null pixels", 1, 2, true, 5200, false},
        {"stride 0", 1, 2, false, 0, false},
        {"stride -1", 1, 2, false, -1, false},
        {"stride -5200 (bottom-up)", 1, 2, false, -5200, false},
        {"stride INT_MIN", 1, 2, false, INT_MIN, false},
        {"stride below width * 4", 1, 2, false, 276 * 4 - 1, true},
        {"stride 4 for a wide block", 1, 2, false, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and recording for each case, so a report or GL call is charged to the case
        // that caused it.
        qtest::ReportCapture capture;
        qtest::GlRecording rec;
        EXPECT_FALSE(api->SetBlockPtr(h, c.row, c.col, c.nullPixels ? nullptr : img.at(1024, 512),
                                      c.stride));
        const auto calls = rec.Stop();
        const auto reports = capture.Stop();
        EXPECT_TRUE(calls.empty()) << qtest::Describe(calls);
        if (c.report && qtest::kReportsEnabled) {
            ASSERT_EQ(reports.size(), 1u);
            // This condition compares as unsigned, where a stride of -1 would count as a huge one
            // and pass. Zero and negative strides therefore need a check of their own ahead of it,
            // and the cases above expect no report for them.
            EXPECT_EQ(reports[0].condition, "lineBytes <= (unsigned int)stride");
            EXPECT_EQ(reports[0].file, "quorl.cpp");
        } else {
            EXPECT_TRUE(reports.empty());
        }
        // Checked after each case, so the trace names the call that lost the texture.
        EXPECT_TRUE(glIsTexture(kept)) << "the block's texture went";
    }
    // The block still shows the first upload's pixels.
    ExpectBlockTexture(kept, img, 1024, 512, 276, 188, 512, 256);

    // Unknown handles and images without blocks.
    const unsigned int empty = api->Create(0, 700);
    // The image of width 0 has no columns, so even block (0, 0) is out of range; handle 99 was not
    // given out and 0 is no image.
    qtest::GlRecording rec;
    EXPECT_FALSE(api->SetBlockPtr(empty, 0, 0, img.at(0, 0), img.stride));
    EXPECT_FALSE(api->SetBlockPtr(99, 0, 0, img.at(0, 0), img.stride));
    EXPECT_FALSE(api->SetBlockPtr(0, 0, 0, img.at(0, 0), img.stride));
    EXPECT_TRUE(rec.Stop().empty());
}

TEST_F(UploadTest, PendingErrorIsClearedAndUploadSucceeds)
{
    const HostImage img = qtest::PatternImage(16, 16);
    const unsigned int h = api->Create(16, 16);
    glEnable(0xFFFF); // GL_INVALID_ENUM, left pending by "the host"
    qtest::ReportCapture capture;
    bool ok = false;
    const GLuint name = Upload(h, 0, 0, img.at(0, 0), img.stride, &ok);
    const auto reports = capture.Stop();
    // Success depends on the upload's own calls; an error that was there before must not fail it.
    EXPECT_TRUE(ok);
    EXPECT_NE(name, 0u);
    // The host's error has been read and cleared by the upload, so it is not left for later code
    // to find.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    if (qtest::kReportsEnabled) {
        // The one report is for the host's error. The file named is that of the shared error
        // check, not of the upload.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].condition, "!\"GL Error occurd!\"");
        EXPECT_EQ(reports[0].file, "errorcheck.cpp");
    } else {
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(UploadTest, ReuploadReplacesAndDeletesTheOldTexture)
{
    HostImage first = qtest::PatternImage(64, 64);
    HostImage second = qtest::PatternImage(64, 64, 7);
    const unsigned int h = api->Create(64, 64);
    // The first texture has to stay alive until the second is made, which is why the names must
    // differ: GL does not give out a name that is still in use.
    const GLuint a = Upload(h, 0, 0, first.at(0, 0), first.stride);
    qtest::GlRecording rec;
    ASSERT_TRUE(api->SetBlockPtr(h, 0, 0, second.at(0, 0), second.stride));
    const auto calls = rec.Stop();
    const auto gens = qtest::OnlyNamed(calls, "glGenTextures");
    ASSERT_EQ(gens.size(), 1u);
    const GLuint b = GLuint(gens[0].args[1]);
    EXPECT_NE(a, b);
    EXPECT_FALSE(glIsTexture(a)) << "the replaced texture leaked";
    EXPECT_TRUE(glIsTexture(b));
    // Deleted only once the new one exists.
    std::size_t texImage = 0, del = 0;
    // Notes where in the sequence the image was uploaded and where the old texture was deleted. If
    // there was no deletion, `del` stays 0 and the comparison below fails too.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "glTexImage2D")
            texImage = i;
        if (calls[i].name == "glDeleteTextures") {
            del = i;
            EXPECT_EQ(GLuint(calls[i].args[1]), a);
        }
    }
    EXPECT_GT(del, texImage) << qtest::Describe(calls);
    ExpectBlockTexture(b, second, 0, 0, 64, 64, 64, 64);

    // Destroy deletes exactly the block's current texture.
    qtest::GlRecording destroy;
    api->Destroy(h);
    const auto dels = qtest::OnlyNamed(destroy.Stop(), "glDeleteTextures");
    // One deletion, although two textures were made for this block: the first went when it was
    // replaced, and deleting it again here could hit a texture that had since received the same
    // name.
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(GLuint(dels[0].args[1]), b);
}

TEST_F(UploadTest, DestroyAndShutdownDeleteEachTextureOnceInOrder)
{
    const HostImage img = qtest::PatternImage(1300, 700);
    const unsigned int one = api->Create(1300, 700);
    const unsigned int two = api->Create(600, 100);
    // Upload the second image first so that name order and handle order differ.
    std::vector<GLuint> names2, names1;
    // The second image is 600 wide, so it has blocks of 512 and 88 columns. The larger image
    // serves as the source of pixels for both; only the names matter here.
    for (unsigned int c = 0; c < 2; ++c)
        names2.push_back(Upload(two, 0, c, img.at(c * 512, 0), img.stride));
    // Collected row by row, the order in which Destroy is expected to delete them.
    for (unsigned int r = 0; r < 2; ++r)
        for (unsigned int c = 0; c < 3; ++c)
            names1.push_back(Upload(one, r, c, img.at(c * 512, r * 512), img.stride));

    qtest::GlRecording rec;
    // Both calls fall into one recording, so the six deletions expected are those of the first
    // call alone.
    api->Destroy(one);
    api->Destroy(one);
    auto dels = qtest::OnlyNamed(rec.Stop(), "glDeleteTextures");
    ASSERT_EQ(dels.size(), names1.size()) << "second Destroy must make no GL call";
    for (std::size_t i = 0; i < dels.size(); ++i)
        EXPECT_EQ(GLuint(dels[i].args[1]), names1[i]);

    // Upload into the released record, then shut down: ascending handle
    // order, block order within an image.
    const GLuint late = Upload(one, 1, 1, img.at(512, 512), img.stride);
    ASSERT_NE(late, 0u);
    qtest::GlRecording shutdown;
    EXPECT_TRUE(api->Shutdown());
    dels = qtest::OnlyNamed(shutdown.Stop(), "glDeleteTextures");
    // Handle 1 comes before handle 2, although its texture was made last. The five blocks of the
    // first image without a texture cause no call, so there is one deletion for it and two for the
    // other.
    ASSERT_EQ(dels.size(), 3u);
    EXPECT_EQ(GLuint(dels[0].args[1]), late);
    EXPECT_EQ(GLuint(dels[1].args[1]), names2[0]);
    EXPECT_EQ(GLuint(dels[2].args[1]), names2[1]);
    // Covers the textures deleted by the earlier Destroy as well as those deleted at shutdown.
    for (GLuint n : names1)
        EXPECT_FALSE(glIsTexture(n));
    for (GLuint n : names2)
        EXPECT_FALSE(glIsTexture(n));
    EXPECT_FALSE(glIsTexture(late));
}

TEST_F(UploadTest, HandedOutAgainDeletesTexturesOfTheLeftoverRecord)
{
    const HostImage img = qtest::PatternImage(600, 100);
    const unsigned int h = api->Create(600, 100);
    api->Destroy(h);
    bool ok = false;
    // The handle is free at this point, but its record still takes uploads, so it can own a
    // texture again after Destroy.
    const GLuint late = Upload(h, 0, 1, img.at(512, 0), img.stride, &ok);
    EXPECT_TRUE(ok) << "an upload into a released record is carried out";
    ASSERT_TRUE(glIsTexture(late));

    qtest::GlRecording rec;
    // Create reuses the lowest free handle and overwrites the record. It has to delete the late
    // texture first, since its name is stored nowhere else and the texture would leak.
    EXPECT_EQ(api->Create(10, 10), h);
    const auto calls = rec.Stop();
    ASSERT_EQ(calls.size(), 1u) << qtest::Describe(calls);
    EXPECT_EQ(calls[0].ToString(), "glDeleteTextures(1, " + std::to_string(late) + ")");
    EXPECT_FALSE(glIsTexture(late));

    // A leftover record without textures: no GL call at all.
    api->Destroy(h);
    qtest::GlRecording quiet;
    // Neither image since the last reuse had an upload, so there is nothing to delete. The handle
    // being the same shows that the record was in fact reused.
    EXPECT_EQ(api->Create(10, 10), h);
    EXPECT_TRUE(quiet.Stop().empty());
}

} // namespace

namespace {

// A copy of the six unpack settings that decide how glTexImage2D reads the host's memory, so that
// they can be set, restored and compared as one. Each of the three methods has to name all six;
// one left out would go unnoticed.
struct UnpackState {
    GLint rowLength, skipRows, skipPixels, alignment, swapBytes, lsbFirst;

    static UnpackState Read()
    {
        UnpackState s{};
        // Reads the current context's client state. The two flags come back as 0 or 1, so they
        // compare equal to the GL_TRUE that Apply sets.
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &s.rowLength);
        glGetIntegerv(GL_UNPACK_SKIP_ROWS, &s.skipRows);
        glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &s.skipPixels);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &s.alignment);
        glGetIntegerv(GL_UNPACK_SWAP_BYTES, &s.swapBytes);
        glGetIntegerv(GL_UNPACK_LSB_FIRST, &s.lsbFirst);
        return s;
    }
    void Apply() const
    {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, skipRows);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, skipPixels);
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        glPixelStorei(GL_UNPACK_SWAP_BYTES, swapBytes);
        glPixelStorei(GL_UNPACK_LSB_FIRST, lsbFirst);
    }
    bool operator==(const UnpackState& o) const
    {
        return rowLength == o.rowLength && skipRows == o.skipRows && skipPixels == o.skipPixels &&
               alignment == o.alignment && swapBytes == o.swapBytes && lsbFirst == o.lsbFirst;
    }
};

} // namespace

TEST_F(UploadTest, HostUnpackStateNeitherMisleadsNorChanges)
{
    // A host that uploads sub-images of its own leaves a row length and skips
    // set; alignment 8 misreads the 4-byte rows of a one-pixel-wide texture.
    const UnpackState host{700, 3, 5, 8, GL_TRUE, GL_TRUE};
    // Read before the first Apply, so it holds the settings the test started with.
    const UnpackState defaults = UnpackState::Read();
    struct Size {
        unsigned int w, h;
    } sizes[] = {{513, 513}, {1300, 700}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
        const HostImage img = qtest::PatternImage(size.w, size.h);
        const unsigned int h = api->Create(size.w, size.h);
        for (unsigned int r = 0; r < api->GetVBlocks(h); ++r)
            for (unsigned int c = 0; c < api->GetHBlocks(h); ++c) {
                SCOPED_TRACE(testing::Message() << "block " << r << ", " << c);
                unsigned int x = 0, y = 0, bw = 0, bh = 0;
                ASSERT_TRUE(api->GetBlockDem(h, r, c, &x, &y, &bw, &bh));
                // Set anew for each block, because the defaults are put back after each upload.
                host.Apply();
                bool ok = false;
                const GLuint name = Upload(h, r, c, img.at(x, y), img.stride, &ok);
                const UnpackState after = UnpackState::Read();
                // The host's settings are read just before this and the defaults restored ahead of
                // the assertions, so a failed one does not leave odd settings behind for later
                // code.
                defaults.Apply();
                ASSERT_TRUE(ok);
                EXPECT_TRUE(after == host) << "the host's unpack settings changed";
                ExpectBlockTexture(name, img, x, y, bw, bh, int(Pow2(bw)), int(Pow2(bh)));
            }
    }
    // Each value set above is one that GL accepts, so an error found here would come from a call
    // made wrongly.
    EXPECT_TRUE(qtest::DrainGlErrors().empty());
}

TEST_F(UploadTest, WithoutContextFailsAndKeepsTheBlocksTexture)
{
    const HostImage first = qtest::PatternImage(64, 64);
    const HostImage second = qtest::PatternImage(64, 64, 7);
    const unsigned int h = api->Create(64, 64);
    const GLuint kept = Upload(h, 0, 0, first.at(0, 0), first.stride);
    ASSERT_NE(kept, 0u);

    // Only the one upload runs without a context. It is made current again before the first check,
    // so that a failure does not leave the rest of the test, or its clean-up, without one.
    ASSERT_TRUE(qheadless::SetCurrent(false));
    const bool ok = api->SetBlockPtr(h, 0, 0, second.at(0, 0), second.stride);
    ASSERT_TRUE(qheadless::SetCurrent(true));
    EXPECT_FALSE(ok) << "no context, no texture: that is no success";

    EXPECT_TRUE(glIsTexture(kept));
    ExpectBlockTexture(kept, first, 0, 0, 64, 64, 64, 64);
    // Drawing shows the first upload's pixels, so the block still holds it.
    qtest::Framebuffer fb(64, 64);
    api->Draw(h);
    const auto px = fb.Read();
    const Bgra top = first.pixel(10, 0); // row 0 is drawn at the top
    // The frame is read from the bottom up, so image row 0 is frame row 63, and column 10 of it
    // starts at byte (63 * 64 + 10) * 4 = 16168.
    const std::uint8_t* p = &px[(std::size_t(63) * 64 + 10) * 4];
    EXPECT_EQ(p[0], top.r);
    EXPECT_EQ(p[1], top.g);
    EXPECT_EQ(p[2], top.b);
    qtest::GlRecording rec;
    api->Destroy(h);
    const auto dels = qtest::OnlyNamed(rec.Stop(), "glDeleteTextures");
    // Exactly one deletion, of the first texture: the failed upload put no other name, and no
    // zero, into the record.
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(GLuint(dels[0].args[1]), kept);
}

TEST_F(UploadTest, ErrorsOfTheUploadsOwnCallsFailItAndKeepTheOldTexture)
{
    // One GL call made to fail, the error it raises, and whether the host already had an error
    // waiting, which must neither hide the upload's own nor be taken for it.
    struct Case {
        const char* call;
        GLenum error;
        bool hostError; // one of the host's own, pending before the upload
    } cases[] = {
        {"glTexImage2D", GL_OUT_OF_MEMORY, false},
        {"glTexImage2D", GL_INVALID_VALUE, true},
        {"glPushClientAttrib", GL_STACK_OVERFLOW, false},
    };
    const HostImage first = qtest::PatternImage(300, 200);
    const HostImage second = qtest::PatternImage(300, 200, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " raising " << c.error
                                        << (c.hostError ? ", host error pending" : ""));
        const unsigned int h = api->Create(300, 200);
        const GLuint kept = Upload(h, 0, 0, first.at(0, 0), first.stride);
        ASSERT_NE(kept, 0u);
        // Raised after the first upload, which would otherwise have used it up.
        if (c.hostError)
            glEnable(0xFFFF);
        // Armed only now, so that the failure hits the second upload and not the one that made
        // `kept`.
        qtest::FailNextGlCall(c.call, c.error);
        qtest::ReportCapture capture;
        qtest::GlRecording rec;
        EXPECT_FALSE(api->SetBlockPtr(h, 0, 0, second.at(0, 0), second.stride));
        const auto calls = rec.Stop();
        const auto reports = capture.Stop();

        const auto gens = qtest::OnlyNamed(calls, "glGenTextures");
        ASSERT_EQ(gens.size(), 1u) << qtest::Describe(calls);
        const GLuint made = GLuint(gens[0].args[1]);
        const auto dels = qtest::OnlyNamed(calls, "glDeleteTextures");
        ASSERT_EQ(dels.size(), 1u) << qtest::Describe(calls);
        // The reverse of a successful replacement: there the old name is deleted once the new
        // texture exists, here the new name is deleted and the block keeps the old one.
        EXPECT_EQ(GLuint(dels[0].args[1]), made) << "the new texture must go, the old stay";
        EXPECT_FALSE(glIsTexture(made));
        EXPECT_TRUE(glIsTexture(kept));
        // A push that failed saved nothing: popping would take the host's entry.
        const std::size_t pushes = qtest::OnlyNamed(calls, "glPushClientAttrib").size();
        const std::size_t pops = qtest::OnlyNamed(calls, "glPopClientAttrib").size();
        // In the push case one push is recorded but no pop may follow; in the other two the pop is
        // still due after the failed glTexImage2D, or the host's stack would stay one entry deeper
        // after each failure.
        EXPECT_EQ(pops, std::string(c.call) == "glPushClientAttrib" ? 0u : pushes);
        EXPECT_TRUE(qtest::DrainGlErrors().empty());
        if (qtest::kReportsEnabled) {
            // The host's pending error and the upload's own are reported separately, hence two in
            // the one case and one in the others.
            EXPECT_EQ(reports.size(), c.hostError ? 2u : 1u);
        }
        ExpectBlockTexture(kept, first, 0, 0, 300, 200, 512, 256);

        // Nothing is left armed: the next upload works and replaces the texture.
        bool ok = false;
        const GLuint next = Upload(h, 0, 0, second.at(0, 0), second.stride, &ok);
        EXPECT_TRUE(ok);
        // The old texture goes only with this successful upload.
        EXPECT_FALSE(glIsTexture(kept));
        ExpectBlockTexture(next, second, 0, 0, 300, 200, 512, 256);
        api->Destroy(h);
    }
}

TEST_F(UploadTest, BufferWhoseEndWrapsTheAddressSpaceIsRefusedUnread)
{
    const unsigned int h = api->Create(16, 16);
    // 16 rows of 64 bytes cannot start 512 bytes below the top of memory.
    const auto* top = reinterpret_cast<const std::uint8_t*>(~std::uintptr_t(0) - 511);
    qtest::GlRecording rec;
    // The 16 rows need 15 * 64 + 64 = 1024 bytes, but only 512 are left up to the end of the
    // address space. Stride and pointer look valid taken alone, so the end of the buffer has to be
    // worked out before the first read, which could crash.
    EXPECT_FALSE(api->SetBlockPtr(h, 0, 0, top, 64));
    EXPECT_TRUE(rec.Stop().empty());
}

TEST_F(UploadTest, StrideThatWrapsA32BitAddressSpaceIsRefusedUnread)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "a 31-bit stride cannot wrap a 64-bit address space";
    // 512 rows nearly 2 GiB apart: the last ones would lie beyond 4 GiB,
    // that is, at the bottom of memory.
    const HostImage img = qtest::PatternImage(4, 512);
    // A row takes only 4 * 4 = 16 bytes, so these strides pass the check of stride against width
    // and the call has to be refused because of the total extent.
    const unsigned int h = api->Create(4, 512);
    // Even the smallest stride, 256 MiB, puts the last row 511 * 256 MiB, nearly 128 GiB, past the
    // start. In 32 bits that product wraps as well, so a check made on the wrapped value could
    // accept the buffer.
    for (int stride : {0x7FFFFFF0, 0x40000000, 0x10000000}) {
        SCOPED_TRACE(testing::Message() << "stride " << stride);
        qtest::GlRecording rec;
        EXPECT_FALSE(api->SetBlockPtr(h, 0, 0, img.at(0, 0), stride));
        EXPECT_TRUE(rec.Stop().empty());
    }
}
