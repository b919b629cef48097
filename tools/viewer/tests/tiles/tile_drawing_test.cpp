// Tiles drawn as separate images, through the real library and OpenGL, read
// back and checked pixel by pixel: every pixel must show a texel the tiles
// put there - along tile borders either neighbour, never the background
// showing through a crack, never a translucent pixel blended twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/offscreen.h"
#include "check.h"
#include "coded.h"
#include "drawing/scene.h"
#include "drawing/view.h"
#include "sources/tile_source.h"
#include "system_gl.h"
#include "tiles/tile_drawing.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_residency.h"
#include "tiles/tile_workers.h"

namespace {

using qview::TileGrid;
using qview::TileKey;
using qview::TilePiece;
using qview::TilePlacement;

constexpr double kPi = 3.14159265358979323846;
constexpr int kFrameW = 300, kFrameH = 220; // not powers of two: they would round
// Level 0 is 3 x 3 whole tiles and a partial column and row; levels 1 and
// 2 halve it exactly.
constexpr unsigned int kSide = 3 * qview::kTileSide + 300;
constexpr unsigned int kLevels = 3;
// Another height, two whole rows and a partial one: a frame of a turned
// orientation that mixed up the image's sides would show it.
constexpr unsigned int kShortSide = 2 * qview::kTileSide + 300;

using qcheck::Code;
using qcheck::PutCoded;
using qcheck::Rgb;

class CoordTiles : public qview::TileSource {
  public:
    CoordTiles(unsigned int w = kSide, unsigned int h = kSide) : w_(w), h_(h) {}
    unsigned int levels() const override { return kLevels; }
    qview::LevelSize level(unsigned int n) const override { return {w_ >> n, h_ >> n}; }
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        for (unsigned int j = 0; j < h; ++j)
            for (unsigned int i = 0; i < w; ++i) {
                PutCoded(dst + j * stride + std::size_t(i) * 4, (x + i) << n, (y + j) << n);
            }
        return {};
    }

  private:
    unsigned int w_, h_;
};

bool OnSoftpipe()
{
    const char* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return r && std::strstr(r, "softpipe");
}

// An offscreen frame, the library, and every tile of every level resident
// as the viewer makes them (LibraryTextureOps) except those left out.
class TileScene {
  public:
    explicit TileScene(const std::vector<TileKey>& leftOut = {}, unsigned int w = kSide,
                       unsigned int h = kSide)
        : source_(w, h)
    {
        std::string error;
        if (!frame_.Open(kFrameW, kFrameH, &error) || !QuorlInit()) {
            error_ = "no frame or library: " + error;
            return;
        }
        residency_ =
            std::make_unique<qview::TileResidency>(grid_, 256u << 20, qview::LibraryTextureOps());
        qview::BufferPool pool(std::size_t(qview::kTileSide) * qview::kTileSide * 4, 1);
        std::size_t tiles = 0;
        for (unsigned int n = 0; n < kLevels; ++n)
            for (unsigned int r = 0; r < grid_.rows(n); ++r)
                for (unsigned int c = 0; c < grid_.columns(n); ++c) {
                    const TileKey k{n, c, r};
                    ++tiles;
                    if (std::find(leftOut.begin(), leftOut.end(), k) != leftOut.end())
                        continue;
                    qview::FinishedTile t;
                    t.key = k;
                    const qview::TileRect b = grid_.bounds(k);
                    t.width = b.w;
                    t.height = b.h;
                    t.stride = std::size_t(b.w) * 4;
                    pool.TryAcquire(&t.pixels);
                    t.error = source_.ReadRegion(n, b.x, b.y, b.w, b.h, t.pixels.data(), t.stride);
                    residency_->Add(std::move(t));
                }
        if (residency_->size() + leftOut.size() != tiles)
            error_ = "tiles refused";
    }
    ~TileScene()
    {
        if (whole_ != 0)
            QuorlDestroy(whole_);
        residency_.reset();
        QuorlShutdown();
    }
    const std::string& error() const { return error_; }
    const TileGrid& grid() const { return grid_; }

    // What the viewer would draw for level `n`: every tile, or its stand-in.
    std::vector<TilePiece> Pieces(unsigned int n)
    {
        std::vector<TilePiece> out;
        for (unsigned int r = 0; r < grid_.rows(n); ++r)
            for (unsigned int c = 0; c < grid_.columns(n); ++c)
                for (const TilePiece& p : residency_->Cover({n, c, r}))
                    out.push_back(p);
        return out;
    }
    std::vector<std::uint8_t> Read() const { return frame_.Read(); }

