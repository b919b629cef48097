// The overview in the window's corner, read back from the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/interactive.h"
#include "app/navigator.h"
#include "app/offscreen.h"
#include "app/sources.h"
#include "sources/decoder.h"
#include "sources/pattern.h"
#include "system_gl.h"

namespace {

// Drives a window on a generated image and checks the small overview by arithmetic on its box and
// by the colours read back from the frame. The tests with a window zoom in with the wheel so that
// the overview appears, take its box from navigator(), then check where the view went or what was
// drawn. Frame pixels and the box have y up, while cursor positions and image points have y down,
// so many lines only convert between them. The last test has no window and draws the overview from
// a TileScene directly.
constexpr int kFrameW = 1000, kFrameH = 700; // the offscreen buffer
constexpr int kWinW = 640, kWinH = 400;      // the window drawn into it
constexpr unsigned int kImgW = 3000, kImgH = 2000;

class Navigator : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kFrameW, kFrameH, &error)) << error;
    }
    std::unique_ptr<qview::Interactive> Open()
    {
        qview::Image img;
        EXPECT_TRUE(qview::MakeTestPattern(kImgW, kImgH, &img));
        auto app =
            std::make_unique<qview::Interactive>(qview::HeldSource(std::move(img)), "", true);
        EXPECT_EQ(app->Start(kWinW, kWinH), 0);
        return app;
    }
    // RGB of the window's pixel (x, y), y up.
    const std::uint8_t* At(const std::vector<std::uint8_t>& px, int x, int y) const
    {
        // The rows are the buffer's 1000 pixels long, not the window's 640: pixel (3, 2) starts at
        // byte (2 * 1000 + 3) * 4 = 8012. The caller keeps x and y inside the buffer.
        return px.data() + (std::size_t(y) * kFrameW + x) * 4;
    }
    // A fixture member, destroyed after the test body's locals, so the buffer is still there when
    // an Interactive goes away.
    qview::Offscreen frame_;
};

// The window's centre as an image point.
void Centre(const qview::Interactive& app, double* x, double* y)
{
    qview::ImagePoint(app.view(), kImgW, kImgH, kWinW / 2.0, kWinH / 2.0, x, y);
}

// Window pixel (y down) over image point (x, y) of the overview.
void OnOverview(const qview::NavigatorBox& b, double x, double y, double* wx, double* wy)
{
    *wx = b.x0 + x * b.scale;
    *wy = kWinH - (b.y1 - y * b.scale);
}

// Projects the point onto the line through a and b and clamps the position to the segment, so
// beyond an end the distance is to that end: from (13, 4) to the segment (0, 0)-(10, 0), t = 130 /
// 100 becomes 1 and the distance is hypot(3, 4) = 5. The ends must differ, as t divides by the
// squared length.
double SegmentDistance(double px, double py, const std::array<double, 2>& a,
                       const std::array<double, 2>& b)
{
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double t =
        std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (a[0] + t * dx), py - (a[1] + t * dy));
}

TEST(NavigatorBox, AFifthOfTheShorterSideAndATenthOfTheAreaAtMost)
{
    // Besides ordinary shapes, the list has slivers and a tiny window. For 100000 x 10 in 1280 x
    // 800 the longer side is at most 800 / 5 = 160 pixels, which leaves a height of 0.016, and the
    // box must still be valid.
    struct Case {
        unsigned int imgW, imgH;
        int winW, winH;
    } cases[] = {{3000, 2000, 640, 400},  {3000, 2000, 1920, 1080}, {2000, 3000, 300, 2000},
                 {100000, 10, 1280, 800}, {10, 50000, 1280, 800},   {5000, 5000, 120, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.imgW) + "x" + std::to_string(c.imgH) + " in " +
                     std::to_string(c.winW) + "x" + std::to_string(c.winH));
        const qview::NavigatorBox b = qview::PlaceNavigator(c.imgW, c.imgH, c.winW, c.winH);
        ASSERT_TRUE(b.valid);
        const double w = b.x1 - b.x0, h = b.y1 - b.y0, m = qview::kNavigatorMargin;
        EXPECT_LE(std::max(w, h), std::min(c.winW, c.winH) / 5.0 + 1e-9);
        EXPECT_LE((w + 2 * m) * (h + 2 * m), c.winW * double(c.winH) / 10.0 + 1e-6);
        // The tolerance grows with the ratio: in the flattest sliver, a rounding error of 1e-13 in
        // the height of 0.016 shifts the ratio of 10000 by about 6e-8, more than a fixed 1e-9
        // would allow.
        EXPECT_NEAR(w / h, double(c.imgW) / c.imgH, 1e-9 * c.imgW / c.imgH) << "shape kept";
        EXPECT_NEAR(w, c.imgW * b.scale, 1e-9);
        // In the top-right corner, its panel inside the window.
        EXPECT_GE(b.x0 - m, c.winW / 2.0);
        EXPECT_GE(b.y0 - m, c.winH / 2.0);
        EXPECT_LE(b.x1 + m, c.winW);
        EXPECT_LE(b.y1 + m, c.winH);
    }
    EXPECT_FALSE(qview::PlaceNavigator(3000, 2000, 40, 30).valid) << "too small to aim at";
    EXPECT_FALSE(qview::PlaceNavigator(0, 2000, 640, 400).valid);
}

