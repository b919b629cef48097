// The pyramid as it is built from bands, against the levels computed
// directly from the whole image; which levels a zoom draws; and that the
// levels lie where the full image lies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/offscreen.h"
#include "drawing/pyramid.h"
#include "drawing/scene.h"
#include "drawing/view.h"

namespace {

using qview::kBlock;
using qview::Pyramid;

struct Plane {
    unsigned int w = 0, h = 0;
    std::vector<std::uint8_t> px; // BGRA
    std::uint8_t* at(unsigned int x, unsigned int y)
    {
        return px.data() + (std::size_t(y) * w + x) * 4;
    }
};

// Every pixel distinct; alpha opaque in the top half, then a falling ramp
// with whole 2 x 2 cells of 0 and single transparent pixels in opaque cells.
Plane Source(unsigned int w, unsigned int h)
{
    Plane p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x) {
            std::uint8_t* q = p.at(x, y);
            q[0] = std::uint8_t(x * 3 + y);
            q[1] = std::uint8_t(y * 5 + x / 7);
            q[2] = std::uint8_t((x ^ y) * 11);
            q[3] = y < h / 2 ? 255 : std::uint8_t((x * 13 + y * 7) % 256);
            if (y >= h / 2 && (x / 2 + y / 2) % 9 == 0)
                q[3] = 0;
        }
    return p;
}

// The definition, on the whole image: the alpha-weighted mean of the pixels
// of each 2 x 2 cell that exist.
Plane Halve(Plane& s)
{
    Plane d{(s.w + 1) / 2, (s.h + 1) / 2, {}};
    d.px.resize(std::size_t(d.w) * d.h * 4);
    for (unsigned int y = 0; y < d.h; ++y)
        for (unsigned int x = 0; x < d.w; ++x) {
            double sum[3] = {0, 0, 0}, plain[3] = {0, 0, 0}, alpha = 0;
            int n = 0;
            for (unsigned int dy = 0; dy < 2; ++dy)
                for (unsigned int dx = 0; dx < 2; ++dx) {
                    // A missing pixel of an odd edge: its neighbour stands in.
                    const unsigned int sx = std::min(2 * x + dx, s.w - 1);
                    const unsigned int sy = std::min(2 * y + dy, s.h - 1);
                    const std::uint8_t* q = s.at(sx, sy);
                    for (int c = 0; c < 3; ++c) {
                        sum[c] += double(q[c]) * q[3];
                        plain[c] += q[c];
                    }
                    alpha += q[3];
                    ++n;
                }
            std::uint8_t* o = d.at(x, y);
            for (int c = 0; c < 3; ++c)
                o[c] =
                    std::uint8_t(std::floor(alpha > 0 ? sum[c] / alpha + 0.5 : plain[c] / n + 0.5));
            o[3] = std::uint8_t(std::floor(alpha / n + 0.5));
        }
    return d;
}

// A detached pyramid whose blocks are copied into `got` (one plane per
// level, 0x77 where no block came), counted in `seen` when given.
using Seen = std::map<std::tuple<unsigned, unsigned, unsigned>, int>;
void Record(Pyramid* p, unsigned int w, unsigned int h, std::vector<Plane>* got,
            Seen* seen = nullptr)
{
    p->CreateDetached(w, h,
                      [got, seen](unsigned int level, unsigned int row, unsigned int col,
                                  const std::uint8_t* px, int stride) {
                          if (seen)
                              ++(*seen)[{level, row, col}];
                          Plane& g = (*got)[level];
                          const unsigned int x0 = col * kBlock, y0 = row * kBlock;
                          const unsigned int bw = std::min(kBlock, g.w - x0);
                          const unsigned int bh = std::min(kBlock, g.h - y0);
                          for (unsigned int y = 0; y < bh; ++y)
                              std::copy(px + std::size_t(y) * stride,
                                        px + std::size_t(y) * stride + bw * 4, g.at(x0, y0 + y));
                          return true;
                      });
    got->clear();
    for (const qview::Level& l : p->levels())
        got->push_back({l.width, l.height,
                        std::vector<std::uint8_t>(std::size_t(l.width) * l.height * 4, 0x77)});
}

