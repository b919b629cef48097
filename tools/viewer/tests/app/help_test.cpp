// The help over the picture: shown by its keys, hidden by any key, drawn
// within its panel only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/help.h"
#include "app/interactive.h"
#include "app/offscreen.h"
#include "sources/pattern.h"

namespace {

// Draws a generated picture in three window sizes and compares the frames without and with the
// help, pixel by pixel. The fixture's offscreen buffer outlives each Interactive and is as large
// as the largest window, so a smaller one fills only part of it. Outside the panel the frames must
// match, inside there must be enough pure white, and once the help is dismissed the frame must
// equal the first one again.
constexpr int kFrameW = 1100, kFrameH = 800;

class Help : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kFrameW, kFrameH, &error)) << error;
    }
    qview::Offscreen frame_;
};

TEST_F(Help, ShowsOverThePictureInItsPanelOnly)
{
    struct Case {
        int winW, winH, scale;
    } cases[] = {{1100, 800, 2}, {640, 400, 1}, {300, 200, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.winW) + "x" + std::to_string(c.winH));
        qview::Image img;
        ASSERT_TRUE(qview::MakeTestPattern(900, 600, &img));
        qview::Interactive app(qview::HeldSource(std::move(img)), "", true);
        ASSERT_EQ(app.Start(c.winW, c.winH), 0);
        app.Draw();
        const std::vector<std::uint8_t> before = frame_.Read();
        app.Press(qview::Key::Help);
        ASSERT_TRUE(app.helpShown());
        app.Draw();
        const std::vector<std::uint8_t> shown = frame_.Read();
        const qview::HelpLayout l = qview::PlaceHelp(c.winW, c.winH);
        EXPECT_EQ(l.scale, c.scale);
        // Doubling the scale makes a stroke cover four times the pixels, so the text must exceed
        // 1000 white pixels at scale 1 and 4000 at scale 2.
        int outside = 0, text = 0;
        for (int y = 0; y < c.winH; ++y)
            for (int x = 0; x < c.winW; ++x) {
                // The row stride is the buffer's 1100 pixels, not the window's width: pixel (2, 1)
                // starts at byte (1100 + 2) * 4 = 4408.
                const std::size_t i = (std::size_t(y) * kFrameW + x) * 4;
                const int wy = c.winH - 1 - y; // window rows count down
                const bool in = x >= l.x && x < l.x + l.w && wy >= l.y && wy < l.y + l.h;
                if (!in)
                    outside += std::equal(&shown[i], &shown[i] + 3, &before[i]) ? 0 : 1;
                else
                    text += shown[i] == 255 && shown[i + 1] == 255 && shown[i + 2] == 255;
            }
        EXPECT_EQ(outside, 0);
        // A few hundred strokes of white text (the picture under the panel
        // is darkened, never white).
        EXPECT_GT(text, 1000 * c.scale * c.scale);
        // Any key hides it and does nothing else, Esc too.
        const double zoom = app.view().zoom;
        EXPECT_TRUE(app.Press(qview::Key::Quit));
        EXPECT_FALSE(app.helpShown());
        app.Press(qview::Key::Help);
        app.Press(qview::Key::ZoomIn);
        EXPECT_FALSE(app.helpShown());
        EXPECT_DOUBLE_EQ(app.view().zoom, zoom);
        app.Press(qview::Key::Help);
        // OtherKey tells whether it had a help to hide: true at first, false once nothing is
        // shown.
        EXPECT_TRUE(app.OtherKey());
        EXPECT_FALSE(app.OtherKey());
        app.Draw();
        EXPECT_EQ(frame_.Read(), before) << "gone without a trace";
        app.Stop();
    }
}

} // namespace