    // Level 0 as one image of the library's own blocks, as the non-tiled
    // path draws it; 0 if it cannot be made.
    unsigned int Whole()
    {
        if (whole_ != 0)
            return whole_;
        const qview::LevelSize l = grid_.level(0);
        pixels_.resize(std::size_t(l.width) * l.height * 4);
        source_.ReadRegion(0, 0, 0, l.width, l.height, pixels_.data(), std::size_t(l.width) * 4);
        whole_ = QuorlCreate(l.width, l.height);
        for (unsigned int r = 0; r < QuorlGetVBlocks(whole_); ++r)
            for (unsigned int c = 0; c < QuorlGetHBlocks(whole_); ++c) {
                unsigned int x = 0, y = 0, w = 0, h = 0;
                QuorlGetBlockDem(whole_, r, c, &x, &y, &w, &h);
                if (!QuorlSetBlockPtr(whole_, r, c,
                                      pixels_.data() + (std::size_t(y) * l.width + x) * 4,
                                      int(l.width * 4)))
                    return 0;
            }
        return whole_;
    }

  private:
    CoordTiles source_;
    TileGrid grid_ = TileGrid::Of(source_);
    qview::Offscreen frame_;
    std::unique_ptr<qview::TileResidency> residency_;
    std::string error_;
    unsigned int whole_ = 0;
    std::vector<std::uint8_t> pixels_;
};

// The view with level-0 point (px, py) at the frame's centre.
qview::View ViewAt(double zoom, double angle, double px, double py, int alpha)
{
    qview::View v;
    v.zoom = zoom;
    v.angle = angle;
    v.alpha = alpha;
    qview::LookAt(&v, kSide, kSide, px, py, kFrameW, kFrameH);
    return v;
}

struct Faults {
    std::size_t checked = 0, exact = 0; // exact: one texel only could be there
    std::size_t cracks = 0, doubles = 0, wrong = 0;
    std::string first;
    std::size_t total() const { return cracks + doubles + wrong; }
};

// What EXIF orientation n means, written out from its definition rather
// than taken from the viewer: under point (u, v) of the image as shown
// (from its top-left, y down) lies the stored point (x, y), where (s, t) is
// (u, v), or (v, u) for the orientations that exchange the sides, and x is
// s or w - s, y is t or h - t (w x h the stored size).
struct Exif {
    bool exchanged, flipX, flipY;
};
const Exif kExif[9] = {
    {false, false, false}, // unused
    {false, false, false}, {false, true, false}, {false, true, true}, {false, false, true},
    {true, false, false},  {true, false, true},  {true, true, true},  {true, true, false},
};