TEST(Pyramid, LevelsBuiltFromBandsMatchTheDirectComputation)
{
    struct Case {
        unsigned int w, h;
    } cases[] = {{1037, 1543}, {2048, 1025}, {513, 3}, {300, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        Plane full = Source(c.w, c.h);
        std::vector<Plane> got;
        Seen seen;
        Pyramid p;
        Record(&p, c.w, c.h, &got, &seen);
        for (unsigned int y = 0; y < c.h; y += kBlock)
            ASSERT_TRUE(
                p.AddBand(full.at(0, y), std::size_t(c.w) * 4, y, std::min(kBlock, c.h - y)));
        EXPECT_TRUE(p.translucent());

        Plane want = full;
        for (std::size_t l = 0; l < got.size(); ++l) {
            SCOPED_TRACE("level " + std::to_string(l));
            if (l > 0)
                want = Halve(want);
            ASSERT_EQ(got[l].w, want.w);
            ASSERT_EQ(got[l].h, want.h);
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < want.px.size(); ++i)
                wrong += got[l].px[i] != want.px[i];
            EXPECT_EQ(wrong, 0u);
            const unsigned int blocks =
                ((want.w + kBlock - 1) / kBlock) * ((want.h + kBlock - 1) / kBlock);
            unsigned int once = 0;
            for (const auto& [key, n] : seen)
                if (std::get<0>(key) == l)
                    once += n == 1 ? 1u : 1000u;
            EXPECT_EQ(once, blocks) << "every block handed over exactly once";
        }
        EXPECT_LE(got.back().w, kBlock);
        EXPECT_LE(got.back().h, kBlock);
        if (got.size() > 1) {
            const Plane& before = got[got.size() - 2];
            EXPECT_TRUE(before.w > kBlock || before.h > kBlock) << "one level too many";
        }
    }
}

// Frames drawn while the bands stream in: every coarser level's unfinished
// block row is brought up to the rows the image has delivered (without it, a
// level n block row waits for 512 * 2^n image rows), what was uploaded so far
// is right, and the finished levels are the same as without previews.
TEST(Pyramid, PreviewsKeepEveryLevelUpWithTheBandsIn)
{
    constexpr unsigned int kW = 1037, kH = 2600; // levels 0 to 3
    Plane full = Source(kW, kH);
    std::vector<Plane> want{full}, got;
    Pyramid p;
    Record(&p, kW, kH, &got);
    ASSERT_EQ(got.size(), 4u);
    while (want.size() < got.size())
        want.push_back(Halve(want.back()));
    for (unsigned int y = 0; y < kH; y += kBlock) {
        const unsigned int in = std::min(kH, y + kBlock);
        SCOPED_TRACE(std::to_string(in) + " rows in");
        ASSERT_TRUE(p.AddBand(full.at(0, y), std::size_t(kW) * 4, y, in - y));
        const double covered = p.Preview(1, 3);
        // Level 3's rows span 8 image rows: it is at most one of them behind.
        EXPECT_GE(covered, in - 8.0);
        EXPECT_LE(covered, double(in));
        for (std::size_t l = 1; l < got.size(); ++l) {
            // The rows that the image rows in determine completely.
            const unsigned int rows = in == kH ? got[l].h : in >> l;
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < std::size_t(rows) * got[l].w * 4; ++i)
                wrong += got[l].px[i] != want[l].px[i];
            EXPECT_EQ(wrong, 0u) << "level " << l << ", " << rows << " rows";
        }
    }
    for (std::size_t l = 0; l < got.size(); ++l)
        EXPECT_TRUE(got[l].px == want[l].px) << "level " << l << " once complete";
}

