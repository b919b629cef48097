// How faithful a zoomed-out frame is: the frame and libvips' Lanczos-3
// resize of the same image to the same size, both blurred with a Gaussian of
// sigma 2 px (so the sub-pixel sampling any nearest-neighbour view differs in
// does not count, while false patterns and lost structure do), compared as
// PSNR. On a zone plate (which aliases into false rings) and on a
// natural-like texture with text (which punishes blur).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <quorl/quorl.h>
#include <vips/vips.h>

#include "app/offscreen.h"
#include "drawing/pyramid.h"
#include "drawing/scene.h"
#include "drawing/view.h"
#include "sources/tiles.h"
#include "system_gl.h"
#include "temp_folder.h"
#include "tiles/tile_scene.h"

namespace {

constexpr int kSide = 3000;
constexpr int kMaxFrame = 1500;

// sRGB uchar, 3 bands.
VipsImage* ZonePlate()
{
    VipsImage *z = nullptr, *u = nullptr, *rgb = nullptr;
    EXPECT_EQ(0, vips_zone(&z, kSide, kSide, nullptr));
    EXPECT_EQ(0, vips_linear1(z, &u, 127.5, 127.5, "uchar", TRUE, nullptr));
    VipsImage* parts[3] = {u, u, u};
    EXPECT_EQ(0, vips_bandjoin(parts, &rgb, 3, nullptr));
    g_object_unref(z);
    g_object_unref(u);
    return rgb;
}

// Smooth value noise over several octaves (a fixed hash, so the same image
// every run), in three channels, with lines of dark text at three sizes.
VipsImage* TextureWithText()
{
    auto hash = [](int x, int y, int c) {
        std::uint32_t h = std::uint32_t(x) * 374761393u + std::uint32_t(y) * 668265263u +
                          std::uint32_t(c) * 2246822519u;
        h = (h ^ (h >> 13)) * 1274126177u;
        return double((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
    };
    auto noise = [&](double x, double y, int c) {
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
        const double a = hash(x0, y0, c) + (hash(x0 + 1, y0, c) - hash(x0, y0, c)) * sx;
        const double b = hash(x0, y0 + 1, c) + (hash(x0 + 1, y0 + 1, c) - hash(x0, y0 + 1, c)) * sx;
        return a + (b - a) * sy;
    };
    std::vector<std::uint8_t> px(std::size_t(kSide) * kSide * 3);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c) {
                // Amplitudes falling slowly with frequency, down to 2-pixel
                // detail: much of it is lost or aliased at a tenth of the size.
                double v = 0.0, amp = 0.32, f = 1.0 / 128.0;
                for (int o = 0; o < 7; ++o, amp *= 0.8, f *= 2.0)
                    v += amp * (noise(x * f, y * f, c * 7 + o) - 0.5);
                v += 0.5;
                px[(std::size_t(y) * kSide + x) * 3 + std::size_t(c)] =
                    std::uint8_t(std::clamp(v * 255.0, 0.0, 255.0));
            }
    VipsImage* base =
        vips_image_new_from_memory_copy(px.data(), px.size(), kSide, kSide, 3, VIPS_FORMAT_UCHAR);
    VipsImage* canvas = base;
    const char* line = "The quick brown fox jumps over the lazy dog 0123456789 QUORL";
    int y = 40;
    for (int dpi : {300, 150, 72, 300, 150, 72, 200, 100, 50}) {
        VipsImage *t = nullptr, *ink = nullptr, *next = nullptr;
        EXPECT_EQ(0, vips_text(&t, line, "dpi", dpi, "width", kSide - 80, nullptr));
        // Dark text: 255 in the mask takes the pixel to black.
        EXPECT_EQ(0, vips_linear1(t, &ink, -1.0, 255.0, "uchar", TRUE, nullptr));
        VipsImage *area = nullptr, *dark = nullptr;
        const int th = vips_image_get_height(ink), tw = vips_image_get_width(ink);
        EXPECT_EQ(0, vips_extract_area(canvas, &area, 40, y, tw, th, nullptr));
        VipsImage* k = nullptr;
        EXPECT_EQ(0, vips_linear1(ink, &k, 1.0 / 255.0, 0.0, nullptr));
        EXPECT_EQ(0, vips_multiply(area, k, &dark, nullptr));
        VipsImage* darkU = nullptr;
        EXPECT_EQ(0, vips_cast(dark, &darkU, VIPS_FORMAT_UCHAR, nullptr));
        EXPECT_EQ(0, vips_insert(canvas, darkU, &next, 40, y, nullptr));
        for (VipsImage* i : {t, ink, area, dark, k, darkU})
            g_object_unref(i);
        g_object_unref(canvas);
        canvas = next;
        y += th + 260;
    }
    VipsImage* out = nullptr;
    EXPECT_EQ(0, vips_copy(canvas, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
    g_object_unref(canvas);
    // Materialise once: the test reads it many times.
    VipsImage* mem = vips_image_copy_memory(out);
    g_object_unref(out);
    return mem;
}

// The frame (bottom-up RGBA) and the reference region (top-down RGB),
// both blurred, compared away from the edges the blur smears.
double Psnr(const std::vector<std::uint8_t>& frame, int fw, int fh, VipsImage* ref)
{
    std::vector<std::uint8_t> top(std::size_t(fw) * fh * 3);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            for (int c = 0; c < 3; ++c)
                top[(std::size_t(y) * fw + x) * 3 + std::size_t(c)] =
                    frame[(std::size_t(fh - 1 - y) * fw + x) * 4 + std::size_t(c)];
    VipsImage* shot =
        vips_image_new_from_memory_copy(top.data(), top.size(), fw, fh, 3, VIPS_FORMAT_UCHAR);
    VipsImage *a = nullptr, *b = nullptr;
    EXPECT_EQ(0, vips_gaussblur(shot, &a, 2.0, "precision", VIPS_PRECISION_FLOAT, nullptr));
    EXPECT_EQ(0, vips_gaussblur(ref, &b, 2.0, "precision", VIPS_PRECISION_FLOAT, nullptr));
    std::size_t na = 0, nb = 0;
    float* pa = static_cast<float*>(vips_image_write_to_memory(a, &na));
    float* pb = static_cast<float*>(vips_image_write_to_memory(b, &nb));
    const int m = 8;
    double se = 0.0;
    std::size_t n = 0;
    for (int y = m; y < fh - m; ++y)
        for (int x = m; x < fw - m; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (std::size_t(y) * fw + x) * 3 + std::size_t(c);
                const double d = double(pa[i]) - double(pb[i]);
                se += d * d;
                ++n;
            }
    g_free(pa);
    g_free(pb);
    for (VipsImage* i : {shot, a, b})
        g_object_unref(i);
    const double mse = std::max(se / double(n), 1e-10);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Each test image drawn both ways the viewer draws: from the resident
// pyramid it builds itself (levels rounding up), and tiled from the file's
// own pyramid (libvips' 2 x 2 box averages, levels rounding down) as a
// TileScene settled until every tile is in.
class Quality : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(0, VIPS_INIT("quorl-view-check")); }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kMaxFrame, kMaxFrame, &error)) << error;
        ASSERT_TRUE(QuorlInit());
    }
    void TearDown() override
    {
        scene_.reset();
        pyramid_.Destroy();
        QuorlShutdown();
    }

