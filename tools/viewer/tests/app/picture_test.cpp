// The window and --snapshot draw through one Picture whichever way the image
// reached the library: the default image held whole and the same image read
// by tiles give the same frame at every view, and a picture held whole
// never makes a caller wait for tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/offscreen.h"
#include "app/picture.h"
#include "drawing/band_loading.h"
#include "library_frame.h"
#include "sources/decoder.h"
#include "sources/pattern.h"
#include "sources/pattern_tiles.h"

namespace {

using qview::Picture;
using qview::View;

constexpr int kW = 400, kH = 300;
constexpr unsigned int kImageW = 1500, kImageH = 1100; // blocks of every size

struct Case {
    const char* name;
    double zoom, angle;
    double x, y; // image point at the frame's centre
    int alpha;
    bool copy; // a translucent copy drawn over it, shifted
};

View At(const Case& c)
{
    View v;
    v.zoom = c.zoom;
    v.angle = c.angle;
    v.alpha = c.alpha;
    qview::LookAt(&v, kImageW, kImageH, c.x, c.y, kW, kH);
    return v;
}

struct Frame : qcheck::LibraryFrame {
    Frame() : LibraryFrame(kW, kH) {}
};

bool HoldPattern(Picture* p)
{
    qview::Image img;
    if (!qview::MakeTestPattern(kImageW, kImageH, &img) || !p->HoldWhole(kImageW, kImageH))
        return false;
    std::unique_ptr<qview::BandSource> src = qview::HeldSource(std::move(img));
    const qview::StreamResult r = qview::StreamBlocks(p->whole(), *src, false);
    return r.error.error == qview::LoadError::None && !r.uploadFailed;
}

// Drawn until every tile it wants is in (as a snapshot waits).
qview::TileFrameInfo DrawSettled(Picture* p, const std::vector<View>& views)
{
    qview::TileFrameInfo info;
    for (int i = 0; i < 500; ++i) {
        info = p->Draw(views, kW, kH, qview::kBackground);
        if (info.complete() || info.settled())
            break;
        p->WaitForTiles(0.02);
    }
    return info;
}

int LargestDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    int most = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

TEST(Picture, HeldWholeAndReadByTilesDrawTheSameFrame)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    // At 1:1 (turned by right angles) both ways sample every texel at its
    // centre, so any difference is a misplaced or missing block. Between
    // levels they would not agree to the byte: the tiles' levels are cut
    // and filtered on their own.
    const Case cases[] = {
        {"at a block corner", 1.0, 0.0, 512.0, 512.0, 255, false},
        {"at the lower right", 1.0, 0.0, 1400.0, 1000.0, 255, false},
        {"translucent", 1.0, 0.0, 700.0, 500.0, 128, false},
        {"a quarter turn", 1.0, 90.0, 1000.0, 300.0, 255, false},
        {"upside down", 1.0, 180.0, 300.0, 800.0, 255, false},
        {"a copy over it", 1.0, 0.0, 1000.0, 700.0, 255, true},
    };
    Picture whole, tiled;
    ASSERT_TRUE(HoldPattern(&whole));
    tiled.ReadTiles(qview::PatternTiles(kImageW, kImageH), qview::TileSceneSettings());
    ASSERT_TRUE(tiled.tiles()->Prime(5.0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<View> views{At(c)};
        if (c.copy) {
            View v = views[0];
            v.cx += 37.0;
            v.cy -= 23.0;
            v.alpha = 100;
            views.push_back(v);
        }
        const qview::TileFrameInfo w = whole.Draw(views, kW, kH, qview::kBackground);
        EXPECT_TRUE(w.complete() && w.settled() && !w.blank());
        const std::vector<std::uint8_t> a = frame.Read();
        const qview::TileFrameInfo t = DrawSettled(&tiled, views);
        ASSERT_TRUE(t.complete()) << t.missing << " tiles missing";
        EXPECT_EQ(w.mix.finer, t.mix.finer);
        EXPECT_EQ(w.mix.coarser, t.mix.coarser);
        const std::vector<std::uint8_t> b = frame.Read();
        EXPECT_EQ(LargestDifference(a, b), 0);
    }
    whole.Clear();
    tiled.Clear();
}

TEST(Picture, ClearedItDrawsTheBackgroundAlone)
{
    Frame frame;
    ASSERT_TRUE(frame.ok()) << frame.error();
    Picture p;
    EXPECT_TRUE(p.empty());
    ASSERT_TRUE(HoldPattern(&p));
    EXPECT_FALSE(p.empty());
    EXPECT_EQ(p.tiles(), nullptr);
    const std::vector<View> views{At({"", 1.0, 0.0, 750.0, 550.0, 255, false})};
    EXPECT_GT(p.Draw(views, kW, kH, qview::kBackground).draws, 0u);
    p.Clear();
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.Draw(views, kW, kH, qview::kBackground).draws, 0u);
    const std::vector<std::uint8_t> px = frame.Read();
    for (std::size_t i = 0; i < px.size(); i += 4)
        ASSERT_TRUE(px[i] == qview::kBackground[0] && px[i + 1] == qview::kBackground[1] &&
                    px[i + 2] == qview::kBackground[2])
            << "pixel " << i / 4 << " is not the background";
}

} // namespace