// Texture memory running out during the upload (a 32-bit process): a level whose
// upload fails gives its textures back and is dropped, the coarser ones still
// come out whole, and no view draws a dropped level; only when none is kept
// is the image lost.
TEST(Pyramid, LevelsThatDoNotFitAreDroppedAndTheOthersKept)
{
    constexpr unsigned int kW = 2100, kH = 1300; // levels of 5 x 3, 3 x 2, 2 x 1, 1 x 1 blocks
    Plane full = Source(kW, kH);
    struct Case {
        unsigned int budget; // blocks the driver holds at once
        unsigned int kept;   // bit l: level l kept
    } cases[] = {{100, 0xF}, {6, 0x2}, {2, 0x4}, {1, 0x8}, {0, 0x0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        std::vector<Plane> got;
        std::vector<unsigned int> held(4, 0);
        unsigned int taken = 0;
        Pyramid p;
        p.CreateDetached(kW, kH,
                         [&](unsigned int level, unsigned int row, unsigned int col,
                             const std::uint8_t* px, int stride) {
                             if (taken >= c.budget) {
                                 taken -= held[level];
                                 held[level] = 0;
                                 return false;
                             }
                             ++taken;
                             ++held[level];
                             Plane& g = got[level];
                             const unsigned int x0 = col * kBlock, y0 = row * kBlock;
                             const unsigned int bw = std::min(kBlock, g.w - x0);
                             for (unsigned int y = 0; y < std::min(kBlock, g.h - y0); ++y)
                                 std::copy(px + std::size_t(y) * stride,
                                           px + std::size_t(y) * stride + bw * 4, g.at(x0, y0 + y));
                             return true;
                         });
        for (const qview::Level& l : p.levels())
            got.push_back({l.width, l.height, std::vector<std::uint8_t>(l.width * l.height * 4)});
        ASSERT_EQ(got.size(), 4u);
        bool ok = true;
        for (unsigned int y = 0; y < kH; y += kBlock)
            ok = p.AddBand(full.at(0, y), std::size_t(kW) * 4, y, std::min(kBlock, kH - y));
        EXPECT_EQ(ok, c.kept != 0);
        Plane want = full;
        for (std::size_t l = 0; l < got.size(); ++l) {
            SCOPED_TRACE("level " + std::to_string(l));
            if (l > 0)
                want = Halve(want);
            const bool kept = (c.kept >> l & 1) != 0;
            EXPECT_EQ(p.levels()[l].dropped, !kept);
            if (kept) {
                EXPECT_TRUE(got[l].px == want.px);
            }
        }
        if (c.kept == 0)
            continue;
        EXPECT_EQ(c.kept >> p.finest() & 1, 1u);
        EXPECT_EQ(c.kept & ((1u << p.finest()) - 1), 0u);
        qview::View v;
        for (double zoom : {1.0, 0.3, 0.1, 0.01})
            for (int pinned : {-1, 0, 3}) {
                v.zoom = zoom;
                const qview::LevelMix m = qview::PyramidMix(p, v, pinned);
                EXPECT_EQ(c.kept >> m.finer & 1, 1u) << zoom << " " << pinned;
                EXPECT_EQ(c.kept >> m.coarser & 1, 1u) << zoom << " " << pinned;
            }
    }
}

TEST(Pyramid, LevelSizes)
{
    const auto big = Pyramid::Sizes(30000, 20000);
    ASSERT_EQ(big.size(), 7u);
    EXPECT_EQ(big[1].width, 15000u);
    EXPECT_EQ(big[5].width, 938u); // 1875 is odd: its last column stands alone
    EXPECT_EQ(big[6].width, 469u);
    EXPECT_EQ(big[6].height, 313u);
    EXPECT_EQ(Pyramid::Sizes(512, 512).size(), 1u);
    EXPECT_EQ(Pyramid::Sizes(513, 1).size(), 2u);
    // The largest side an unsigned int holds: halved, not wrapped to 0.
    const auto widest = Pyramid::Sizes(0xFFFFFFFFu, 1);
    ASSERT_EQ(widest.size(), 24u);
    EXPECT_EQ(widest[1].width, 0x80000000u);
    EXPECT_EQ(widest.back().width, 512u);
    for (const auto& l : widest)
        EXPECT_EQ(l.height, 1u);
}

// What each level adds to a frame pixel, as drawn: the coarser level opaque,
// then each of the finer level's draws blended over what is there at its
// opacity. `shifted` is each level's share times how far its draws are
// shifted: a level's picture moves smoothly only if that does too.
struct Shares {
    std::vector<double> w, shifted;
    std::vector<double> draws; // each finer draw's share of the pixel
};
Shares Weights(const qview::LevelMix& m, int levels)
{
    Shares s{std::vector<double>(std::size_t(levels), 0.0),
             std::vector<double>(std::size_t(levels), 0.0),
             {}};
    if (m.finer != m.coarser)
        s.w[std::size_t(m.coarser)] = 1.0;
    for (int i = 0; i < m.finerDraws; ++i) {
        const qview::FinerDrawPlacement d = qview::FinerDraw(m, i);
        for (double& w : s.w)
            w *= 1.0 - d.alpha;
        for (double& w : s.shifted)
            w *= 1.0 - d.alpha;
        for (double& w : s.draws)
            w *= 1.0 - d.alpha;
        s.w[std::size_t(m.finer)] += d.alpha;
        s.shifted[std::size_t(m.finer)] += d.alpha * std::hypot(d.dx, d.dy);
        s.draws.push_back(d.alpha);
    }
    return s;
}
Shares Weights(double zoom, int levels)
{
    return Weights(qview::ChooseLevels(zoom, levels, true), levels);
}

TEST(Pyramid, LevelWeightsAreContinuousAndExactAtEachLevelsScale)
{
    const int levels = 6;
    for (int k = 0; k < levels; ++k) {
        const qview::LevelMix m = qview::ChooseLevels(std::ldexp(1.0, -k), levels, true);
        EXPECT_DOUBLE_EQ(Weights(m, levels).w[std::size_t(k)], 1.0)
            << "level " << k << " alone at its own scale";
        EXPECT_EQ(m.finerDraws, 1) << "and drawn once, where one sample per pixel is exact";
    }
    EXPECT_DOUBLE_EQ(Weights(3.0, levels).w[0], 1.0);
    EXPECT_EQ(qview::ChooseLevels(3.0, levels, true).finerDraws, 1) << "magnified: once";
    EXPECT_DOUBLE_EQ(Weights(1e-6, levels).w[levels - 1], 1.0);
    // A sweep in small steps: no level's share jumps, nor where its draws
    // lie, across every switch; the finer level's draws share its part

    Shares last = Weights(1.0, levels);
    bool twice = false;
    for (double zoom = 1.0; zoom > 0.01; zoom *= 0.999) {
        const qview::LevelMix m = qview::ChooseLevels(zoom, levels, true);
        const Shares s = Weights(m, levels);
        double sum = 0.0;
        for (std::size_t k = 0; k < s.w.size(); ++k) {
            sum += s.w[k];
            EXPECT_NEAR(s.w[k], last.w[k], 0.01) << "zoom " << zoom << " level " << k;
            EXPECT_NEAR(s.shifted[k], last.shifted[k], 0.01) << "zoom " << zoom << " level " << k;
        }
        EXPECT_NEAR(sum, 1.0, 1e-9);
        const double share = m.finer != m.coarser ? m.finerAlpha : 1.0;
        for (double d : s.draws)
            EXPECT_NEAR(d, share / m.finerDraws, 1e-9) << "zoom " << zoom;
        EXPECT_LE(m.finerShift, 0.25) << "within the frame pixel";
        twice = twice || m.finerDraws > 1;
        last = s;
    }
    EXPECT_TRUE(twice);
    // Translucent: one level, the nearer, drawn once (a second draw would
    // blend the image over itself).
    const qview::LevelMix near = qview::ChooseLevels(0.45, levels, false);
    EXPECT_EQ(near.finer, 1);
    EXPECT_EQ(near.coarser, 1);
    EXPECT_EQ(near.finerDraws, 1);
    EXPECT_EQ(qview::ChooseLevels(0.3, levels, false).finer, 2);
    EXPECT_EQ(qview::ChooseLevels(1e-3, levels, false).finerDraws, 1);
    EXPECT_EQ(qview::ChooseLevels(0.7, levels, true, 0).finerDraws, 1) << "a pinned level";
    // Values a wheel or a command line can produce.
    for (double z : {0.0, -1.0, double(NAN), double(INFINITY), -double(INFINITY), 1e300, 1e-300}) {
        const qview::LevelMix m = qview::ChooseLevels(z, levels, true);
        EXPECT_GE(m.finer, 0);
        EXPECT_LT(m.coarser, levels);
        EXPECT_TRUE(std::isfinite(m.finerShift));
    }
}

// The layers a frame draws: translucent pixels or opacity below 255 get one
// level drawn once at the view's own opacity and place; an opaque image the
// coarser level and the finer one's shifted draws.
TEST(Pyramid, LayersDrawTranslucentImagesOnceAndOpaqueOnesShifted)
{
    constexpr unsigned int kW = 1100, kH = 700;
    for (bool translucent : {false, true}) {
        Plane img = Source(kW, kH);
        if (!translucent)
            for (std::size_t i = 3; i < img.px.size(); i += 4)
                img.px[i] = 255;
        Pyramid p;
        p.CreateDetached(
            kW, kH, [](unsigned, unsigned, unsigned, const std::uint8_t*, int) { return true; });
        for (unsigned int y = 0; y < kH; y += kBlock)
            ASSERT_TRUE(p.AddBand(img.at(0, y), std::size_t(kW) * 4, y, std::min(kBlock, kH - y)));
        ASSERT_EQ(p.translucent(), translucent);
        for (int alpha : {255, 200}) {
            SCOPED_TRACE(std::string(translucent ? "translucent" : "opaque") + " alpha " +
                         std::to_string(alpha));
            qview::View v = qview::ResetView(400, 300);
            v.zoom = 0.7;
            v.alpha = alpha;
            const std::vector<qview::Layer> layers = qview::PyramidLayers(p, v);
            if (translucent || alpha < 255) {
                ASSERT_EQ(layers.size(), 1u);
                EXPECT_EQ(layers[0].view.alpha, alpha);
                EXPECT_EQ(layers[0].view.cx, v.cx);
                EXPECT_EQ(layers[0].view.cy, v.cy);
                continue;
            }
            ASSERT_EQ(layers.size(), 3u);
            EXPECT_EQ(layers[0].levelW, p.levels()[1].width) << "the coarser level first";
            EXPECT_EQ(layers[0].view.alpha, 255);
            EXPECT_EQ(layers[1].levelW, 0u + kW);
            EXPECT_EQ(layers[2].levelW, 0u + kW);
            EXPECT_NE(layers[1].view.cx, layers[2].view.cx);
            EXPECT_DOUBLE_EQ(layers[1].view.cx + layers[2].view.cx, 2.0 * v.cx);
            EXPECT_DOUBLE_EQ(layers[1].view.cy + layers[2].view.cy, 2.0 * v.cy);
        }
    }
}

// Large squares of distinct colours: each level shows the same squares, so
// frames of different levels at one placement differ only along edges.
TEST(Pyramid, EveryLevelLiesWhereTheFullImageLies)
{
    constexpr unsigned int kW = 1901, kH = 1377; // odd: coarser levels are stretched a little
    Plane img{kW, kH, std::vector<std::uint8_t>(std::size_t(kW) * kH * 4)};
    for (unsigned int y = 0; y < kH; ++y)
        for (unsigned int x = 0; x < kW; ++x) {
            std::uint8_t* q = img.at(x, y);
            const unsigned int sq = (x / 64) * 37 + (y / 64) * 101;
            q[0] = std::uint8_t(sq * 7);
            q[1] = std::uint8_t(sq * 13 + 40);
            q[2] = std::uint8_t(sq * 29 + 90);
            q[3] = 255;
        }
    constexpr int kF = 400;
    qview::Offscreen frame;
    std::string error;
    ASSERT_TRUE(frame.Open(kF, kF, &error)) << error;
    ASSERT_TRUE(QuorlInit());
    Pyramid p;
    ASSERT_TRUE(p.Create(kW, kH));
    for (unsigned int y = 0; y < kH; y += kBlock)
        ASSERT_TRUE(p.AddBand(img.at(0, y), std::size_t(kW) * 4, y, std::min(kBlock, kH - y)));
    ASSERT_GE(p.levels().size(), 3u);

    struct Placement {
        double zoom, angle, x, y;
        bool fitted;
    } placements[] = {{0.3, 0.0, 950, 690, false},
                      {0.2, 23.0, 1800, 1300, false},
                      {0.0, 0.0, 0, 0, true},
                      {0.0, -40.0, 0, 0, true}};
    for (const Placement& pl : placements) {
        SCOPED_TRACE("zoom " + std::to_string(pl.zoom) + " turn " + std::to_string(pl.angle));
        qview::View v = qview::FitView(kW, kH, kF, kF, pl.angle);
        if (!pl.fitted) {
            v.zoom = pl.zoom;
            v.fitted = false;
            qview::LookAt(&v, kW, kH, pl.x, pl.y, kF, kF);
        }
        std::vector<std::vector<std::uint8_t>> frames;
        for (int level = 0; level < 3; ++level) {
            qview::DrawFrame(kF, kF, qview::kBackground, qview::PyramidLayers(p, v, level));
            frames.push_back(frame.Read());
        }
        for (int level = 1; level < 3; ++level) {
            std::size_t differ = 0;
            for (std::size_t i = 0; i < frames[0].size(); i += 4) {
                int d = 0;
                for (int c = 0; c < 3; ++c)
                    d = std::max(d, std::abs(int(frames[0][i + c]) -
                                             int(frames[std::size_t(level)][i + c])));
                differ += d > 24;
            }
            // Square edges are about 2 * 400 / (64 * zoom) lines of 400 pixels
            // each; a level out of place by a pixel or more doubles that.
            EXPECT_LT(double(differ) / (kF * kF), 0.05) << "level " << level;
        }
    }
    p.Destroy();
    QuorlShutdown();
}

} // namespace