// Each frame pixel's centre, mapped back by the placement drawn, must show
// what the tiles have at one of the corners of a square of 1/256 frame unit
// around it (rasterisers snap to 1/256 and interpolate in floats): either
// texel at a texel or tile border, the background or a texel at the image's
// edge. `shows(x, y)` names the level that shows level-0 point (x, y) of
// the stored image; the frame shows it in EXIF orientation `orientation`.
// With `under` (a level), the tiles are blended over that level's, drawn
// opaque, instead of over the background. Softpipe leaves holes of its own
// on a quad's diagonal: there the background is taken anywhere, and only
// colours are checked.
template <typename Shows>
Faults Check(const std::vector<std::uint8_t>& rgba, const TilePlacement& p, int alpha, Shows shows,
             int under = -1, int orientation = 1)
{
    const bool holesAllowed = OnSoftpipe();
    const Exif& o = kExif[orientation];
    const double w = p.imgW, h = p.imgH;
    const double shownW = o.exchanged ? h : w, shownH = o.exchanged ? w : h;
    Faults f;
    const double zz = p.a * p.a + p.b * p.b, eps = (1.0 / 256.0) / p.zoom();
    const double al = alpha / 255.0;
    const int tol = alpha < 255 ? 3 : 0;
    for (int j = 0; j < kFrameH; ++j)
        for (int i = 0; i < kFrameW; ++i) {
            const std::uint8_t* got = &rgba[(std::size_t(j) * kFrameW + i) * 4];
            const double dx = i + 0.5 - p.cx, dy = j + 0.5 - p.cy;
            const double sx = (p.a * dx + p.b * dy) / zz + shownW / 2.0;
            const double sy = shownH / 2.0 - (-p.b * dx + p.a * dy) / zz;
            const double s = o.exchanged ? sy : sx, t = o.exchanged ? sx : sy;
            const double qx = o.flipX ? w - s : s, qy = o.flipY ? h - t : t;
            // The texels (level-0 coordinates of their top-left pixel and
            // their level) that may show here.
            struct Texel {
                unsigned int x, y, level;
            };
            // Where two pieces meet, either may reach a hair past the
            // border with its own texel there.
            double corners[4][2];
            unsigned int levels[4];
            int n = 0;
            bool edge = false;
            for (int c = 0; c < 4; ++c) {
                const double x = qx + (c & 1 ? eps : -eps), y = qy + (c & 2 ? eps : -eps);
                if (x < 0 || y < 0 || x >= w || y >= h) {
                    edge = true;
                    continue;
                }
                corners[n][0] = x;
                corners[n][1] = y;
                levels[n++] = shows(x, y);
            }
            if (n == 0)
                continue; // outside the image
            Texel allowed[16];
            std::size_t count = 0;
            for (int l = 0; l < n; ++l)
                for (int c = 0; c < n; ++c) {
                    const unsigned int v = levels[l];
                    const Texel t{(unsigned(corners[c][0]) >> v) << v,
                                  (unsigned(corners[c][1]) >> v) << v, v};
                    if (std::none_of(allowed, allowed + count, [&t](const Texel& a) {
                            return a.x == t.x && a.y == t.y && a.level == t.level;
                        }))
                        allowed[count++] = t;
                }
            ++f.checked;
            if (!edge && count == 1)
                ++f.exact;
            const auto looks = [&](double r, double g, double b) {
                return std::abs(got[0] - r) <= tol + 0.5 && std::abs(got[1] - g) <= tol + 0.5 &&
                       std::abs(got[2] - b) <= tol + 0.5;
            };
            // What the tiles are blended over.
            Rgb unders[5] = {{0, 0, 0}};
            int nu = 1;
            if (under >= 0) {
                nu = edge || holesAllowed ? 1 : 0;
                for (int c = 0; c < n; ++c)
                    unders[nu++] = Code((unsigned(corners[c][0]) >> under) << under,
                                        (unsigned(corners[c][1]) >> under) << under);
            }
            bool ok = (edge || holesAllowed) && looks(0, 0, 0), crack = false;
            for (int u = 0; u < nu; ++u) {
                const Rgb& b = unders[u];
                crack = crack || looks(b.r, b.g, b.b);
                for (std::size_t c = 0; c < count && !ok; ++c) {
                    const Rgb t = Code(allowed[c].x, allowed[c].y);
                    ok = looks(t.r * al + b.r * (1 - al), t.g * al + b.g * (1 - al),
                               t.b * al + b.b * (1 - al));
                }
            }
            if (ok)
                continue;
            // Blended twice: one texel here or next to one of these over
            // another such.
            bool twice = false;
            std::vector<Rgb> around;
            for (std::size_t c = 0; c < count; ++c)
                for (int d = 0; d < 5; ++d) {
                    const int step = 1 << allowed[c].level;
                    const int x = int(allowed[c].x) + (d == 1 ? step : d == 2 ? -step : 0);
                    const int y = int(allowed[c].y) + (d == 3 ? step : d == 4 ? -step : 0);
                    if (x >= 0 && y >= 0)
                        around.push_back(Code(unsigned(x), unsigned(y)));
                }
            const double k = (1.0 - al) * al, kk = (1.0 - al) * (1.0 - al);
            for (const Rgb& x : around)
                for (const Rgb& y : around)
                    for (int u = 0; u < nu && !twice; ++u) {
                        const Rgb& b = unders[u];
                        twice = looks(x.r * al + y.r * k + b.r * kk, x.g * al + y.g * k + b.g * kk,
                                      x.b * al + y.b * k + b.b * kk);
                    }
            (crack ? f.cracks : twice && alpha < 255 ? f.doubles : f.wrong)++;
            if (f.first.empty()) {
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "%s at frame pixel (%d, %d): got %u,%u,%u, level-0 point "
                              "(%.4f, %.4f)",
                              crack                  ? "crack"
                              : twice && alpha < 255 ? "blended twice"
                                                     : "wrong texel",
                              i, j, got[0], got[1], got[2], qx, qy);
                f.first = buf;
            }
        }
    return f;
}

std::string Describe(const Faults& f)
{
    return std::to_string(f.cracks) + " cracks, " + std::to_string(f.doubles) + " blended twice, " +
           std::to_string(f.wrong) + " wrong of " + std::to_string(f.checked) +
           "; first: " + f.first;
}

constexpr std::uint8_t kBlack[3] = {0, 0, 0};

