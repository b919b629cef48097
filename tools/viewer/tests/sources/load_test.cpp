// Image files as quorl-view reads them: every format it names, converted to
// BGRA exactly, and each way a file can fail with its own error and nothing
// handed on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image_write.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "sources/image.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qview::Image;
using qview::LoadError;

// Writes a small computed picture with the stb writers or by hand, loads it back through qview and
// compares the result with the bytes it started from. SourceRgba makes that picture, Path, Bytes
// and Put move it through the test's folder, and ExpectPixels does the comparison. The failure
// cases are cut or patched from good files, so those are written first. The fixture pictures in
// kData are compared only with one another, and the size checks at the end touch no file.
const fs::path kData = QUORL_VIEW_TEST_DATA;

// 37 x 29 with a colour per position and a full range of alpha: RGBA bytes.
std::vector<std::uint8_t> SourceRgba(int w, int h, bool alpha)
{
    // The width is widened before multiplying, so the product is not computed in int.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            // Over 37 x 29 the red and green reach 252 (36 * 7 and 28 * 9) without wrapping, so
            // every pixel has its own pair and a shifted or mirrored picture cannot match. Blue
            // does wrap: 36 * 28 = 1008 is stored as 240.
            p[0] = std::uint8_t(x * 7);
            p[1] = std::uint8_t(y * 9);
            p[2] = std::uint8_t(x * y);
            // Alpha falls by one a pixel and starts again after 256: pixel (0, 0) has 255 and
            // pixel (33, 6), number 255, has 0. The 1073 pixels therefore cover every alpha, fully
            // transparent ones with colour included.
            p[3] = alpha ? std::uint8_t(255 - (x + y * w) % 256) : 255;
        }
    return px;
}

// Width and height differ, so that swapped axes fail the size check.
constexpr int kW = 37, kH = 29;

class Files : public ::testing::Test {
  protected:
    // An absolute name replaces dir_ in the join, which is how Bytes can also be given a fixture
    // outside the folder when kData is absolute.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<char> Bytes(const std::string& name) const
    {
        // A file that cannot be opened gives an empty vector, not a failure.
        std::ifstream f(Path(name), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(f), {});
    }
    void Put(const std::string& name, const std::vector<char>& bytes) const
    {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(bytes.data(), std::streamsize(bytes.size()));
    }
    qcheck::TempFolder temp_;
    // Initialised from temp_, so it has to stay declared after it.
    const fs::path dir_ = temp_.dir();
};

// `rgba` must hold kW x kH pixels. The size is asserted before any pixel is read, since the loop
// runs over the source's length; a failed ASSERT leaves this function only, not the test that
// called it.
void ExpectPixels(const Image& img, const std::vector<std::uint8_t>& rgba, int tolerance)
{
    ASSERT_EQ(img.width, unsigned(kW));
    ASSERT_EQ(img.height, unsigned(kH));
    int worst = 0;
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) {
        // One index serves both buffers, which takes the loaded rows to lie one after another
        // without padding.
        const std::uint8_t* p = img.bgra.get() + i * 4; // BGRA
        const std::uint8_t* s = rgba.data() + i * 4;    // RGBA
        // The bytes are promoted to int, so differences keep their sign: 3 against 250 is -247 and
        // counts as 247.
        const int d[4] = {p[2] - s[0], p[1] - s[1], p[0] - s[2], p[3] - s[3]};
        for (int c : d)
            worst = std::max(worst, std::abs(c));
    }
    EXPECT_LE(worst, tolerance);
}

