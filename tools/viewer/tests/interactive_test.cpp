// The window's behaviour through the shell-independent code the shells
// call: keys, wheel, fit, the title.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <quorl/quorl.h>

#include "decoder.h"
#include "interactive.h"
#include "offscreen.h"
#include "pattern.h"
#include "system_gl.h"
#include "view.h"

namespace {

class Window : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(1600, 1000, &error)) << error;
    }
    // A small generated image in a large window.
    std::unique_ptr<qview::Interactive> Open(unsigned int w, unsigned int h, int winW, int winH)
    {
        qview::Image img;
        EXPECT_TRUE(qview::MakeTestPattern(w, h, &img));
        auto app = std::make_unique<qview::Interactive>(qview::HeldSource(std::move(img)),
                                                        "photo.jpg", true);
        EXPECT_EQ(app->Start(winW, winH), 0);
        return app;
    }
    qview::Offscreen frame_;
};

TEST_F(Window, KeysWheelAndTitle)
{
    auto app = Open(300, 200, 1600, 1000);
    // Fitted and centred, however much larger the window is.
    EXPECT_DOUBLE_EQ(app->view().cx, 800.0);
    EXPECT_DOUBLE_EQ(app->view().cy, 500.0);
    EXPECT_DOUBLE_EQ(app->view().zoom, 5.0);

    app->Press(qview::Key::Rotate);
    app->Press(qview::Key::AlphaDown);
    app->Press(qview::Key::OneToOne);
    EXPECT_DOUBLE_EQ(app->view().zoom, 1.0);
    EXPECT_DOUBLE_EQ(app->view().angle, 15.0) << "1:1 keeps the turn";
    EXPECT_EQ(app->view().alpha, 255 - 16) << "1:1 keeps the opacity";
    app->Press(qview::Key::Reset);
    EXPECT_DOUBLE_EQ(app->view().angle, 0.0);
    EXPECT_EQ(app->view().alpha, 255);

    const double x = app->view().cx, y = app->view().cy;
    app->Press(qview::Key::PanLeft);
    EXPECT_GT(app->view().cx, x) << "left shows what is left: the image moves right";
    app->Press(qview::Key::PanUp);
    EXPECT_LT(app->view().cy, y);
    app->Press(qview::Key::Fit);
    EXPECT_DOUBLE_EQ(app->view().cx, 800.0);

    // Wheel values from a broken device: bounded, finished, never NaN.
    for (double notches : {1e300, -1e300, double(NAN), double(INFINITY), 1e9}) {
        app->Wheel(notches, 10.0, 10.0);
        EXPECT_TRUE(std::isfinite(app->view().zoom));
        EXPECT_TRUE(std::isfinite(app->view().cx));
        EXPECT_GT(app->view().zoom, 0.0);
        EXPECT_LE(app->view().zoom, 1e4);
    }

    const std::string t = app->Title(0.0);
    EXPECT_NE(t.find("photo.jpg"), std::string::npos) << t;
    EXPECT_NE(t.find("300 x 200"), std::string::npos) << t;
    EXPECT_NE(t.find("zoom"), std::string::npos) << t;
    EXPECT_NE(t.find("level"), std::string::npos) << t;
    EXPECT_EQ(t.find("fps"), std::string::npos) << "no rate while still: " << t;
    EXPECT_EQ(t.find("RGBA"), std::string::npos) << "no readout without a cursor: " << t;
    EXPECT_NE(app->Title(60.0).find("60 fps"), std::string::npos);
    app->Stop();
}

TEST_F(Window, ReadoutNamesTheImagePixelUnderTheCursor)
{
    qview::Image img;
    ASSERT_TRUE(qview::MakeTestPattern(300, 200, &img));
    const std::uint8_t* want = img.at(37, 151); // BGRA; opaque there
    char expect[64];
    std::snprintf(expect, sizeof expect, "x 37, y 151: RGBA %u %u %u 255", want[2], want[1],
                  want[0]);
    qview::Interactive app(qview::HeldSource(std::move(img)), "", true);
    ASSERT_EQ(app.Start(1600, 1000), 0);
    app.Press(qview::Key::OneToOne); // 1:1 about the centre: image (150, 100) at (800, 500)
    app.Hover(800 - 150 + 37 + 0.5, 500 - 100 + 151 + 0.5);
    app.Draw();
    EXPECT_NE(app.Title(0.0).find(expect), std::string::npos) << app.Title(0.0) << "\n" << expect;
    app.Hover(5.0, 5.0); // outside the image
    app.Draw();
    EXPECT_EQ(app.Title(0.0).find("RGBA"), std::string::npos) << app.Title(0.0);
    app.Stop();
}

// A source whose rows break half-way, as a damaged file dropped on the window.
class Broken : public qview::BandSource {
  public:
    unsigned int width() const override { return 700; }
    unsigned int height() const override { return 1300; }
    qview::LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                               std::size_t stride) override
    {
        if (y + rows > 600)
            return {qview::LoadError::Corrupt, "'dropped.png': cut short"};
        for (unsigned int r = 0; r < rows; ++r)
            std::memset(dst + r * stride, 0x80, 700 * 4);
        return {};
    }
};

TEST_F(Window, ADroppedFileReplacesTheImage)
{
    auto app = Open(300, 200, 1600, 1000);
    qview::Image next;
    ASSERT_TRUE(qview::MakeTestPattern(640, 480, &next));
    ASSERT_EQ(app->Open(qview::HeldSource(std::move(next)), "second.png"), 0);
    EXPECT_NE(app->Title(0.0).find("second.png - 640 x 480"), std::string::npos) << app->Title(0.0);
    EXPECT_DOUBLE_EQ(app->view().zoom, 1000.0 / 480.0) << "fitted anew";
    // A drop that breaks half-way says so and leaves nothing behind.
    EXPECT_EQ(app->Open(std::make_unique<Broken>(), "dropped.png"), 5);
    unsigned int live = 0;
    for (GLuint name = 1; name < 512; ++name)
        live += glIsTexture(name) ? 1u : 0u;
    EXPECT_EQ(live, 0u);
    app->Draw(); // an empty window, not a crash
    app->Stop();
}

TEST(ImagePoint, UndoesLookAtAtAnyTurnAndZoom)
{
    for (double angle : {0.0, 30.0, 90.0, -135.0})
        for (double zoom : {0.1, 1.0, 7.5}) {
            qview::View v;
            v.zoom = zoom;
            v.angle = angle;
            qview::LookAt(&v, 3000, 2000, 1234.5, 321.25, 640, 480);
            double x = 0, y = 0;
            EXPECT_TRUE(qview::ImagePoint(v, 3000, 2000, 320, 240, &x, &y));
            EXPECT_NEAR(x, 1234.5, 1e-6) << angle << " " << zoom;
            EXPECT_NEAR(y, 321.25, 1e-6) << angle << " " << zoom;
        }
}

TEST_F(Window, TitleNamesTheLevelsAZoomDraws)
{
    auto app = Open(2400, 1800, 300, 300); // levels 2400, 1200, 600, 300 wide
    app->Press(qview::Key::OneToOne);
    EXPECT_NE(app->Title(0.0).find("level 0"), std::string::npos) << app->Title(0.0);
    app->Press(qview::Key::Fit); // zoom 1/8: level 3, the coarsest
    EXPECT_NE(app->Title(0.0).find("level 3"), std::string::npos) << app->Title(0.0);
    app->Stop();
}

} // namespace