// DrawTileFrame's setup and clearing, for a test that draws the layers.
void SetUpTileFrameAndClear(const TilePlacement& p)
{
    qview::SetUpTileFrame(p);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// One level's tiles drawn for the view and checked; a failed frame is kept
// in viewer-failures/ under `name`.
Faults DrawAndCheck(TileScene& s, unsigned int level, const qview::View& v, const std::string& name)
{
    const TilePlacement p = qview::PlaceTiles(v, s.grid(), level, kFrameW, kFrameH);
    qview::TileLayer layer;
    layer.pieces = s.Pieces(level);
    layer.alpha = v.alpha;
    qview::DrawTileFrame(p, s.grid(), kBlack, {layer});
    const std::vector<std::uint8_t> rgba = s.Read();
    const Faults f = Check(rgba, p, v.alpha, [level](double, double) { return level; });
    if (f.total())
        qcheck::SaveFailure(name, kFrameW, kFrameH, rgba);
    return f;
}

struct SeamCase {
    unsigned int level;
    double px, py; // the level-0 point at the frame's centre: where tiles meet
};

// Where four tiles meet; where the partial column and row meet whole tiles
// (their widths and heights are not 512); level 1's corner.
const SeamCase kSeams[] = {{0, 1024, 1024}, {0, 1536, 1536}, {1, 1024, 1024}};
const double kZooms[] = {0.37, 1, 1.5, 2, 3.7};
const double kAngles[] = {0, 15, 45, 90, 33.3};
const double kOffsets[] = {0, 0.37}; // level-0 pixels, along both axes
const int kAlphas[] = {255, 128};

TEST(TileDrawing, TileBordersHaveNoCracksAndNoDoubleBlend)
{
    TileScene s;
    ASSERT_EQ(s.error(), "");
    for (const SeamCase& c : kSeams)
        for (double zoom : kZooms)
            for (double angle : kAngles)
                for (double off : kOffsets)
                    for (int alpha : kAlphas) {
                        char name[96];
                        std::snprintf(name, sizeof name,
                                      "tiles_level%u_at%g_zoom%g_angle%g_offset%g_alpha%d", c.level,
                                      c.px, zoom, angle, off, alpha);
                        SCOPED_TRACE(name);
                        const qview::View v = ViewAt(zoom, angle, c.px + off, c.py + off, alpha);
                        const Faults f = DrawAndCheck(s, c.level, v, name);
                        EXPECT_EQ(f.total(), 0u) << Describe(f);
                        // Many pixels are pinned to one texel: a frame that
                        // shows the wrong image cannot pass on ambiguity.
                        EXPECT_GT(f.exact, f.checked / 3);
                    }
}

// The view drawn is the one asked for, to within the rounding that makes
// the seams exact; the grid stays fine at the ends of the zoom range.
TEST(TileDrawing, PlacementKeepsTheView)
{
    CoordTiles source;
    const TileGrid grid = TileGrid::Of(source);
    for (double zoom : {0.01, 0.37, 1.0, 3.7, 1e3})
        for (double angle : {0.0, 33.3, -90.0, 179.0}) {
            const unsigned int level = zoom < 0.5 ? kLevels - 1 : 0;
            const qview::View v = ViewAt(zoom, angle, 700, 900, 255);
            const TilePlacement p = qview::PlaceTiles(v, grid, level, kFrameW, kFrameH);
            ASSERT_TRUE(p.valid);
            const double scale = zoom * (1u << level);
            EXPECT_NEAR(p.zoom() / zoom, 1.0, scale < 0.5 ? 0.01 : 1e-3) << zoom;
            EXPECT_NEAR(std::remainder(p.angle() - angle, 360.0), 0.0, scale < 0.5 ? 0.5 : 0.05)
                << zoom << " " << angle;
            EXPECT_EQ(p.cx, v.cx);
            EXPECT_EQ(p.cy, v.cy);
        }
    EXPECT_FALSE(qview::PlaceTiles(ViewAt(0.0, 0, 0, 0, 255), grid, 0, kFrameW, kFrameH).valid);
}

// A fine tile missing: its coarse parent's part stands in for it. Opaque,
// the parent is drawn whole under the fine tiles; translucent (or with
// texels that may be), it is clipped to the part, since drawn whole it
// would blend twice under the fine neighbours.
TEST(TileDrawing, StandInCoversOnlyTheMissingTile)
{
    const TileKey missing{0, 1, 1};
    TileScene s({missing});
    ASSERT_EQ(s.error(), "");
    const std::vector<TilePiece> pieces = s.Pieces(0);
    ASSERT_EQ(std::count_if(pieces.begin(), pieces.end(),
                            [](const TilePiece& p) { return p.key.level == 1; }),
              1);
    const qview::AreaRect hole = s.grid().area(missing);
    const auto shows = [&hole](double x, double y) {
        return x >= hole.x0 && x < hole.x1 && y >= hole.y0 && y < hole.y1 ? 1u : 0u;
    };
    struct Layer {
        int alpha;
        bool opaqueTexels;
    };
    for (double zoom : {0.37, 1.5})
        for (double angle : {0.0, 33.3})
            for (const Layer l : {Layer{255, true}, Layer{255, false}, Layer{128, true}}) {
                // Clipped and turned, the part's edges are not exact (see
                // tile_drawing.h): the viewer never draws it so.
                if ((l.alpha < 255 || !l.opaqueTexels) && angle != 0.0)
                    continue;
                // The missing tile's top-left corner at the centre.
                const qview::View v = ViewAt(zoom, angle, 512.3, 512.3, l.alpha);
                const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
                qview::DrawTileFrame(p, s.grid(), kBlack,
                                     {{pieces, l.alpha, 0.0, 0.0, l.opaqueTexels}});
                const Faults f = Check(s.Read(), p, l.alpha, shows);
                SCOPED_TRACE("zoom " + std::to_string(zoom) + ", angle " + std::to_string(angle) +
                             ", alpha " + std::to_string(l.alpha) +
                             (l.opaqueTexels ? ", opaque texels" : ""));
                EXPECT_EQ(f.total(), 0u) << Describe(f);
                EXPECT_GT(f.exact, f.checked / 3);
            }
}

// Opaque, the stand-in for several missing tiles of one coarser tile is
// that tile drawn once, not once a missing tile; the picture stays exact,
// turned too, and none of it shows past the missing tiles.
TEST(TileDrawing, OpaqueStandInIsDrawnOnceForAllItsParts)
{
    // Three of the four level-0 tiles under level 1's tile (0, 0), and one
    // under its tile (1, 1).
    const std::vector<TileKey> missing = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 2, 3}};
    TileScene s(missing);
    ASSERT_EQ(s.error(), "");
    const std::vector<TilePiece> pieces = s.Pieces(0);
    const std::size_t tiles = std::size_t(s.grid().columns(0)) * s.grid().rows(0);
    const auto shows = [&](double x, double y) {
        for (const TileKey& k : missing) {
            const qview::AreaRect a = s.grid().area(k);
            if (x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1)
                return 1u;
        }
        return 0u;
    };
    for (double zoom : {0.37, 1.5})
        for (double angle : {0.0, 33.3}) {
            SCOPED_TRACE("zoom " + std::to_string(zoom) + ", angle " + std::to_string(angle));
            const qview::View v = ViewAt(zoom, angle, 600.3, 700.6, 255);
            const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
            SetUpTileFrameAndClear(p);
            const std::size_t draws =
                qview::DrawTileLayer(p, s.grid(), {pieces, 255, 0.0, 0.0, true});
            EXPECT_EQ(draws, tiles - missing.size() + 2);
            const Faults f = Check(s.Read(), p, 255, shows);
            EXPECT_EQ(f.total(), 0u) << Describe(f);
            EXPECT_GT(f.exact, f.checked / 3);
        }
}