TEST_F(Navigator, TheOutlineIsTheViewWithinAPixel)
{
    // The zoom comes first, about the given point, then the turns. Far in, 14 notches of 1.25 each
    // make 22.7 times the fitted zoom of 0.2, so the window sees about 141 of 3000 image pixels
    // across, and the outline is less than 4 pixels wide on an overview of at most 80.
    struct Case {
        const char* name;
        double notches, x, y; // the wheel, about that window point
        int turns;            // R presses, 15 degrees each
    } cases[] = {{"zoomed in about the centre", 4, 320, 200, 0},
                 {"towards the top left, turned", 6, 100, 80, 2},
                 {"towards the bottom right, turned back", 3, 600, 380, -3},
                 {"far in", 14, 330, 210, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = Open();
        app->Wheel(c.notches, c.x, c.y);
        for (int i = 0; i < std::abs(c.turns); ++i)
            app->Press(c.turns > 0 ? qview::Key::Rotate : qview::Key::RotateBack);
        app->Draw();
        const qview::NavigatorBox b = app->navigator();
        ASSERT_TRUE(b.valid);
        const std::vector<std::uint8_t> px = frame_.Read();
        // The window's corners, through the view's own inverse.
        std::array<std::array<double, 2>, 4> corners;
        // Here y counts up, as ImagePoint takes it, and the corners go round the window so that
        // neighbours in the list share an edge of the outline.
        const double wc[4][2] = {{0, 0}, {kWinW, 0}, {kWinW, kWinH}, {0, kWinH}};
        for (int i = 0; i < 4; ++i) {
            double x, y;
            qview::ImagePoint(app->view(), kImgW, kImgH, wc[i][0], wc[i][1], &x, &y);
            corners[i] = {b.x0 + x * b.scale, b.y1 - y * b.scale};
        }
        const int x0 = int(std::floor(b.x0 - qview::kNavigatorMargin)),
                  x1 = int(std::ceil(b.x1 + qview::kNavigatorMargin)),
                  y0 = int(std::floor(b.y0 - qview::kNavigatorMargin)),
                  y1 = int(std::ceil(b.y1 + qview::kNavigatorMargin));
        auto outline = [&](int x, int y) {
            const std::uint8_t* p = At(px, x, y);
            return p[0] == qview::kNavigatorOutline[0] && p[1] == qview::kNavigatorOutline[1] &&
                   p[2] == qview::kNavigatorOutline[2];
        };
        auto distance = [&](double x, double y) {
            double d = 1e9;
            for (int i = 0; i < 4; ++i)
                d = std::min(d, SegmentDistance(x, y, corners[i], corners[(i + 1) % 4]));
            return d;
        };
        int lit = 0;
        for (int y = 0; y < kWinH; ++y)
            for (int x = 0; x < kWinW; ++x) {
                if (!outline(x, y))
                    continue;
                ++lit;
                EXPECT_TRUE(x >= x0 && x < x1 && y >= y0 && y < y1)
                    << "outline outside the panel at " << x << "," << y;
                // Measured from the pixel's centre. This direction catches strokes in the wrong
                // place; the loop below catches missing ones.
                EXPECT_LE(distance(x + 0.5, y + 0.5), 1.0) << "at " << x << "," << y;
            }
        // The farthest zoom gives an outline at most about 12 pixels round, hence so low a bound.
        // It also keeps the loop above from passing with nothing lit.
        EXPECT_GT(lit, 8);
        // And every point of the outline inside the panel is drawn.
        for (int i = 0; i < 4; ++i)
            for (double t = 0; t <= 1.0; t += 1.0 / 64) {
                const double x = corners[i][0] + t * (corners[(i + 1) % 4][0] - corners[i][0]);
                const double y = corners[i][1] + t * (corners[(i + 1) % 4][1] - corners[i][1]);
                // Outside the panel the outline is cut off, and points within a pixel of its
                // border are skipped because the search below looks one pixel around.
                if (x < x0 + 1 || x > x1 - 1 || y < y0 + 1 || y > y1 - 1)
                    continue;
                bool found = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        found = found || outline(int(x) + dx, int(y) + dy);
                EXPECT_TRUE(found) << "nothing drawn near " << x << "," << y;
            }
        app->Stop();
    }
}

TEST_F(Navigator, AClickMovesTheViewThereAndADragFollows)
{
    auto app = Open();
    app->Wheel(5, 320, 200);
    const qview::NavigatorBox b = app->navigator();
    ASSERT_TRUE(b.valid);
    double wx, wy, x, y;
    OnOverview(b, 2250, 500, &wx, &wy);
    app->Hover(wx, wy);
    EXPECT_TRUE(app->ButtonDown(wx, wy));
    Centre(*app, &x, &y);
    EXPECT_NEAR(x, 2250, 1e-6);
    EXPECT_NEAR(y, 500, 1e-6);
    // Dragged along it, step by step, the view follows the cursor.
    for (double to : {800.0, 1200.0, 2999.0}) {
        OnOverview(b, to, 1500, &wx, &wy);
        app->Hover(wx, wy);
        // The distance given to Drag does not count here: the expected centre is the point under
        // the cursor that Hover set.
        app->Drag(1.0, 1.0);
        Centre(*app, &x, &y);
        EXPECT_NEAR(x, to, 1e-6);
        EXPECT_NEAR(y, 1500, 1e-6);
    }
    // Past its edge the view stops at the image's.
    app->Hover(b.x1 + 40, kWinH - b.y0 + 40);
    // The cursor is 40 pixels right of and below the box, so the centre is held at the image's
    // bottom right corner, (3000, 2000).
    app->Drag(1.0, 1.0);
    Centre(*app, &x, &y);
    EXPECT_NEAR(x, kImgW, 1e-6);
    EXPECT_NEAR(y, kImgH, 1e-6);
    app->ButtonUp();
    // Elsewhere a drag pans as ever.
    const double cx = app->view().cx;
    app->Hover(100, 300);
    EXPECT_FALSE(app->ButtonDown(100, 300));
    app->Hover(110, 300);
    app->Drag(10, 0);
    EXPECT_DOUBLE_EQ(app->view().cx, cx + 10);
    app->Stop();
}

TEST_F(Navigator, OnlyItsPanelChangesAndItHidesWithTheWholeImageInView)
{
    auto app = Open();
    EXPECT_FALSE(app->navigator().valid) << "fitted: the whole image is in view";
    app->Wheel(3, 200, 150);
    app->Press(qview::Key::Rotate);
    app->Draw();
    const qview::NavigatorBox b = app->navigator();
    ASSERT_TRUE(b.valid);
    const std::vector<std::uint8_t> with = frame_.Read();
    // Nothing else may change between the two frames, so a pixel that differs is the overview's
    // doing.
    app->Press(qview::Key::Navigator);
    EXPECT_FALSE(app->navigator().valid) << "N hides it";
    app->Draw();
    const std::vector<std::uint8_t> without = frame_.Read();
    const int x0 = int(std::floor(b.x0 - qview::kNavigatorMargin)),
              x1 = int(std::ceil(b.x1 + qview::kNavigatorMargin)),
              y0 = int(std::floor(b.y0 - qview::kNavigatorMargin)),
              y1 = int(std::ceil(b.y1 + qview::kNavigatorMargin));
    int outside = 0, inside = 0;
    for (int y = 0; y < kWinH; ++y)
        for (int x = 0; x < kWinW; ++x) {
            const bool same = std::equal(At(with, x, y), At(with, x, y) + 3, At(without, x, y));
            if (x >= x0 && x < x1 && y >= y0 && y < y1)
                inside += same ? 0 : 1;
            else
                outside += same ? 0 : 1;
        }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, (x1 - x0) * (y1 - y0) / 2);
    // The overview shows the image: its centre is the picture's colour
    // there, not the panel's.
    const std::uint8_t* mid = At(with, int((b.x0 + b.x1) / 2), int((b.y0 + b.y1) / 2));
    EXPECT_FALSE(mid[0] == qview::kNavigatorPanel[0] && mid[1] == qview::kNavigatorPanel[1] &&
                 mid[2] == qview::kNavigatorPanel[2]);
    // Shown again first, so that the box is invalid below because of the fit and not because it is
    // hidden.
    app->Press(qview::Key::Navigator);
    app->Press(qview::Key::Fit);
    EXPECT_FALSE(app->navigator().valid) << "fitted again";
    app->Stop();
}

