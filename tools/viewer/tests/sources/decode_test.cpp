// Files through the streaming back-end, as the viewer pulls them: every
// layout and depth arrives as 8-bit BGRA with alpha, orientation is reported
// (not applied), and a file that breaks - on open or half-way through - says
// so and hands nothing on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <quorl/quorl.h>
#include <vips/vips.h>

#include "app/offscreen.h"
#include "app/options.h"
#include "drawing/scene.h"
#include "read_all.h"
#include "sources/decoder.h"
#include "system_gl.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qview::BandSource;
using qview::LoadError;
using qview::LoadResult;
using qview::ReadAll;
using qview::WorstDifference;

constexpr int kW = 37, kH = 29;

// Every pixel distinct in each channel, a full range of alpha.
std::uint8_t Channel(int x, int y, int c)
{
    switch (c) {
    case 0:
        return std::uint8_t(x * 7 + y);
    case 1:
        return std::uint8_t(y * 9 + x * 3);
    case 2:
        return std::uint8_t(x * y + 11);
    default:
        return std::uint8_t(255 - (x + y * kW) % 256);
    }
}

// An image of `bands` bands at 8 or 16 bits, channel c of band layout:
// grey (1), grey + alpha (2), RGB (3), RGBA (4). 16-bit values carry the
// 8-bit value in the high byte and something else below, so clipping or a
// wrong shift shows.
VipsImage* MakeImage(int bands, bool sixteen)
{
    const int size = sixteen ? 2 : 1;
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * bands * size);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int b = 0; b < bands; ++b) {
                const int c = (bands <= 2 && b == 1) ? 3 : b;
                const std::uint8_t v = Channel(x, y, c);
                const std::size_t i = (std::size_t(y) * kW + x) * bands + b;
                if (sixteen) {
                    const std::uint16_t w = std::uint16_t(v << 8 | (255 - v));
                    std::memcpy(px.data() + i * 2, &w, 2);
                } else {
                    px[i] = v;
                }
            }
    VipsImage* img = vips_image_new_from_memory_copy(
        px.data(), px.size(), kW, kH, bands, sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    const VipsInterpretation interp =
        bands <= 2 ? (sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W)
                   : (sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB);
    EXPECT_EQ(0, vips_copy(img, &out, "interpretation", interp, nullptr));
    g_object_unref(img);
    return out;
}

// What the viewer must see for that layout: BGRA.
void Expected(int bands, int x, int y, std::uint8_t bgra[4])
{
    const std::uint8_t r = Channel(x, y, 0);
    const bool grey = bands <= 2;
    bgra[2] = r;
    bgra[1] = grey ? r : Channel(x, y, 1);
    bgra[0] = grey ? r : Channel(x, y, 2);
    bgra[3] = (bands == 2 || bands == 4) ? Channel(x, y, 3) : 255;
}

class Decode : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, VIPS_INIT("quorl-view-check")); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // Saves `img` (and drops it) as `file` with libvips' save `options`,
    // opens that as a streamed source of kW x kH and reads all its rows.
    void SaveOpenAndRead(VipsImage* img, const std::string& file, const char* options,
                         std::string* notice, int* orientation, std::vector<std::uint8_t>* px)
    {
        ASSERT_TRUE(img);
        const int saved = vips_image_write_to_file(img, (Path(file) + options).c_str(), nullptr);
        g_object_unref(img);
        ASSERT_EQ(0, saved) << vips_error_buffer();
        std::unique_ptr<BandSource> src;
        LoadResult r = qview::OpenImageSource(Path(file), &src, notice);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
        ASSERT_EQ(src->width(), unsigned(kW));
        ASSERT_EQ(src->height(), unsigned(kH));
        *orientation = src->orientation();
        r = ReadAll(*src, px);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
    }
    // Keeps `keep` of the file (a share below 1, or a count of bytes).
    void Cut(const std::string& from, const std::string& to, double keep) const
    {
        std::ifstream f(Path(from), std::ios::binary);
        std::vector<char> b(std::istreambuf_iterator<char>(f), {});
        b.resize(keep < 1.0 ? std::size_t(double(b.size()) * keep) : std::size_t(keep));
        std::ofstream(Path(to), std::ios::binary).write(b.data(), std::streamsize(b.size()));
    }
    qcheck::TempFolder temp_;
    const fs::path dir_ = temp_.dir();
};