// A cross-fade: the coarser level drawn opaque and the finer one over it
// at half opacity, from one placement. Both levels must line up, texel for
// texel, and the finer one's borders stay exact over what is under them.
TEST(TileDrawing, LevelsLineUpInACrossFade)
{
    TileScene s;
    ASSERT_EQ(s.error(), "");
    for (double zoom : {0.37, 0.8, 2.0})
        for (double angle : {0.0, 33.3, 90.0}) {
            const qview::View v = ViewAt(zoom, angle, 1024.3, 1023.6, 255);
            const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
            qview::DrawTileFrame(p, s.grid(), kBlack,
                                 {{s.Pieces(1), 255, 0, 0, true}, {s.Pieces(0), 128, 0, 0, false}});
            const Faults f = Check(
                s.Read(), p, 128, [](double, double) { return 0u; }, 1);
            SCOPED_TRACE("zoom " + std::to_string(zoom) + ", angle " + std::to_string(angle));
            EXPECT_EQ(f.total(), 0u) << Describe(f);
            EXPECT_GT(f.exact, f.checked / 3);
        }
}

// An oriented view: each frame pixel shows the stored pixel the
// orientation puts there, and the seams stay exact - between a level's
// tiles in a cross-fade over the coarser level, and along a translucent
// stand-in's border, whose clip planes must turn and mirror with it. The
// image is not square and the centre is off its axes, so that a mirror or
// a quarter turn the wrong way, or the sides taken for one another, shows.
TEST(TileDrawing, OrientedViewsShowTheStoredPixelsAtExactSeams)
{
    struct Case {
        int orientation;
        double zoom, angle, offset;
    };
    const Case cases[] = {
        {2, 1.0, 0, 0},     {2, 0.37, 33.3, 0.37}, {3, 1.5, 0, 0.37}, {3, 2.0, -15, 0},
        {4, 0.8, 90, 0.37}, {4, 1.0, 45, 0},       {5, 1.0, 0, 0.37}, {5, 3.7, 33.3, 0},
        {6, 0.37, 0, 0},    {6, 1.5, 120, 0.37},   {7, 2.0, 0, 0},    {7, 0.8, -63, 0.37},
        {8, 1.0, 90, 0.37}, {8, 0.37, 15, 0},
    };
    // The stored point at the frame's centre: where four tiles meet, one of
    // them of the partial row, and the missing tile's corner.
    const auto viewOf = [](const Case& c, int alpha) {
        qview::View v;
        v.zoom = c.zoom;
        v.angle = c.angle;
        v.alpha = alpha;
        v.orientation = c.orientation;
        v.cx = v.cy = 0.0;
        double fx = 0.0, fy = 0.0;
        qview::FramePoint(v, kSide, kShortSide, 1024 + c.offset, 1024 - 0.7 * c.offset, &fx, &fy);
        v.cx = kFrameW / 2.0 - fx;
        v.cy = kFrameH / 2.0 - fy;
        return v;
    };
    const auto trace = [](const Case& c) {
        return "orientation " + std::to_string(c.orientation) + ", zoom " + std::to_string(c.zoom) +
               ", angle " + std::to_string(c.angle) + ", offset " + std::to_string(c.offset);
    };
    {
        TileScene s({}, kSide, kShortSide);
        ASSERT_EQ(s.error(), "");
        for (const Case& c : cases) {
            SCOPED_TRACE(trace(c) + ", cross-fade");
            const TilePlacement p =
                qview::PlaceTiles(viewOf(c, 255), s.grid(), 0, kFrameW, kFrameH);
            qview::DrawTileFrame(p, s.grid(), kBlack,
                                 {{s.Pieces(1), 255, 0, 0, true}, {s.Pieces(0), 128, 0, 0, false}});
            const std::vector<std::uint8_t> rgba = s.Read();
            const Faults f = Check(
                rgba, p, 128, [](double, double) { return 0u; }, 1, c.orientation);
            EXPECT_EQ(f.total(), 0u) << Describe(f);
            EXPECT_GT(f.exact, f.checked / 3);
            if (f.total())
                qcheck::SaveFailure("tiles_orientation" + std::to_string(c.orientation) +
                                        "_crossfade_zoom" + std::to_string(c.zoom),
                                    kFrameW, kFrameH, rgba);
        }
    }
    const TileKey missing{0, 1, 1};
    TileScene s({missing}, kSide, kShortSide);
    ASSERT_EQ(s.error(), "");
    const qview::AreaRect hole = s.grid().area(missing);
    const auto shows = [&hole](double x, double y) {
        return x >= hole.x0 && x < hole.x1 && y >= hole.y0 && y < hole.y1 ? 1u : 0u;
    };
    // Opaque, as the viewer draws stand-ins: whole, under the finer tiles
    // (a clipped one's turned edges are not exact; see tile_drawing.h).
    for (const Case& c : cases) {
        SCOPED_TRACE(trace(c) + ", stand-in");
        const TilePlacement p = qview::PlaceTiles(viewOf(c, 255), s.grid(), 0, kFrameW, kFrameH);
        qview::DrawTileFrame(p, s.grid(), kBlack, {{s.Pieces(0), 255, 0, 0, true}});
        const std::vector<std::uint8_t> rgba = s.Read();
        const Faults f = Check(rgba, p, 255, shows, -1, c.orientation);
        EXPECT_EQ(f.total(), 0u) << Describe(f);
        EXPECT_GT(f.exact, f.checked / 3);
        if (f.total())
            qcheck::SaveFailure("tiles_orientation" + std::to_string(c.orientation) +
                                    "_standin_zoom" + std::to_string(c.zoom),
                                kFrameW, kFrameH, rgba);
    }
}