    void Load(VipsImage* img)
    {
        ASSERT_TRUE(pyramid_.Create(kSide, kSide));
        std::size_t size = 0;
        auto* rgb = static_cast<std::uint8_t*>(vips_image_write_to_memory(img, &size));
        std::vector<std::uint8_t> band(std::size_t(kSide) * 4 * qview::kBlock);
        for (unsigned int y = 0; y < unsigned(kSide); y += qview::kBlock) {
            const unsigned int h = std::min(qview::kBlock, unsigned(kSide) - y);
            for (unsigned int r = 0; r < h; ++r)
                for (int x = 0; x < kSide; ++x) {
                    const std::uint8_t* s = rgb + ((std::size_t(y) + r) * kSide + x) * 3;
                    std::uint8_t* d = band.data() + (std::size_t(r) * kSide + x) * 4;
                    d[0] = s[2];
                    d[1] = s[1];
                    d[2] = s[0];
                    d[3] = 255;
                }
            ASSERT_TRUE(pyramid_.AddBand(band.data(), std::size_t(kSide) * 4, y, h));
        }
        g_free(rgb);
    }
    // Deflate: lossless, so that the file's levels differ from the resident
    // ones by their reduction and rounding alone (JPEG would cost PSNR the
    // drawing is not to blame for). 256-pixel tiles are common in such files
    // and take the pyramid down to 187 x 187: a size that rounded down, and
    // a level below the resident pyramid's coarsest (375 x 375, one block).
    void LoadTiled(VipsImage* img)
    {
        tiff_ = temp_.sub("pyramid.tif");
        ASSERT_EQ(0, vips_tiffsave(img, tiff_.c_str(), "tile", TRUE, "tile_width", 256,
                                   "tile_height", 256, "pyramid", TRUE, "compression",
                                   VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr))
            << vips_error_buffer();
        std::unique_ptr<qview::TileSource> source;
        const qview::LoadResult r = qview::OpenTiledSource(tiff_, &source);
        ASSERT_EQ(r.error, qview::LoadError::None) << r.message;
        ASSERT_TRUE(source);
        ASSERT_GE(source->levels(), 5u);
        ASSERT_EQ(source->level(4).width, 187u);
        qview::TileSceneSettings settings;
        // Everything that has arrived goes up in the frame: fewer frames to
        // settle, and the picture is the same.
        settings.uploadSeconds = 1.0;
        scene_ = std::make_unique<qview::TileScene>(std::move(source), settings);
    }