TEST_F(Decode, EveryLayoutAndDepthArrivesAsBgra8)
{
    struct Case {
        const char* file;
        int bands;
        bool sixteen;
        const char* options; // for vips_image_write_to_file's name suffix
        int tolerance;
    } cases[] = {
        {"rgba8.png", 4, false, "", 0},
        {"rgb8.png", 3, false, "", 0},
        {"grey8.png", 1, false, "", 0},
        {"greyalpha8.png", 2, false, "", 0},
        {"rgba16.png", 4, true, "", 0},
        {"grey16.png", 1, true, "", 0},
        {"greyalpha16.png", 2, true, "", 0},
        {"rgba8-strips.tif", 4, false, "[compression=deflate]", 0},
        {"rgb16-tiled.tif", 3, true, "[tile,tile-width=16,tile-height=16]", 0},
        {"rgb8.webp", 3, false, "[lossless]", 0},
        {"rgb8.jpg", 3, false, "[Q=100]", 6},
        {"grey8.jpg", 1, false, "[Q=100]", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string notice;
        int orientation = 0;
        std::vector<std::uint8_t> px;
        ASSERT_NO_FATAL_FAILURE(SaveOpenAndRead(MakeImage(c.bands, c.sixteen), c.file, c.options,
                                                &notice, &orientation, &px));
        EXPECT_EQ(notice, "");
        EXPECT_EQ(orientation, 1);
        EXPECT_LE(WorstDifference(
                      px, kW, kH,
                      [&c](int x, int y, std::uint8_t* want) { Expected(c.bands, x, y, want); }),
                  c.tolerance);
    }
}

// 16 colours in 6 x 5 tiles, three of them half transparent and three
// transparent: few enough for a 4-bit palette to hold them exactly. Muted
// enough (every channel 60 to 200) to lie inside the CMYK profile's gamut,
// so that a trip through CMYK comes back to them.
const std::uint8_t kTiles[16][4] = {
    {190, 90, 80, 255},   {100, 160, 100, 255}, {80, 100, 150, 255},  {200, 190, 100, 255},
    {170, 100, 150, 255}, {100, 160, 170, 255}, {150, 150, 150, 255}, {60, 60, 60, 255},
    {130, 100, 70, 255},  {120, 140, 160, 255}, {90, 70, 120, 128},   {200, 150, 120, 128},
    {110, 170, 140, 128}, {160, 60, 90, 0},     {80, 120, 60, 0},     {150, 150, 100, 0},
};

const std::uint8_t* Tile(int x, int y)
{
    return kTiles[(x / 6 + (y / 5) * 7) % 16];
}

// The tiles as sRGB (3 bands) or sRGB with alpha (4).
VipsImage* MakeTiles(int bands)
{
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * bands);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            std::memcpy(px.data() + (std::size_t(y) * kW + x) * bands, Tile(x, y), bands);
    VipsImage* img =
        vips_image_new_from_memory_copy(px.data(), px.size(), kW, kH, bands, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    EXPECT_EQ(0, vips_copy(img, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
    g_object_unref(img);
    return out;
}

// The tiles through libvips' CMYK profile (embedded in the result), at 8 or
// 16 bits, the tiles' alpha kept as a fifth band if asked.
VipsImage* MakeCmyk(bool sixteen, bool alpha)
{
    VipsImage* rgba = MakeTiles(alpha ? 4 : 3);
    VipsImage* cmyk = nullptr;
    EXPECT_EQ(0, vips_icc_export(rgba, &cmyk, "output_profile", "cmyk", "depth", sixteen ? 16 : 8,
                                 nullptr))
        << vips_error_buffer();
    g_object_unref(rgba);
    return cmyk;
}

// What the other colour models and palettes must become: the tiles in
// sRGB, each pixel's colour within `tolerance` and its alpha as the format
// keeps it. CMYK files are made through libvips' own CMYK profile, so the
// decoder's conversion must undo it; a file without the profile must be
// read with that same default (what libvips assumes for CMYK). The
// tolerance there is the profile's own round trip on these colours (the
// neutral grey comes back 8 darker, every other tile within 5) with a level
// to spare, and JPEG's loss; CMYK read as RGB, or by the textbook formula
// without the profile, is off by 18 and more.
TEST_F(Decode, CmykPaletteAndGifArriveAsSrgbWithTheirAlpha)
{
    enum Kind { kCmyk, kCmykAlpha, kCmyk16, kRgb, kRgba };
    enum Alpha { kOpaque, kKept, kBinary }; // binary: GIF's transparent or not
    struct Case {
        const char* file;
        Kind kind;
        const char* options;
        int tolerance;
        Alpha alpha;
    } cases[] = {
        {"cmyk.jpg", kCmyk, "[Q=100]", 10, kOpaque},
        {"cmyk-no-profile.jpg", kCmyk, "[Q=100,strip]", 10, kOpaque},
        {"cmyk.tif", kCmyk, "", 9, kOpaque},
        {"cmyk-no-profile.tif", kCmyk, "[strip]", 9, kOpaque},
        {"cmyk16.tif", kCmyk16, "[compression=deflate]", 9, kOpaque},
        {"cmyk-alpha.tif", kCmykAlpha, "", 9, kKept},
        {"palette8.png", kRgb, "[palette,bitdepth=8]", 0, kOpaque},
        {"palette4.png", kRgb, "[palette,bitdepth=4]", 0, kOpaque},
        {"palette8-alpha.png", kRgba, "[palette,bitdepth=8]", 0, kKept},
        {"palette4-alpha.png", kRgba, "[palette,bitdepth=4]", 0, kKept},
        {"transparent.gif", kRgba, "", 0, kBinary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        VipsImage* img = c.kind == kRgb    ? MakeTiles(3)
                         : c.kind == kRgba ? MakeTiles(4)
                                           : MakeCmyk(c.kind == kCmyk16, c.kind == kCmykAlpha);
        std::string notice;
        int orientation = 0;
        std::vector<std::uint8_t> px;
        ASSERT_NO_FATAL_FAILURE(
            SaveOpenAndRead(img, c.file, c.options, &notice, &orientation, &px));
        int worstColour = 0, wrongAlpha = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const std::uint8_t* want = Tile(x, y);
                const std::uint8_t* got = px.data() + (std::size_t(y) * kW + x) * 4;
                const int a = c.alpha == kOpaque   ? 255
                              : c.alpha == kBinary ? (want[3] < 128 ? 0 : 255)
                                                   : want[3];
                wrongAlpha += got[3] != a;
                if (a == 0)
                    continue; // no colour to keep
                for (int k = 0; k < 3; ++k)
                    worstColour = std::max(worstColour, std::abs(int(got[2 - k]) - int(want[k])));
            }
        EXPECT_LE(worstColour, c.tolerance);
        EXPECT_EQ(wrongAlpha, 0) << "of " << kW * kH << " pixels";
    }
}

TEST_F(Decode, OrientationIsReportedAndInterlacingAnnounced)
{
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        VipsImage* img = MakeImage(3, false);
        vips_image_set_int(img, VIPS_META_ORIENTATION, o);
        const std::string file = Path("o" + std::to_string(o) + ".jpg");
        ASSERT_EQ(0, vips_image_write_to_file(img, file.c_str(), nullptr)) << vips_error_buffer();
        g_object_unref(img);
        std::unique_ptr<BandSource> src;
        std::string notice;
        ASSERT_EQ(qview::OpenImageSource(file, &src, &notice).error, LoadError::None);
        EXPECT_EQ(src->orientation(), o);
        EXPECT_EQ(src->width(), unsigned(kW)); // stored size: the pixels are not turned
    }
    for (const char* file : {"interlaced.png[interlace]", "progressive.jpg[interlace]"}) {
        SCOPED_TRACE(file);
        VipsImage* img = MakeImage(3, false);
        ASSERT_EQ(0, vips_image_write_to_file(img, Path(file).c_str(), nullptr));
        g_object_unref(img);
        std::string name = Path(file);
        name.resize(name.find('['));
        std::unique_ptr<BandSource> src;
        std::string notice;
        ASSERT_EQ(qview::OpenImageSource(name, &src, &notice).error, LoadError::None);
        EXPECT_NE(notice.find("holds the whole image"), std::string::npos) << notice;
    }
}

// Each orientation drawn at 1:1 shows what libvips' own turn of the pixels
// shows, pixel for pixel: the quarter turns and mirrors are done by the
// placement, not the pixels.
TEST_F(Decode, OrientationIsAppliedWhenDrawn)
{
    constexpr int kFrame = 65; // odd: the odd-sized image's corners land on whole pixels
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(kFrame, kFrame, &error)) << error;
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        VipsImage* img = MakeImage(3, false);
        vips_image_set_int(img, VIPS_META_ORIENTATION, o);
        const std::string file = Path("o" + std::to_string(o) + ".tif");
        ASSERT_EQ(0, vips_image_write_to_file(img, file.c_str(), nullptr)) << vips_error_buffer();
        g_object_unref(img);

        VipsImage *whole = nullptr, *shown = nullptr;
        ASSERT_NE(whole = vips_image_new_from_file(file.c_str(), nullptr), nullptr);
        ASSERT_EQ(0, vips_autorot(whole, &shown, nullptr));
        g_object_unref(whole);
        std::size_t size = 0;
        auto* want = static_cast<std::uint8_t*>(vips_image_write_to_memory(shown, &size));
        const int sw = vips_image_get_width(shown), sh = vips_image_get_height(shown);
        g_object_unref(shown);

        std::unique_ptr<BandSource> src;
        std::string notice;
        ASSERT_EQ(qview::OpenImageSource(file, &src, &notice).error, LoadError::None);
        ASSERT_TRUE(QuorlInit());
        qview::Pyramid pyramid;
        ASSERT_TRUE(pyramid.Create(src->width(), src->height()));
        ASSERT_EQ(qview::StreamBlocks(pyramid, *src, false).error.error, LoadError::None);
        qview::Options opt;
        opt.frameW = opt.frameH = kFrame;
        opt.haveZoom = true;
        std::vector<qview::Layer> layers;
        for (const qview::View& v :
             qview::SnapshotViews(opt, src->width(), src->height(), src->orientation()))
            for (const qview::Layer& l : qview::PyramidLayers(pyramid, v))
                layers.push_back(l);
        qview::DrawFrame(kFrame, kFrame, qview::kBackground, layers);
        const std::vector<std::uint8_t> px = frame.Read();
        QuorlShutdown();

        const int left = (kFrame - sw) / 2, top = (kFrame + sh) / 2; // y up
        int wrong = 0;
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                const std::uint8_t* g =
                    px.data() + (std::size_t(top - 1 - y) * kFrame + left + x) * 4;
                const std::uint8_t* w = want + (std::size_t(y) * sw + x) * 3;
                if (g[0] != w[0] || g[1] != w[1] || g[2] != w[2])
                    ++wrong;
            }
        g_free(want);
        EXPECT_EQ(wrong, 0) << "of " << sw * sh << " pixels, shown " << sw << " x " << sh;
    }
}