// The tiles draw what the non-tiled path (the whole image, placed by
// ApplyView) draws for the same view, in every orientation: one check
// holds the whole image's frame to the view asked for and the tiles' to
// the view they draw. (The two frames are not compared pixel for pixel:
// the tiles' rounding of the view, a step of 2^-13 in zoom here, moves
// texel borders by hundredths of a pixel at the frame's edges, and this
// view puts rows of pixel centres that close to them.) The whole image
// passing also ties the orientation table above to the viewer's own.
TEST(TileDrawing, OrientedTilesDrawWhatTheWholeImageDraws)
{
    TileScene s({}, kSide, kShortSide);
    ASSERT_EQ(s.error(), "");
    const unsigned int whole = s.Whole();
    ASSERT_NE(whole, 0u);
    const auto level0 = [](double, double) { return 0u; };
    struct Turn {
        double zoom, angle;
    };
    for (int orientation = 1; orientation <= 8; ++orientation)
        for (const Turn t : {Turn{1.5, 33.3}, Turn{0.8, 90}}) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + ", zoom " +
                         std::to_string(t.zoom) + ", angle " + std::to_string(t.angle));
            qview::View v;
            v.zoom = t.zoom;
            v.angle = t.angle;
            v.orientation = orientation;
            unsigned int shownW = 0, shownH = 0;
            qview::ShownSize(orientation, kSide, kShortSide, &shownW, &shownH);
            qview::LookAt(&v, shownW, shownH, 700.3, 400.6, kFrameW, kFrameH);
            const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
            TilePlacement asked = p;
            asked.a = v.zoom * std::cos(v.angle * kPi / 180);
            asked.b = v.zoom * std::sin(v.angle * kPi / 180);
            qview::DrawFrame(kFrameW, kFrameH, kBlack, {{whole, kSide, kShortSide, v}});
            const Faults fw = Check(s.Read(), asked, 255, level0, -1, orientation);
            EXPECT_EQ(fw.total(), 0u) << "whole image: " << Describe(fw);
            qview::DrawTileFrame(p, s.grid(), kBlack, {{s.Pieces(0), 255, 0, 0, true}});
            const Faults ft = Check(s.Read(), p, 255, level0, -1, orientation);
            EXPECT_EQ(ft.total(), 0u) << "tiles: " << Describe(ft);
            EXPECT_GT(ft.exact, ft.checked / 3);
        }
}