// Stored pixels with an EXIF orientation: the view and the overview show
// them turned.
class Oriented : public qview::BandSource {
  public:
    // Takes over the source; width, height and rows stay those of the stored image, and only
    // orientation() tells of the turn.
    Oriented(std::unique_ptr<qview::BandSource> s, int o) : s_(std::move(s)), o_(o) {}
    unsigned int width() const override { return s_->width(); }
    unsigned int height() const override { return s_->height(); }
    int orientation() const override { return o_; }
    qview::LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                               std::size_t stride) override
    {
        return s_->ReadRows(y, rows, dst, stride);
    }

  private:
    std::unique_ptr<qview::BandSource> s_;
    int o_;
};

// The overview is of the image as shown, and its points are those of the
// view: a point of it, clicked, is what the view then shows at its centre.
TEST_F(Navigator, AnOrientedImagesOverviewIsAsShown)
{
    qview::Image img;
    ASSERT_TRUE(qview::MakeTestPattern(kImgW, kImgH, &img));
    qview::Interactive app(std::make_unique<Oriented>(qview::HeldSource(std::move(img)), 6), "",
                           true);
    ASSERT_EQ(app.Start(kWinW, kWinH), 0);
    // Orientation 6 shows the stored 3000 x 2000 pixels as 2000 x 3000, and the points below are
    // in that shown image.
    constexpr unsigned int shownW = kImgH, shownH = kImgW; // a quarter turn
    app.Wheel(4, 320, 200);
    const qview::NavigatorBox b = app.navigator();
    ASSERT_TRUE(b.valid);
    EXPECT_NEAR((b.x1 - b.x0) / (b.y1 - b.y0), double(shownW) / shownH, 1e-9);
    for (const auto& at : {std::array<double, 2>{300, 400}, std::array<double, 2>{1700, 2600}}) {
        double wx, wy, x, y;
        OnOverview(b, at[0], at[1], &wx, &wy);
        app.Hover(wx, wy);
        ASSERT_TRUE(app.ButtonDown(wx, wy));
        // Released before the next round, so that each point is tested as a fresh press.
        app.ButtonUp();
        qview::ImagePoint(app.view(), shownW, shownH, kWinW / 2.0, kWinH / 2.0, &x, &y);
        EXPECT_NEAR(x, at[0], 1e-6);
        EXPECT_NEAR(y, at[1], 1e-6);
        // The overview's colour there is the view's at its centre (the
        // overview drawn from a coarse level: near, not equal).
        app.Draw();
        const std::vector<std::uint8_t> px = frame_.Read();
        const std::uint8_t* small = At(px, int(wx), int(kWinH - wy));
        const std::uint8_t* large = At(px, kWinW / 2, kWinH / 2);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(small[k], large[k], 24)
                << "channel " << k << " at " << at[0] << "," << at[1];
    }
    app.Stop();
}