TEST_F(Files, EveryFormatArrivesAsBgra)
{
    const auto rgba = SourceRgba(kW, kH, true);
    // JPEG and PPM store no alpha, so 255 is what their pixels must come back with.
    const auto opaque = SourceRgba(kW, kH, false);
    ASSERT_TRUE(stbi_write_png(Path("a.png").c_str(), kW, kH, 4, rgba.data(), kW * 4));
    ASSERT_TRUE(stbi_write_tga(Path("a.tga").c_str(), kW, kH, 4, rgba.data()));
    ASSERT_TRUE(stbi_write_bmp(Path("a.bmp").c_str(), kW, kH, 4, opaque.data()));
    ASSERT_TRUE(stbi_write_jpg(Path("a.jpg").c_str(), kW, kH, 4, opaque.data(), 100));
    std::string ppm = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
    // Steps over four bytes and appends three, leaving the alpha out: 37 * 29 * 3 = 3219 bytes
    // after the header.
    for (std::size_t i = 0; i < opaque.size(); i += 4)
        ppm.append(reinterpret_cast<const char*>(&opaque[i]), 3);
    Put("a.ppm", std::vector<char>(ppm.begin(), ppm.end()));

    struct Case {
        const char* file;
        const std::vector<std::uint8_t>* expected;
        int tolerance; // JPEG is lossy
    } cases[] = {{"a.png", &rgba, 0},
                 {"a.tga", &rgba, 0},
                 {"a.bmp", &opaque, 0},
                 {"a.ppm", &opaque, 0},
                 {"a.jpg", &opaque, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Image img;
        const qview::LoadResult r = qview::LoadImageFile(Path(c.file), &img);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
        ExpectPixels(img, *c.expected, c.tolerance);
    }
}

// GIF (its first frame of two) and PSD, made by another program from the
// same picture as the PNG beside them.
TEST(FixtureFiles, GifFirstFrameAndPsdMatchThePng)
{
    Image png, gif, psd;
    ASSERT_EQ(qview::LoadImageFile((kData / "fixture.png").string(), &png).error, LoadError::None);
    ASSERT_EQ(qview::LoadImageFile((kData / "fixture.gif").string(), &gif).error, LoadError::None);
    ASSERT_EQ(qview::LoadImageFile((kData / "fixture.psd").string(), &psd).error, LoadError::None);
    for (const Image* other : {&gif, &psd}) {
        ASSERT_EQ(other->width, png.width);
        ASSERT_EQ(other->height, png.height);
        // Compares alpha as well as colour. The length is the PNG's, hence the sizes asserted
        // first.
        EXPECT_EQ(0, std::memcmp(other->bgra.get(), png.bgra.get(), png.bytes()));
    }
}

TEST_F(Files, BrokenFilesGiveTheirErrorAndNoPixels)
{
    const auto rgba = SourceRgba(kW, kH, false);
    ASSERT_TRUE(stbi_write_png(Path("good.png").c_str(), kW, kH, 4, rgba.data(), kW * 4));
    ASSERT_TRUE(stbi_write_bmp(Path("good.bmp").c_str(), kW, kH, 4, rgba.data()));
    ASSERT_TRUE(stbi_write_tga(Path("good.tga").c_str(), kW, kH, 4, rgba.data()));
    ASSERT_TRUE(stbi_write_jpg(Path("good.jpg").c_str(), kW, kH, 4, rgba.data(), 90));
    auto cut = [&](const std::string& from, const std::string& to, double keep) {
        std::vector<char> b = Bytes(from);
        // The fraction is rounded down: half of 1001 bytes keeps 500.
        b.resize(std::size_t(b.size() * keep));
        Put(to, b);
    };
    cut("good.png", "cut.png", 0.6);
    cut("good.bmp", "cut.bmp", 0.6);
    cut("good.tga", "cut.tga", 0.6);
    cut("good.jpg", "cut.jpg", 0.6);
    cut((kData / "fixture.gif").string(), "cut.gif", 0.5);
    {
        std::vector<char> b = Bytes("good.png");
        b.resize(std::min<std::size_t>(b.size(), 40)); // signature and part of IHDR
        Put("header-only.png", b);
    }
    Put("empty.png", {});
    const std::string text = "this is not an image\n";
    Put("text.png", std::vector<char>(text.begin(), text.end()));
    {
        // A well-formed PNG header claiming 70000 x 70000 pixels.
        std::vector<char> b = Bytes("good.png");
        // Big-endian 0x00011170 is 70000, given twice. Width and height start at byte 16, after
        // the 8-byte signature and the chunk's length and type.
        const unsigned char dims[8] = {0, 1, 0x11, 0x70, 0, 1, 0x11, 0x70};
        std::copy(dims, dims + 8, b.begin() + 16);
        Put("huge.png", b);
    }
    // A name that exists but is a folder must be told apart from a missing one.
    fs::create_directories(dir_ / "folder.png");

    struct Case {
        const char* file;
        LoadError error;
    } cases[] = {
        {"no-such-file.png", LoadError::Missing}, {"no-such-folder/a.png", LoadError::Missing},
        {"folder.png", LoadError::Unreadable},    {"empty.png", LoadError::Corrupt},
        {"text.png", LoadError::Corrupt},         {"header-only.png", LoadError::Corrupt},
        {"cut.png", LoadError::Corrupt},          {"cut.bmp", LoadError::Corrupt},
        {"cut.tga", LoadError::Corrupt},          {"cut.jpg", LoadError::Corrupt},
        {"cut.gif", LoadError::Corrupt},          {"huge.png", LoadError::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Image img;
        // A new Image is empty already, so without these pixels the checks below would pass even
        // if a failed load left its target alone.
        ASSERT_TRUE(qview::AllocateImage(2, 2, &img)); // must not survive a failed load
        const qview::LoadResult r = qview::LoadImageFile(Path(c.file), &img);
        EXPECT_EQ(int(r.error), int(c.error)) << r.message;
        EXPECT_TRUE(img.empty());
        EXPECT_EQ(img.width, 0u);
        EXPECT_NE(r.message.find(c.file), std::string::npos) << r.message;
    }
}

// The file is read through the handle it was first opened with: what lies
// past its head comes from that same file, and a FIFO put in its place by
// name afterwards (which no open of ours accepts) is never seen.
TEST_F(Files, OpenedOnceAndReadThroughThatHandle)
{
    std::vector<std::uint8_t> bytes(qview::kHeadBytes + 5000);
    // i * 7 alone repeats every 256 bytes; i / 251 breaks that, so a read from a wrong offset
    // shows. Byte 0 is 0 and byte 256 is 1.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(i * 7 + i / 251);
    Put("long.bin", std::vector<char>(bytes.begin(), bytes.end()));
    const qview::FileProbe file(Path("long.bin"));
    ASSERT_TRUE(file.ok()) << file.result().message;
    EXPECT_EQ(file.size(), bytes.size());
    ASSERT_EQ(file.head().size(), qview::kHeadBytes);
    EXPECT_TRUE(std::equal(file.head().begin(), file.head().end(), bytes.begin()));
    // The file ends at kHeadBytes + 5000, so 1000 bytes from kHeadBytes + 4000 just fit and 1001
    // must fail as a whole. The offset 1 << 40 would become 0 if cut to 32 bits, and the read
    // would then wrongly succeed.
    struct Case {
        std::uint64_t offset;
        std::size_t n;
        bool there;
    } cases[] = {
        {0, 16, true},                           // in the head
        {qview::kHeadBytes - 6, 12, true},       // across its end
        {qview::kHeadBytes + 4000, 1000, true},  // past it, to the file's end
        {qview::kHeadBytes + 4000, 1001, false}, // past the file's end
        {std::uint64_t(1) << 40, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> got(c.n);
        ASSERT_EQ(c.there, file.Read(c.offset, c.n, got.data()));
        // Only for reads that succeed: the last offset would put the iterator far outside `bytes`.
        if (c.there) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + long(c.offset)));
        }
    }

    const auto rgba = SourceRgba(kW, kH, true);
    ASSERT_TRUE(stbi_write_bmp(Path("shown.bmp").c_str(), kW, kH, 4, rgba.data()));
    // Opened before the name is taken over below; the order is the point of the test.
    const qview::FileProbe shown(Path("shown.bmp"));
    ASSERT_TRUE(shown.ok()) << shown.result().message;
#if !defined(_WIN32)
    // On POSIX an open file outlives its name, so `shown` can still be read. The load by name
    // shows that the FIFO really is in place.
    ASSERT_TRUE(fs::remove(Path("shown.bmp")));
    ASSERT_EQ(0, mkfifo(Path("shown.bmp").c_str(), 0600));
    Image byName;
    EXPECT_EQ(int(LoadError::Unreadable),
              int(qview::LoadImageFile(Path("shown.bmp"), &byName).error));
#endif
    // Twice: each read starts from the file's start.
    for (int i = 0; i < 2; ++i) {
        Image img;
        const qview::LoadResult r = qview::LoadImageFile(shown, &img);
        ASSERT_EQ(int(r.error), int(LoadError::None)) << r.message;
        ExpectPixels(img, rgba, 0);
    }
}

TEST(ImageSize, RefusedBeforeAnyAllocation)
{
    EXPECT_TRUE(qview::SizeFits(10000, 7000));
    EXPECT_FALSE(qview::SizeFits(0, 10));
    // Four bytes a pixel make the stride 2147483648, one more than the largest 32-bit int.
    EXPECT_FALSE(qview::SizeFits(0x20000000u, 1)); // stride beyond an int
    Image img;
    // In 32-bit arithmetic this pixel count would wrap to 1 and look tiny.
    EXPECT_FALSE(qview::AllocateImage(0xFFFFFFFFu, 0xFFFFFFFFu, &img));
    EXPECT_TRUE(img.empty());
}

} // namespace