// The check itself: a tile half a pixel out of place leaves a crack where
// it moved away from its neighbour and blends twice where it moved over it.
TEST(TileDrawing, CheckSeesCracksAndDoubleBlends)
{
    TileScene s;
    ASSERT_EQ(s.error(), "");
    // Pixel centres a quarter of a pixel past the tiles' borders.
    const qview::View v = ViewAt(1.0, 0.0, 1024.75, 1024.75, 128);
    const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
    for (const TileKey moved : {TileKey{0, 2, 1}, TileKey{0, 1, 1}}) {
        qview::TileLayer rest, shifted;
        rest.alpha = shifted.alpha = 128;
        for (const TilePiece& piece : s.Pieces(0))
            (piece.key == moved ? shifted : rest).pieces.push_back(piece);
        shifted.dx = 0.5;
        qview::DrawTileFrame(p, s.grid(), kBlack, {rest, shifted});
        const Faults f = Check(s.Read(), p, 128, [](double, double) { return 0u; });
        // The moved tile shows its left neighbour texel everywhere.
        EXPECT_GT(f.wrong, 10000u) << Describe(f);
        if (moved.col == 1) {
            EXPECT_GT(f.doubles, 50u) << Describe(f);
        } else if (!OnSoftpipe()) { // where holes are the rasteriser's own
            EXPECT_GT(f.cracks, 50u) << Describe(f);
        }
    }
}