    static std::vector<std::uint8_t> ReadBack(int fw, int fh)
    {
        std::vector<std::uint8_t> px(std::size_t(fw) * fh * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        return px;
    }
    std::vector<std::uint8_t> ResidentFrame(const qview::View& v, int fw, int fh, int pinned)
    {
        qview::DrawFrame(fw, fh, qview::kBackground, qview::PyramidLayers(pyramid_, v, pinned));
        return ReadBack(fw, fh);
    }
    std::vector<std::uint8_t> TiledFrame(const qview::View& v, int fw, int fh, int pinned)
    {
        qview::TileFrameInfo info;
        for (int i = 0; i < 2000; ++i) {
            info = scene_->Draw({v}, fw, fh, qview::kBackground, pinned);
            if (info.complete())
                break;
            scene_->WaitForTiles(0.01);
        }
        EXPECT_TRUE(info.complete()) << "zoom " << v.zoom << ": " << info.missing << " missing";
        return ReadBack(fw, fh);
    }
    std::vector<std::uint8_t> Frame(bool tiled, const qview::View& v, int fw, int fh,
                                    int pinned = -1)
    {
        return tiled ? TiledFrame(v, fw, fh, pinned) : ResidentFrame(v, fw, fh, pinned);
    }

    // The fitted image in square windows of `sides`, and a 512 x 512 window
    // on the image's centre at each zoom: the worst PSNR of each, for the
    // resident [0] and the tiled [1] drawing of the same views, scored
    // against the same references.
    struct Worst {
        double fit = 1e9, zoom = 1e9, fitFullSizeOnly = 1e9;
    };
    static constexpr const char* kPaths[2] = {"resident", "tiled"};
    std::array<Worst, 2> Measure(VipsImage* img, const char* name)
    {
        std::array<Worst, 2> w;
        Load(img);
        if (!::testing::Test::HasFatalFailure())
            LoadTiled(img);
        if (::testing::Test::HasFatalFailure())
            return w;
        auto score = [&](const qview::View& v, bool fit, int fw, int fh, VipsImage* ref,
                         const char* what) {
            for (std::size_t t = 0; t < w.size(); ++t) {
                const double db = Psnr(Frame(t == 1, v, fw, fh), fw, fh, ref);
                const double db0 = Psnr(Frame(t == 1, v, fw, fh, 0), fw, fh, ref);
                std::printf("%s %-8s %s: %.1f dB (full size only: %.1f dB)\n", name, kPaths[t],
                            what, db, db0);
                Worst& p = w[t];
                if (fit) {
                    p.fit = std::min(p.fit, db);
                    p.fitFullSizeOnly = std::min(p.fitFullSizeOnly, db0);
                } else {
                    p.zoom = std::min(p.zoom, db);
                }
            }
        };
        for (int side : {300, 437, 640, 999, 1500}) {
            const double z = double(side) / kSide;
            qview::View v = qview::FitView(kSide, kSide, side, side);
            VipsImage* ref = nullptr;
            EXPECT_EQ(0, vips_resize(img, &ref, z, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
            if (!ref || vips_image_get_width(ref) != side) {
                ADD_FAILURE() << "reference of " << side;
                return w;
            }
            char what[64];
            std::snprintf(what, sizeof what, "fit %4d x %-4d zoom %.3f", side, side, z);
            score(v, true, side, side, ref, what);
            g_object_unref(ref);
        }
        constexpr int kWin = 512;
        for (int percent = 20; percent <= 100; percent += 5) {
            const double z = percent / 100.0;
            qview::View v = qview::ResetView(kWin, kWin);
            v.zoom = z;
            VipsImage *whole = nullptr, *ref = nullptr;
            if (vips_resize(img, &whole, z, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
                ADD_FAILURE() << "reference at zoom " << z;
                return w;
            }
            const int at = vips_image_get_width(whole) / 2 - kWin / 2;
            EXPECT_EQ(0, vips_extract_area(whole, &ref, at, at, kWin, kWin, nullptr));
            char what[32];
            std::snprintf(what, sizeof what, "zoom %.2f", z);
            score(v, false, kWin, kWin, ref, what);
            g_object_unref(ref);
            g_object_unref(whole);
        }
        return w;
    }

    qview::Offscreen frame_;
    qview::Pyramid pyramid_;
    qcheck::TempFolder temp_;
    std::string tiff_;
    std::unique_ptr<qview::TileScene> scene_;
};

// The floors are the goals, for both drawings (docs/viewer.md has the
// figures; the zone plate's worst zoom is 3.6 dB above its floor): fitted
// views of the zone plate at 35 dB and more, every zoom between fit and 1:1
// at 32 dB and more. Just below a level's scale (zoom 0.95) no weighting of
// the two levels gets there, the full-size level alone giving 31.7 dB: the
// finer level's two shifted draws, each frame pixel the mean of two
// samples, do. A texture gains less, since the blur already hides most of
// its aliasing.
TEST_F(Quality, ZonePlate)
{
    VipsImage* img = ZonePlate();
    const std::array<Worst, 2> w = Measure(img, "zone plate");
    g_object_unref(img);
    for (std::size_t t = 0; t < w.size(); ++t) {
        SCOPED_TRACE(kPaths[t]);
        EXPECT_GE(w[t].fit, 35.0);
        EXPECT_GE(w[t].zoom, 32.0);
        // Drawn from full size alone, the false rings cost 10 dB and more.
        EXPECT_GE(w[t].fit - w[t].fitFullSizeOnly, 10.0);
    }
}

TEST_F(Quality, TextureWithText)
{
    VipsImage* img = TextureWithText();
    const std::array<Worst, 2> w = Measure(img, "texture+text");
    g_object_unref(img);
    for (std::size_t t = 0; t < w.size(); ++t) {
        SCOPED_TRACE(kPaths[t]);
        EXPECT_GE(w[t].fit, 39.0);
        EXPECT_GE(w[t].zoom, 36.0);
    }
}

} // namespace