// A tiled image's overview comes from its pinned levels: nothing is read
// or uploaded for it.
TEST_F(Navigator, ATiledOverviewReadsNothing)
{
    qview::OpenedImage opened;
    ASSERT_EQ(qview::OpenGeneratedImage(40000, 30000, &opened).error, qview::LoadError::None);
    ASSERT_TRUE(opened.tiles);
    ASSERT_TRUE(QuorlInit());
    struct Shutdown {
        ~Shutdown() { QuorlShutdown(); }
    } shutdown; // after the scene's textures go
    // Declared after shutdown and so destroyed before it, since locals go in reverse order.
    qview::TileScene scene(std::move(opened.tiles), qview::TileSceneSettings());
    ASSERT_TRUE(scene.Prime(10.0));
    // Taken after Prime, so that what it loads and uploads is not counted against the overview.
    const qview::TileScene::Stats before = scene.stats();
    const qview::NavigatorBox b = qview::PlaceNavigator(40000, 30000, kWinW, kWinH);
    // Black, so that a pixel with any colour below was drawn by the overview.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    qview::SetUpFrame(kWinW, kWinH);
    EXPECT_GT(scene.DrawOverview(qview::NavigatorView(b, 1), kWinW, kWinH), 0u);
    // Gives tiles that the draw might have asked for time to arrive, so that they would show in
    // the counters.
    scene.WaitForTiles(0.05);
    const qview::TileScene::Stats after = scene.stats();
    EXPECT_EQ(after.workers.loaded, before.workers.loaded);
    EXPECT_EQ(after.residency.uploads, before.residency.uploads);
    // Drawn over the box, and nowhere else.
    const std::vector<std::uint8_t> px = frame_.Read();
    // The ring within a pixel of the box's edge counts as neither, since rounding may light it or
    // not.
    int lit = 0, stray = 0;
    for (int y = 0; y < kWinH; ++y)
        for (int x = 0; x < kWinW; ++x) {
            const std::uint8_t* p = At(px, x, y);
            const bool drawn = p[0] || p[1] || p[2];
            if (b.contains(x + 0.5, y + 0.5))
                lit += drawn ? 1 : 0;
            else if (x < b.x0 - 1 || x > b.x1 + 1 || y < b.y0 - 1 || y > b.y1 + 1)
                stray += drawn ? 1 : 0;
        }
    // A black pixel of the picture counts as not drawn, so the bound is 90% and not the whole box.
    EXPECT_GT(lit, int((b.x1 - b.x0) * (b.y1 - b.y0) * 0.9));
    EXPECT_EQ(stray, 0);
}

} // namespace