// A noisy image tall enough that a cut file still opens and fails only when
// the rows are pulled.
VipsImage* TallNoise()
{
    VipsImage *noise = nullptr, *u8 = nullptr;
    EXPECT_EQ(0, vips_gaussnoise(&noise, 300, 3000, "sigma", 60.0, nullptr));
    EXPECT_EQ(0, vips_cast(noise, &u8, VIPS_FORMAT_UCHAR, nullptr));
    g_object_unref(noise);
    VipsImage* parts[3] = {u8, u8, u8};
    VipsImage* rgb = nullptr;
    EXPECT_EQ(0, vips_bandjoin(parts, &rgb, 3, nullptr));
    g_object_unref(u8);
    return rgb;
}

TEST_F(Decode, BrokenFilesFailOnOpenOrHalfWayAndSaySo)
{
    VipsImage* tall = TallNoise();
    for (const char* f : {"tall.png", "tall.jpg", "tall.tif"})
        ASSERT_EQ(0, vips_image_write_to_file(tall, Path(f).c_str(), nullptr));
    g_object_unref(tall);
    Cut("tall.png", "cut.png", 0.5);
    Cut("tall.jpg", "cut.jpg", 0.5);
    Cut("tall.tif", "cut.tif", 0.5);
    Cut("tall.png", "stub.png", 40); // a few bytes: below what libvips explains
    Cut("tall.tif", "header.tif", 60);
    std::ofstream(Path("empty.png"), std::ios::binary);
    std::ofstream(Path("text.jpg")) << "this is not an image\n";
    fs::create_directories(dir_ / "folder.png");

    struct Case {
        const char* file;
        LoadError error;
        bool halfWay; // opens, fails while the rows are pulled
    } cases[] = {
        {"no-such-file.png", LoadError::Missing, false},
        {"folder.png", LoadError::Unreadable, false},
        {"empty.png", LoadError::Corrupt, false},
        {"text.jpg", LoadError::Corrupt, false},
        {"stub.png", LoadError::Corrupt, false},
        {"header.tif", LoadError::Corrupt, false},
        {"cut.png", LoadError::Corrupt, true},
        {"cut.jpg", LoadError::Corrupt, true},
        {"cut.tif", LoadError::Corrupt, false}, // its directory is at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<BandSource> src;
        std::string notice;
        LoadResult r = qview::OpenImageSource(Path(c.file), &src, &notice);
        if (c.halfWay) {
            ASSERT_EQ(r.error, LoadError::None) << r.message;
            std::vector<std::uint8_t> px;
            r = ReadAll(*src, &px);
            EXPECT_NE(r.message.find("cut short at row"), std::string::npos) << r.message;
        } else {
            EXPECT_FALSE(src);
        }
        EXPECT_EQ(int(r.error), int(c.error)) << r.message;
        EXPECT_NE(r.message.find(c.file), std::string::npos) << r.message;
    }
}