// Not a check: the figures behind the placement. Faults at tile borders
// over many zooms, sub-pixel offsets and turns, for each way of placing
// tiles as separate images (run with --gtest_also_run_disabled_tests).
TEST(TileDrawingSurvey, DISABLED_PlacementFaults)
{
    TileScene s;
    ASSERT_EQ(s.error(), "");
    const std::vector<TilePiece> pieces = s.Pieces(0);
    const char* names[] = {"each tile turned and placed on its own (ApplyView)",
                           "one turn in the host's matrix, tiles translated in it",
                           "exact grid, frame-sized viewport", "exact grid, power-of-two viewport"};
    const double angles[] = {0, 90, 7, 15, 33.3, 45, 120, -63};
    const double offsets[] = {0, 0.13, 0.5, 0.77};
    for (int candidate = 0; candidate < 4; ++candidate)
        for (int alpha : kAlphas)
            for (int turned = 0; turned < 2; ++turned) {
                Faults sum;
                int frames = 0, faulty = 0;
                for (int k = 0; k < 24; ++k)
                    for (double off : offsets)
                        for (double angle : angles) {
                            if ((angle != 0) != (turned != 0))
                                continue;
                            const double zoom = 0.3 * std::pow(1.117, k);
                            const qview::View v =
                                ViewAt(zoom, angle, 1024 + off, 1024 + off * 0.7, alpha);
                            TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
                            qview::TileLayer layer{pieces, alpha, 0, 0, false};
                            if (candidate < 2) {
                                p.a = zoom * std::cos(angle * kPi / 180);
                                p.b = zoom * std::sin(angle * kPi / 180);
                            }
                            if (candidate == 0) {
                                std::vector<qview::Layer> layers;
                                for (const TilePiece& t : pieces) {
                                    const qview::TileRect b = s.grid().bounds(t.key);
                                    qview::View tv = v;
                                    qview::FramePoint(v, kSide, kSide, b.x + b.w / 2.0,
                                                      b.y + b.h / 2.0, &tv.cx, &tv.cy);
                                    layers.push_back({t.handle, b.w, b.h, tv});
                                }
                                qview::DrawFrame(kFrameW, kFrameH, kBlack, layers);
                            } else if (candidate == 1) {
                                qview::DrawFrame(kFrameW, kFrameH, kBlack, {});
                                glTranslated(v.cx, v.cy, 0);
                                glRotated(angle, 0, 0, 1);
                                for (const TilePiece& t : pieces) {
                                    const qview::TileRect b = s.grid().bounds(t.key);
                                    QuorlRotate(t.handle, 0, 0, 0);
                                    QuorlScale(t.handle, float(zoom), float(zoom), 0);
                                    QuorlTranslate(t.handle, float(zoom * (b.x - kSide / 2.0)),
                                                   float(zoom * (kSide / 2.0 - b.y - b.h)), 0);
                                    QuorlAlpha(t.handle, std::uint8_t(alpha));
                                    QuorlDraw(t.handle);
                                }
                                glLoadIdentity();
                            } else if (candidate == 2) {
                                qview::DrawFrame(kFrameW, kFrameH, kBlack, {});
                                qview::DrawTileLayer(p, s.grid(), layer);
                            } else {
                                qview::DrawTileFrame(p, s.grid(), kBlack, {layer});
                            }
                            const Faults f =
                                Check(s.Read(), p, alpha, [](double, double) { return 0u; });
                            ++frames;
                            faulty += f.total() != 0;
                            sum.cracks += f.cracks;
                            sum.doubles += f.doubles;
                            sum.wrong += f.wrong;
                            sum.checked += f.checked;
                        }
                std::printf("%-55s alpha %3d %-9s: %4d frames, %3d with faults; %5zu cracks, "
                            "%5zu blended twice, %5zu wrong of %zu pixels\n",
                            names[candidate], alpha, turned ? "turned" : "unturned", frames, faulty,
                            sum.cracks, sum.doubles, sum.wrong, sum.checked);
            }
}

// The same for a stand-in's border with the placement drawn: the parent
// under the fine tiles (opaque) or clipped to its part.
TEST(TileDrawingSurvey, DISABLED_StandInFaults)
{
    const TileKey missing{0, 1, 1};
    TileScene s({missing});
    ASSERT_EQ(s.error(), "");
    const qview::AreaRect hole = s.grid().area(missing);
    const auto shows = [&hole](double x, double y) {
        return x >= hole.x0 && x < hole.x1 && y >= hole.y0 && y < hole.y1 ? 1u : 0u;
    };
    for (int path = 0; path < 3; ++path)
        for (int turned = 0; turned < 2; ++turned) {
            const int alpha = path == 2 ? 128 : 255;
            Faults sum;
            int frames = 0, faulty = 0;
            for (int k = 0; k < 24; ++k)
                for (double off : {0.0, 0.13, 0.5, 0.77})
                    for (double angle : {0.0, 90.0, 7.0, 15.0, 33.3, 45.0, 120.0, -63.0}) {
                        if ((angle != 0) != (turned != 0))
                            continue;
                        const double zoom = 0.3 * std::pow(1.117, k);
                        const qview::View v =
                            ViewAt(zoom, angle, 512 + off, 512 + off * 0.7, alpha);
                        const TilePlacement p = qview::PlaceTiles(v, s.grid(), 0, kFrameW, kFrameH);
                        qview::DrawTileFrame(p, s.grid(), kBlack,
                                             {{s.Pieces(0), alpha, 0, 0, path == 0}});
                        const Faults f = Check(s.Read(), p, alpha, shows);
                        ++frames;
                        faulty += f.total() != 0;
                        sum.cracks += f.cracks;
                        sum.doubles += f.doubles;
                        sum.wrong += f.wrong;
                        sum.checked += f.checked;
                    }
            std::printf("stand-in %-22s %-9s: %4d frames, %3d with faults; %5zu cracks, %5zu "
                        "blended twice, %5zu wrong of %zu pixels\n",
                        path == 0   ? "under, opaque"
                        : path == 1 ? "clipped, opaque"
                                    : "clipped, alpha 128",
                        turned ? "turned" : "unturned", frames, faulty, sum.cracks, sum.doubles,
                        sum.wrong, sum.checked);
        }
}

} // namespace
