// The window's behaviour through the shell-independent code the shells
// call: keys, wheel, fit, the title.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <quorl/quorl.h>

#include "app/interactive.h"
#include "app/offscreen.h"
#include "drawing/view.h"
#include "sources/decoder.h"
#include "sources/pattern.h"
#include "system_gl.h"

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

// Each zoom by the mouse keeps the image point under the cursor where it is.
TEST_F(Window, DoubleClicksAndTouchpadStepsZoomAboutThePoint)
{
    auto app = Open(3000, 2000, 640, 400);
    struct Case {
        const char* what;
        void (*act)(qview::Interactive&, double, double);
        double factor;
    } cases[] = {
        {"double click",
         [](qview::Interactive& a, double x, double y) { a.DoubleClick(x, y, false); }, 2.0},
        {"Shift+double click",
         [](qview::Interactive& a, double x, double y) { a.DoubleClick(x, y, true); }, 0.5},
        // A touchpad's scroll in small fractions comes to what a notch does.
        {"ten tenths of a notch",
         [](qview::Interactive& a, double x, double y) {
             for (int i = 0; i < 10; ++i)
                 a.Wheel(0.1, x, y);
         },
         1.25},
        {"a third of a notch back",
         [](qview::Interactive& a, double x, double y) { a.Wheel(-1.0 / 3.0, x, y); },
         std::pow(1.25, -1.0 / 3.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double x = 97.0, y = 311.0; // window pixels, y down
        double ix0, iy0, ix1, iy1;
        ASSERT_TRUE(qview::ImagePoint(app->view(), 3000, 2000, x, 400 - y, &ix0, &iy0));
        const double zoom = app->view().zoom;
        c.act(*app, x, y);
        EXPECT_NEAR(app->view().zoom, zoom * c.factor, 1e-12 * zoom);
        qview::ImagePoint(app->view(), 3000, 2000, x, 400 - y, &ix1, &iy1);
        EXPECT_NEAR(ix1, ix0, 1e-9);
        EXPECT_NEAR(iy1, iy0, 1e-9);
    }
    app->Stop();
}

// Full screen and back: the window's size changes under the view, whose
// centre and zoom stay, fitted or not.
TEST_F(Window, FullScreenKeepsTheCentreAndTheZoom)
{
    for (bool fitted : {true, false}) {
        SCOPED_TRACE(fitted ? "fitted" : "zoomed in");
        auto app = Open(3000, 2000, 640, 400);
        if (!fitted)
            app->Wheel(3.5, 100.0, 50.0);
        double x0, y0, x1, y1;
        qview::ImagePoint(app->view(), 3000, 2000, 320, 200, &x0, &y0);
        const double zoom = app->view().zoom;
        EXPECT_FALSE(app->TakeFullScreenRequest());
        app->Press(qview::Key::FullScreen);
        EXPECT_TRUE(app->TakeFullScreenRequest());
        EXPECT_FALSE(app->TakeFullScreenRequest()) << "once per press";
        app->Resize(1600, 1000);
        EXPECT_DOUBLE_EQ(app->view().zoom, zoom);
        qview::ImagePoint(app->view(), 3000, 2000, 800, 500, &x1, &y1);
        EXPECT_NEAR(x1, x0, 1e-9);
        EXPECT_NEAR(y1, y0, 1e-9);
        app->Press(qview::Key::FullScreen);
        app->Resize(640, 400);
        qview::ImagePoint(app->view(), 3000, 2000, 320, 200, &x1, &y1);
        EXPECT_DOUBLE_EQ(app->view().zoom, zoom);
        EXPECT_NEAR(x1, x0, 1e-9);
        EXPECT_NEAR(y1, y0, 1e-9);
        app->Stop();
    }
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

namespace {

// Colour tells where a pixel was stored: red the row, green the column, blue
// a constant that neither the background nor a block without its texture
// (drawn white) has.
class Gradient : public qview::BandSource {
  public:
    Gradient(unsigned int w, unsigned int h, int orientation)
        : w_(w), h_(h), orientation_(orientation)
    {
    }
    unsigned int width() const override { return w_; }
    unsigned int height() const override { return h_; }
    int orientation() const override { return orientation_; }
    qview::LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                               std::size_t stride) override
    {
        for (unsigned int r = 0; r < rows; ++r)
            for (unsigned int x = 0; x < w_; ++x) {
                std::uint8_t* p = dst + r * stride + std::size_t(x) * 4;
                p[0] = kBlue;
                p[1] = std::uint8_t(x * 200 / w_);
                p[2] = std::uint8_t((y + r) * 200 / h_);
                p[3] = 255;
            }
        return {};
    }
    static constexpr std::uint8_t kBlue = 90;

  private:
    unsigned int w_, h_;
    int orientation_;
};

// Frame point -> stored image point: FramePoint is affine, so three points
// invert it.
struct Inverse {
    Inverse(const qview::View& v, unsigned int w, unsigned int h)
    {
        qview::FramePoint(v, w, h, 0, 0, &ox, &oy);
        double ax, ay, bx, by;
        qview::FramePoint(v, w, h, 1, 0, &ax, &ay);
        qview::FramePoint(v, w, h, 0, 1, &bx, &by);
        const double a = ax - ox, b = bx - ox, c = ay - oy, d = by - oy, det = a * d - b * c;
        ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    }
    void operator()(double fx, double fy, double* x, double* y) const
    {
        *x = ia * (fx - ox) + ib * (fy - oy);
        *y = ic * (fx - ox) + id * (fy - oy);
    }
    double ox, oy, ia, ib, ic, id;
};

} // namespace

// While the bands stream in, every frame shows the rows uploaded so far,
// from every level it draws, and nothing below them: no block without its
// texture, whatever the orientation and turn.
TEST_F(Window, FramesShowTheImageArrivingRowByRow)
{
    constexpr unsigned int kW = 2000, kH = 2600; // levels 0 to 3
    constexpr int kWinW = 400, kWinH = 300;
    struct Case {
        int orientation;
        bool turn; // R pressed at the first frame
    } cases[] = {{1, false}, {6, false}, {3, true}, {7, false}, {8, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (c.turn ? " turned" : ""));
        qview::Interactive app(std::make_unique<Gradient>(kW, kH, c.orientation), "big.png", true);
        int frames = 0, firstShown = -1;
        unsigned int firstRows = 0;
        std::string title;
        app.SetPresenter(
            [&] {
                ++frames;
                EXPECT_TRUE(app.loading());
                const unsigned int rows = app.rowsLoaded();
                title = app.Title(0.0);
                const std::vector<std::uint8_t> px = frame_.Read();
                const Inverse inv(app.view(), kW, kH);
                int shown = 0, wrong = 0;
                std::string first;
                for (int fy = 0; fy < kWinH; ++fy)
                    for (int fx = 0; fx < kWinW; ++fx) {
                        const std::uint8_t* p = px.data() + (std::size_t(fy) * 1600 + fx) * 4;
                        const bool bg = p[0] == qview::kBackground[0] &&
                                        p[1] == qview::kBackground[1] &&
                                        p[2] == qview::kBackground[2];
                        double x, y;
                        inv(fx + 0.5, fy + 0.5, &x, &y);
                        // Within a frame pixel or so of the outline (and of
                        // the edge of what has loaded) the image blends with
                        // the background: its finer level is drawn twice, a
                        // quarter pixel apart.
                        const bool inside = x > 12 && x < kW - 12 && y > 12;
                        const bool blend =
                            p[2] >= std::min(qview::kBackground[2], Gradient::kBlue) &&
                            p[2] <= std::max(qview::kBackground[2], Gradient::kBlue);
                        // Level 3 texels span 8 rows; one red step is 13.
                        bool ok;
                        if (bg)
                            ok = !inside || y > rows - 40.0;
                        else if (!inside || y > rows - 40.0) // and at the loading edge
                            ok = blend && y < rows + 1.0;
                        else
                            ok = p[2] == Gradient::kBlue && y < rows + 1.0 &&
                                 std::abs(p[0] * double(kH) / 200 - y) < 40.0;
                        shown += bg ? 0 : 1;
                        if (!ok && wrong++ == 0)
                            first = "at " + std::to_string(fx) + "," + std::to_string(fy) +
                                    " (image " + std::to_string(x) + "," + std::to_string(y) +
                                    ") RGB " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                                    " " + std::to_string(p[2]);
                    }
                EXPECT_EQ(wrong, 0) << "frame " << frames << ", " << rows << " rows in: " << first;
                if (firstShown < 0) {
                    firstShown = shown;
                    firstRows = rows;
                }
                if (frames == 1 && c.turn)
                    app.Press(qview::Key::Rotate);
                return true;
            },
            0.0, 1.0);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        // Every band but the last gave a frame; the first one already shows
        // the first band.
        EXPECT_EQ(frames, 5);
        EXPECT_EQ(firstRows, 512u);
        EXPECT_GT(firstShown, 0);
        EXPECT_NE(title.find("loading"), std::string::npos) << title;
        EXPECT_FALSE(app.loading());
        EXPECT_EQ(app.Title(0.0).find("loading"), std::string::npos);
        app.Stop();
    }
}

// Closing the window while the image streams in stops the loading and leaves
// no texture behind; a file dropped meanwhile is refused, not opened inside
// the load.
TEST_F(Window, ClosingWhileLoadingStopsAndDropsAreRefused)
{
    qview::Interactive app(std::make_unique<Gradient>(1500, 3000, 1), "big.png", true);
    int frames = 0;
    app.SetPresenter(
        [&] {
            qview::Image other;
            EXPECT_TRUE(qview::MakeTestPattern(64, 64, &other));
            EXPECT_EQ(app.Open(qview::HeldSource(std::move(other)), "dropped.png"), 1);
            return ++frames < 2;
        },
        0.0, 1.0);
    ASSERT_EQ(app.Start(400, 300), 0);
    EXPECT_EQ(frames, 2);
    EXPECT_FALSE(app.loading());
    EXPECT_LT(app.rowsLoaded(), 3000u);
    unsigned int live = 0;
    for (GLuint name = 1; name < 512; ++name)
        live += glIsTexture(name) ? 1u : 0u;
    EXPECT_EQ(live, 0u);
    app.Draw();
    EXPECT_EQ(app.Title(0.0).find("dropped.png"), std::string::npos);
    app.Stop();
}