// Shared objects of ImageMagick's coders mapped into this process.
int ImageMagickCoders()
{
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        n += line.find("/coders/") != std::string::npos;
    return n;
}

// Files no trusted loader takes - a PSD (the whole-file decoder's), a TIFF
// cut off before its directory, text - go on or fail without a blocked
// loader seeing them: libvips' own search would have ImageMagick load its
// coders to sniff each one.
TEST_F(Decode, BlockedLoadersNeverSeeTheFile)
{
    VipsImage* img = MakeImage(3, false);
    ASSERT_EQ(0, vips_image_write_to_file(img, Path("whole.tif").c_str(), nullptr));
    g_object_unref(img);
    Cut("whole.tif", "cut.tif", 0.5);
    std::ofstream(Path("text.png")) << "not an image\n";
    const int before = ImageMagickCoders(); // 0 unless a test before this one let them in
    struct Case {
        std::string file;
        LoadError error;
    } cases[] = {
        {(fs::path(QUORL_VIEW_TEST_DATA) / "fixture.psd").string(), LoadError::None},
        {Path("cut.tif"), LoadError::Corrupt},
        {Path("text.png"), LoadError::Corrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<BandSource> src;
        std::string notice;
        EXPECT_EQ(int(qview::OpenImageSource(c.file, &src, &notice).error), int(c.error));
    }
    EXPECT_EQ(ImageMagickCoders(), before);
}

// A source whose rows break at a chosen row, as a file damaged half-way.
class BreaksAt : public BandSource {
  public:
    BreaksAt(unsigned int w, unsigned int h, unsigned int row) : w_(w), h_(h), row_(row) {}
    unsigned int width() const override { return w_; }
    unsigned int height() const override { return h_; }
    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override
    {
        if (y + rows > row_)
            return {LoadError::Corrupt, "'broken': cut short"};
        for (unsigned int r = 0; r < rows; ++r)
            std::fill(dst + r * stride, dst + r * stride + w_ * 4, std::uint8_t(y + r));
        return {};
    }

  private:
    unsigned int w_, h_, row_;
};

TEST(Stream, AnErrorHalfWayDestroysWhatWasUploaded)
{
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(8, 8, &error)) << error;
    ASSERT_TRUE(QuorlInit());
    qview::Pyramid pyramid;
    ASSERT_TRUE(pyramid.Create(1100, 1600));
    // Two rows of blocks arrive (and a coarser level's first block row
    // with them), the third breaks.
    BreaksAt src(1100, 1600, 1200);
    const qview::StreamResult r = qview::StreamBlocks(pyramid, src, false);
    EXPECT_EQ(r.error.error, LoadError::Corrupt);
    EXPECT_FALSE(r.uploadFailed);
    EXPECT_EQ(r.stats.blocks, 6u);
    // The record stays until the handle is reused; its textures must not.
    unsigned int live = 0;
    for (GLuint name = 1; name < 256; ++name)
        live += glIsTexture(name) ? 1u : 0u;
    EXPECT_EQ(live, 0u) << "textures of the broken image are left";
    QuorlShutdown();
}

} // namespace
