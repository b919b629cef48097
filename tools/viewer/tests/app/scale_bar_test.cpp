// The scale bar: its length from the file's own measure of a pixel, drawn
// over the picture and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/interactive.h"
#include "app/offscreen.h"
#include "app/scale_bar.h"
#include "app/sources.h"
#include "sources/pattern.h"
#include "temp_folder.h"

#if defined(QUORL_VIEW_HAVE_VIPS)
#include <vips/vips.h>

#include "sources/vips_common.h"
#endif

namespace {

// What the label says, in micrometres ("200 µm", "5 mm", "2 cm").
double LabelMicrometres(const std::string& label)
{
    char* end = nullptr;
    const double v = std::strtod(label.c_str(), &end);
    const std::string unit(end);
    if (unit == " \xC2\xB5m")
        return v;
    if (unit == " mm")
        return v * 1e3;
    if (unit == " cm")
        return v * 1e4;
    return -1.0;
}

// 1, 2 or 5 times a power of ten.
bool OneTwoFive(double v)
{
    const double m = v / std::pow(10.0, std::floor(std::log10(v) + 1e-9));
    return std::fabs(m - 1) < 1e-6 || std::fabs(m - 2) < 1e-6 || std::fabs(m - 5) < 1e-6;
}

TEST(ScaleBar, ALengthOfOneTwoOrFiveOf80To200Pixels)
{
    struct Case {
        double zoom, angle;
        int orientation;
        double sx, sy;   // micrometres a stored pixel
        double perPixel; // micrometres a window pixel across, worked out by hand
    } cases[] = {
        {1.0, 0, 1, 0.25, 0.25, 0.25},      // a slide at full size
        {0.01, 0, 1, 0.25, 0.25, 25.0},     // far out: millimetres
        {1e-4, 0, 1, 500, 500, 5e6},        // a map: centimetres
        {3000, 0, 1, 0.5, 0.5, 0.5 / 3000}, // below a micrometre
        {2.0, 90, 1, 1.0, 4.0, 2.0},        // turned: across is the image's down
        {2.0, 0, 6, 1.0, 4.0, 2.0},         // a quarter turn by its orientation
        {1.0, 45, 1, 3.0, 4.0, std::hypot(3.0, 4.0) / std::sqrt(2.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("zoom " + std::to_string(c.zoom) + " turn " + std::to_string(c.angle));
        qview::View v;
        v.zoom = c.zoom;
        v.angle = c.angle;
        v.orientation = c.orientation;
        const qview::ScaleBar bar = qview::ChooseScaleBar(v, {c.sx, c.sy});
        ASSERT_TRUE(bar.valid);
        EXPECT_GE(bar.pixels, 80);
        EXPECT_LE(bar.pixels, 200);
        EXPECT_TRUE(OneTwoFive(bar.micrometres)) << bar.micrometres;
        EXPECT_NEAR(LabelMicrometres(bar.label), bar.micrometres, 1e-9 * bar.micrometres)
            << bar.label;
        EXPECT_NEAR(bar.pixels * c.perPixel, bar.micrometres, 0.01 * bar.micrometres) << bar.label;
    }
    qview::View v;
    EXPECT_FALSE(qview::ChooseScaleBar(v, {}).valid) << "the file says nothing";
    EXPECT_FALSE(qview::ChooseScaleBar(v, {0.25, 0.0}).valid);
    // What a hostile file may claim: no bar for what is no size, and for
    // sizes at the ends of a double's range either none or a sound one.
    for (double claim : {1e308, 1e-320, double(INFINITY), double(NAN), -1.0})
        for (double zoom : {1e-4, 1.0, 1e4}) {
            v.zoom = zoom;
            const qview::ScaleBar bar = qview::ChooseScaleBar(v, {claim, claim});
            if (!(claim > 0) || !std::isfinite(claim)) {
                EXPECT_FALSE(bar.valid) << claim;
            }
            if (bar.valid) {
                EXPECT_GE(bar.pixels, 80);
                EXPECT_LE(bar.pixels, 200);
                EXPECT_NEAR(LabelMicrometres(bar.label), bar.micrometres, 1e-6 * bar.micrometres);
            }
        }
}

#if defined(QUORL_VIEW_HAVE_VIPS)
constexpr int kFrameW = 900, kFrameH = 600, kWinW = 800, kWinH = 500;
constexpr int kImgW = 1200, kImgH = 900;

class ScaleBarFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kFrameW, kFrameH, &error)) << error;
        ASSERT_TRUE(qview::libvips::Start());
    }
    // The generated image, opaque RGB, as libvips holds it.
    VipsImage* Picture()
    {
        qview::Image img;
        EXPECT_TRUE(qview::MakeTestPattern(kImgW, kImgH, &img));
        rgb_.resize(std::size_t(kImgW) * kImgH * 3);
        for (int y = 0; y < kImgH; ++y)
            for (int x = 0; x < kImgW; ++x)
                for (int k = 0; k < 3; ++k)
                    rgb_[(std::size_t(y) * kImgW + x) * 3 + k] = img.at(x, y)[2 - k];
        return vips_image_new_from_memory(rgb_.data(), rgb_.size(), kImgW, kImgH, 3,
                                          VIPS_FORMAT_UCHAR);
    }
    qview::Offscreen frame_;
    qcheck::TempFolder tmp_;
    std::vector<std::uint8_t> rgb_;
};

