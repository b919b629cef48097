// The window's behaviour through the shell-independent code the shells
// call: keys, wheel, fit, the title.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <quorl/quorl.h>

#include "decoder.h"
#include "interactive.h"
#include "offscreen.h"
#include "pattern.h"

namespace {

class Window : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(16, 16, &error)) << error;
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
    EXPECT_NE(app->Title(60.0).find("60 fps"), std::string::npos);
    app->Stop();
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