TEST_F(ScaleBarFile, ItsLengthTimesThePixelSizeIsItsLabel)
{
    struct Case {
        const char* name;
        double micrometres; // a pixel's, as the file says; 0: it says nothing
    };
    std::vector<Case> cases;
    VipsImage* image = Picture();
    ASSERT_TRUE(image);
    // TIFF resolution tags with a unit: 4 pixels a millimetre, and 300 dpi.
    ASSERT_EQ(0,
              vips_tiffsave(image, tmp_.sub("mm.tif").c_str(), "xres", 4.0, "yres", 4.0, nullptr));
    cases.push_back({"mm.tif", 250.0});
    ASSERT_EQ(0, vips_tiffsave(image, tmp_.sub("inch.tif").c_str(), "xres", 300 / 25.4, "yres",
                               300 / 25.4, "resunit", VIPS_FOREIGN_TIFF_RESUNIT_INCH, nullptr));
    cases.push_back({"inch.tif", 25400.0 / 300});
    // A slide as a scanner writes it: OpenSlide reads its MPP.
    VipsImage* slide = nullptr;
    ASSERT_EQ(0, vips_copy(image, &slide, nullptr));
    vips_image_set_string(slide, "image-description",
                          "Aperio Image Library v10.0.50\r\n1200x900 [0,0 1200x900] (256x256) "
                          "JPEG/RGB Q=90|AppMag = 20|MPP = 0.4990");
    ASSERT_EQ(0, vips_tiffsave(slide, tmp_.sub("slide.svs").c_str(), "tile", TRUE, "tile_width",
                               256, "tile_height", 256, "compression",
                               VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", 90, nullptr));
    g_object_unref(slide);
    cases.push_back({"slide.svs", 0.499});
    // Neither: nothing shown.
    ASSERT_EQ(0, vips_pngsave(image, tmp_.sub("plain.png").c_str(), nullptr));
    cases.push_back({"plain.png", 0.0});
    g_object_unref(image);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qview::OpenedImage opened;
        const qview::LoadResult r = qview::OpenImage(tmp_.sub(c.name), &opened);
        ASSERT_EQ(r.error, qview::LoadError::None) << r.message;
        qview::Interactive app(std::move(opened), c.name, true);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        EXPECT_NEAR(app.pixelSize().x, c.micrometres, 1e-6 * c.micrometres);
        app.Wheel(1.7, 300, 200);
        app.Press(qview::Key::Navigator); // the picture and the bar alone
        for (int i = 0; i < 200; ++i) {   // a slide's tiles in
            app.Draw();
            if (!app.wantsFrame())
                break;
        }
        const std::vector<std::uint8_t> with = frame_.Read();
        const qview::ScaleBar bar = app.scaleBar();
        if (c.micrometres == 0.0) {
            EXPECT_FALSE(bar.valid);
            app.Stop();
            continue;
        }
        ASSERT_TRUE(bar.valid);
        // The bar as drawn: the white run along its middle row.
        const qview::ScaleBarLayout l = qview::PlaceScaleBar(bar, kWinW, kWinH);
        const int row = kWinH - 1 - (l.barY + 1);
        int run = 0;
        for (int x = l.barX; x < kWinW; ++x, ++run) {
            const std::uint8_t* p = &with[(std::size_t(row) * kFrameW + x) * 4];
            if (p[0] != 255 || p[1] != 255 || p[2] != 255)
                break;
        }
        EXPECT_EQ(run, bar.pixels);
        const double perPixel = c.micrometres / app.view().zoom;
        EXPECT_NEAR(run * perPixel, LabelMicrometres(bar.label), 0.01 * run * perPixel)
            << bar.label;
        // S hides it, and it covered nothing outside its panel.
        app.Press(qview::Key::ScaleBar);
        EXPECT_FALSE(app.scaleBar().valid);
        app.Draw();
        const std::vector<std::uint8_t> without = frame_.Read();
        int outside = 0, inside = 0;
        for (int y = 0; y < kWinH; ++y)
            for (int x = 0; x < kWinW; ++x) {
                const std::size_t i = (std::size_t(y) * kFrameW + x) * 4;
                const int wy = kWinH - 1 - y;
                const bool same = std::equal(&with[i], &with[i] + 3, &without[i]);
                if (x >= l.x && x < l.x + l.w && wy >= l.y && wy < l.y + l.h)
                    inside += same ? 0 : 1;
                else
                    outside += same ? 0 : 1;
            }
        EXPECT_EQ(outside, 0);
        EXPECT_GT(inside, bar.pixels * 3);
        app.Stop();
    }
}
#endif

} // namespace
