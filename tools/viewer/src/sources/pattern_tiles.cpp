#include "sources/pattern_tiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sources/glyphs.h"

namespace qview {

namespace {

using U64 = std::uint64_t;

constexpr U64 kSide = 512; // the library's block side: what the seams mark
constexpr int kMaxScale = 10;

constexpr std::uint8_t kR = 10, kC = 11, kComma = 12, kSpace = 13; // indices in kGlyphs

int ShadowOffset(int scale)
{
    return std::max(1, scale / 3);
}

// One glyph drawn at one scale, shadow included, as running sums of its white
// and its black (shadow not under white) pixels: any rectangle of it is four
// look-ups. A glyph's cell is its advance wide (the gap column takes the
// shadow's overhang) and its shadow deep, so no two cells overlap.
struct GlyphArea {
    int w = 0, h = 0;
    std::vector<std::uint16_t> white, black; // (w + 1) x (h + 1), row-major

    GlyphArea(const Glyph& g, int scale)
    {
        const int off = ShadowOffset(scale);
        w = 6 * scale;
        h = 7 * scale + off;
        white.assign(std::size_t(w + 1) * (h + 1), 0);
        black = white;
        auto dot = [&](int px, int py) {
            if (px < 0 || py < 0)
                return false;
            const int col = px / scale, row = py / scale;
            return col < 5 && row < 7 && g.rows[row][col] == '#';
        };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool wh = dot(x, y);
                const bool bl = !wh && dot(x - off, y - off);
                const std::size_t i = std::size_t(y + 1) * (w + 1) + (x + 1);
                const std::size_t up = i - (w + 1);
                white[i] = std::uint16_t(white[i - 1] + white[up] - white[up - 1] + wh);
                black[i] = std::uint16_t(black[i - 1] + black[up] - black[up - 1] + bl);
            }
    }

    // Pixels of each in [x0, x1) x [y0, y1), cell coordinates already clipped.
    void Count(int x0, int y0, int x1, int y1, double* wh, double* bl) const
    {
        auto sum = [&](const std::vector<std::uint16_t>& t) {
            const std::size_t s = std::size_t(w + 1);
            return double(t[y1 * s + x1]) - t[y0 * s + x1] - t[y1 * s + x0] + t[y0 * s + x0];
        };
        *wh += sum(white);
        *bl += sum(black);
    }
};

// Every glyph at every scale a label uses, made once for the process:
// glyph g at scale s is [(s - 1) * kGlyphCount + g].
const GlyphArea* Areas()
{
    static const std::vector<GlyphArea> all = [] {
        std::vector<GlyphArea> v;
        for (int s = 1; s <= kMaxScale; ++s)
            for (const Glyph& g : kGlyphs)
                v.emplace_back(g, s);
        return v;
    }();
    return all.data();
}

const GlyphArea& Area(std::uint8_t glyph, int scale)
{
    return Areas()[std::size_t(scale - 1) * kGlyphCount + glyph];
}

// Only the white and black pixels of each whole glyph, packed together: what
// a coarse level reads for every block of a tile.
using Totals = std::array<std::array<std::array<int, 2>, kGlyphCount>, kMaxScale>;
const Totals& GlyphTotals()
{
    static const Totals all = [] {
        Totals t{};
        for (int s = 1; s <= kMaxScale; ++s)
            for (int g = 0; g < kGlyphCount; ++g) {
                const GlyphArea& a = Area(std::uint8_t(g), s);
                t[std::size_t(s - 1)][std::size_t(g)] = {a.white.back(), a.black.back()};
            }
        return t;
    }();
    return all;
}

// One line of a label: glyph indices placed at (x, y) in level 0 pixels.
struct Text {
    std::int64_t x = 0, y = 0;
    int scale = 0, len = 0;
    std::uint8_t glyph[24] = {};

    // v is a coordinate or a block index: it fits 32 bits, whose division
    // is the cheaper.
    void Digits(std::uint32_t v)
    {
        char buf[24];
        int n = 0;
        do {
            buf[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0)
            glyph[len++] = std::uint8_t(buf[--n] - '0');
    }
    void Put(std::uint8_t g) { glyph[len++] = g; }
    int Width() const { return len * 6 * scale - scale; }

    // White and black pixels of this text inside [x0, x1) x [y0, y1).
    void Count(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, double* wh,
               double* bl) const
    {
        const std::int64_t adv = 6 * scale, h = 7 * scale + ShadowOffset(scale);
        const std::int64_t cy0 = std::max(y0, y), cy1 = std::min(y1, y + h);
        if (cy0 >= cy1 || x1 <= x || x0 >= x + adv * len)
            return;
        const std::int64_t g0 = std::max<std::int64_t>(0, (x0 - x) / adv);
        const std::int64_t g1 = std::min<std::int64_t>(len, (x1 - 1 - x) / adv + 1);
        for (std::int64_t g = g0; g < g1; ++g) {
            const std::int64_t gx = x + g * adv;
            const std::int64_t cx0 = std::max(x0, gx), cx1 = std::min(x1, gx + adv);
            Area(glyph[g], scale)
                .Count(int(cx0 - gx), int(cy0 - y), int(cx1 - gx), int(cy1 - y), wh, bl);
        }
    }
};

// A block's label as MakeTestPattern lays it out: row and column, and the
// block's origin below in half-size glyphs.
struct Label {
    bool any = false;
    Text name, origin;
    double white = 0, black = 0; // the pixels of the whole label

    Label() = default;
    Label(U64 bx, U64 by, U64 width, U64 height)
    {
        const int bw = int(std::min(kSide, width - bx * kSide));
        const int bh = int(std::min(kSide, height - by * kSide));
        name.Put(kR);
        name.Digits(std::uint32_t(by));
        name.Put(kSpace);
        name.Put(kC);
        name.Digits(std::uint32_t(bx));
        origin.Digits(std::uint32_t(bx * kSide));
        origin.Put(kComma);
        origin.Digits(std::uint32_t(by * kSide));
        int big = std::min(kMaxScale, (bw - 24) / (name.len * 6));
        big = std::min(big, (bh - 24) / 14);
        if (big < 1)
            return; // a sliver of a block: no room for a label
        any = true;
        const int small = std::max(1, big / 2);
        name.scale = big;
        origin.scale = small;
        const std::int64_t x0 = std::int64_t(bx * kSide), y0 = std::int64_t(by * kSide);
        const std::int64_t top = y0 + (bh - 7 * big - 7 * small - 2 * big) / 2;
        name.x = x0 + (bw - name.Width()) / 2;
        name.y = top;
        origin.x = x0 + (bw - origin.Width()) / 2;
        origin.y = top + 9 * big;
        const Totals& totals = GlyphTotals();
        int wh = 0, bl = 0;
        for (const Text* t : {&name, &origin}) {
            const auto& at = totals[std::size_t(t->scale - 1)];
            for (int g = 0; g < t->len; ++g) {
                wh += at[t->glyph[g]][0];
                bl += at[t->glyph[g]][1];
            }
        }
        white = wh;
        black = bl;
    }
};

// How many x in [a, b) have x % period == rem.
U64 CountAt(U64 a, U64 b, U64 period, U64 rem)
{
    auto upTo = [&](U64 t) { return t / period + (t % period > rem ? 1 : 0); };
    return upTo(b) - upTo(a);
}

// How many x in [a, b) lie in an odd stripe of `half` (x / half odd).
U64 CountOdd(U64 a, U64 b, U64 half)
{
    auto upTo = [&](U64 t) {
        const U64 r = t % (2 * half);
        return t / (2 * half) * half + (r > half ? r - half : 0);
    };
    return upTo(b) - upTo(a);
}

// P(U + V < t) for U and V uniform over widths a and b about 0: how a line's
// distance is spread over a rectangle it crosses.
double SpreadBelow(double t, double a, double b)
{
    if (a < b)
        std::swap(a, b);
    const double u = t + (a + b) / 2;
    if (u <= 0)
        return 0;
    if (u >= a + b)
        return 1;
    if (b < 1e-9)
        return u / a;
    if (u < b)
        return u * u / (2 * a * b);
    if (u <= a)
        return (u - b / 2) / a;
    const double v = a + b - u;
    return 1 - v * v / (2 * a * b);
}

// The share of a rectangle whose distance to a line, `at` at its centre and
// spread as above, lies in [lo, hi).
double Band(double at, double a, double b, double lo, double hi)
{
    return SpreadBelow(hi - at, a, b) - SpreadBelow(lo - at, a, b);
}

struct Rgb {
    double b = 0, g = 0, r = 0;
    void Over(double cover, double cb, double cg, double cr)
    {
        b += (cb - b) * cover;
        g += (cg - g) * cover;
        r += (cr - r) * cover;
    }
};

class Pattern final : public TileSource {
  public:
    Pattern(unsigned int width, unsigned int height) : w_(width), h_(height)
    {
        cx_ = w_ / 2.0;
        cy_ = h_ / 2.0;
        diag_ = std::sqrt(double(w_) * w_ + double(h_) * h_);
        ax0_ = U64(w_ * 0.58);
        ax1_ = U64(w_ * 0.96);
        ay0_ = U64(h_ * 0.62);
        ay1_ = U64(h_ * 0.94);
        U64 w = w_, h = h_;
        sizes_.push_back({unsigned(w), unsigned(h)});
        while (w > kSide || h > kSide) {
            w = (w + 1) / 2;
            h = (h + 1) / 2;
            sizes_.push_back({unsigned(w), unsigned(h)});
        }
    }

    unsigned int levels() const override { return unsigned(sizes_.size()); }
    LevelSize level(unsigned int n) const override
    {
        return n < sizes_.size() ? sizes_[n] : LevelSize{};
    }

    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const std::string what = "test pattern: level " + std::to_string(n) + ", region " +
                                 std::to_string(x) + "," + std::to_string(y) + " " +
                                 std::to_string(w) + "x" + std::to_string(h);
        if (n >= sizes_.size())
            return {LoadError::Unreadable,
                    what + ": the image has " + std::to_string(sizes_.size()) + " levels"};
        const LevelSize s = sizes_[n];
        if (w == 0 || h == 0 || w > kTileSide || h > kTileSide || U64(x) + w > s.width ||
            U64(y) + h > s.height)
            return {LoadError::Unreadable, what + ": not a tile inside the level's " +
                                               std::to_string(s.width) + "x" +
                                               std::to_string(s.height)};
        if (!dst || stride < std::size_t(w) * 4)
            return {LoadError::Unreadable, what + ": no room for the pixels"};
        Cache cache;
        if (n == 0) {
            for (unsigned int j = 0; j < h; ++j) {
                std::uint8_t* p = dst + std::size_t(j) * stride;
                for (unsigned int i = 0; i < w; ++i, p += 4)
                    Level0(U64(x) + i, U64(y) + j, &cache, p);
            }
            return {};
        }
        for (unsigned int j = 0; j < h; ++j) {
            std::uint8_t* p = dst + std::size_t(j) * stride;
            const U64 y0 = U64(y + j) << n, y1 = std::min<U64>((U64(y + j) + 1) << n, h_);
            for (unsigned int i = 0; i < w; ++i, p += 4) {
                const U64 x0 = U64(x + i) << n, x1 = std::min<U64>((U64(x + i) + 1) << n, w_);
                Pixel(x0, y0, x1, y1, &cache, p);
            }
        }
        return {};
    }

  private:
    // The label last looked at: a level 0 tile keeps to a few blocks.
    struct Cache {
        bool valid = false;
        U64 bx = 0, by = 0;
        Label label;
    };

    const Label& LabelOf(U64 bx, U64 by, Cache* cache) const
    {
        if (!cache->valid || cache->bx != bx || cache->by != by) {
            cache->label = Label(bx, by, w_, h_);
            cache->valid = true;
            cache->bx = bx;
            cache->by = by;
        }
        return cache->label;
    }

    // One pixel of level 0, in whole numbers (the figures a held default
    // image has always had: snapshots of it compare to the byte): each
    // feature drawn over the ones before, as Piece weighs them for a mean.
    void Level0(U64 x, U64 y, Cache* cache, std::uint8_t* p) const
    {
        const U64 r = U64(255.0 * double(x) / double(std::max<U64>(1, w_ - 1)));
        const U64 g = U64(255.0 * double(y) / double(std::max<U64>(1, h_ - 1)));
        U64 b = 255 - (r + g) / 2, rr = r, gg = g;
        if (((x / kSide + y / kSide) & 1) != 0) {
            rr = rr * 3 / 4;
            gg = gg * 3 / 4;
            b = b * 3 / 4;
        }
        std::uint8_t a = 255;
        if (x >= ax0_ && x < ax1_ && y >= ay0_ && y < ay1_) {
            a = std::uint8_t(255 - (239 * (x - ax0_)) / std::max<U64>(1, ax1_ - ax0_ - 1));
            if ((((x - ax0_) / 64 + (y - ay0_) / 64) & 1) != 0) {
                rr = 255 - rr;
                gg = 255 - gg;
            }
        }
        const double dx = double(x) + 0.5 - cx_, dy = double(y) + 0.5 - cy_;
        if (std::fmod(std::sqrt(dx * dx + dy * dy), 300.0) < 2.0) {
            rr = 255;
            gg = 230;
            b = 0;
        }
        const double hw = double(w_), hh = double(h_);
        const double d1 = std::fabs(double(x) * hh - double(y) * hw) / diag_;
        const double d2 = std::fabs(double(w_ - 1 - x) * hh - double(y) * hw) / diag_;
        if (d1 < 1.0 || d2 < 1.0) {
            rr = 0;
            gg = 255;
            b = 255;
        }
        const U64 ix = x % kSide, iy = y % kSide;
        if (ix == 0 || iy == 0)
            rr = gg = b = 255;
        else if (ix == kSide - 1 || iy == kSide - 1)
            rr = gg = b = 0;
        if (x < 4 || y < 4 || x + 4 >= w_ || y + 4 >= h_) {
            rr = 255;
            gg = 0;
            b = 255;
        }
        double tw = 0, tb = 0;
        const Label& l = LabelOf(x / kSide, y / kSide, cache);
        if (l.any)
            for (const Text* t : {&l.name, &l.origin})
                t->Count(std::int64_t(x), std::int64_t(y), std::int64_t(x) + 1, std::int64_t(y) + 1,
                         &tw, &tb);
        if (tw > 0)
            rr = gg = b = 255;
        else if (tb > 0)
            rr = gg = b = 0;
        p[0] = std::uint8_t(b);
        p[1] = std::uint8_t(gg);
        p[2] = std::uint8_t(rr);
        p[3] = a;
    }

    // The level 0 pixels [x0, x1) x [y0, y1) as one: pieces inside and
    // outside the translucent region are weighted by their alpha, as the
    // viewer's own reduction weights them.
    void Pixel(U64 x0, U64 y0, U64 x1, U64 y1, Cache* cache, std::uint8_t* out) const
    {
        U64 xs[4], ys[4];
        const int nx = Cuts(x0, x1, ax0_, ax1_, xs), ny = Cuts(y0, y1, ay0_, ay1_, ys);
        double sb = 0, sg = 0, sr = 0, sa = 0, area = 0;
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i) {
                double alpha;
                const Rgb c = Piece(xs[i], ys[j], xs[i + 1], ys[j + 1], cache, &alpha);
                const double a = double(xs[i + 1] - xs[i]) * double(ys[j + 1] - ys[j]);
                sb += c.b * a * alpha;
                sg += c.g * a * alpha;
                sr += c.r * a * alpha;
                sa += a * alpha;
                area += a;
            }
        auto byte = [](double v) { return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
        out[0] = byte(sb / sa);
        out[1] = byte(sg / sa);
        out[2] = byte(sr / sa);
        out[3] = byte(sa / area);
    }

    // [a, b) split where it enters and leaves [lo, hi); the number of bounds.
    static int Cuts(U64 a, U64 b, U64 lo, U64 hi, U64* out)
    {
        int n = 0;
        out[n++] = a;
        for (U64 c : {lo, hi})
            if (c > a && c < b)
                out[n++] = c;
        out[n++] = b;
        return n;
    }

    // A piece wholly inside or wholly outside the translucent region.
    Rgb Piece(U64 x0, U64 y0, U64 x1, U64 y1, Cache* cache, double* alpha) const
    {
        const U64 nx = x1 - x0, ny = y1 - y0;
        const double area = double(nx) * double(ny);
        const bool one = nx == 1 && ny == 1;
        // Pixel centres run over [x0, x1): the piece's centre and extent.
        const double mx = (double(x0) + double(x1)) / 2, my = (double(y0) + double(y1)) / 2;

        // Gradients: linear, so the mean is the value at the centre.
        const double r = 255.0 * (mx - 0.5) / double(std::max<U64>(1, w_ - 1));
        const double g = 255.0 * (my - 0.5) / double(std::max<U64>(1, h_ - 1));
        Rgb c{255.0 - (r + g) / 2, g, r};
        // Checkerboard of blocks darkened to 3/4.
        const double ox = double(CountOdd(x0, x1, kSide)), oy = double(CountOdd(y0, y1, kSide));
        const double odd = (ox * (ny - oy) + (nx - ox) * oy) / area;
        const double tint = 1.0 - odd / 4;
        c.b *= tint;
        c.g *= tint;
        c.r *= tint;

        *alpha = 255;
        if (x0 >= ax0_ && x1 <= ax1_ && y0 >= ay0_ && y1 <= ay1_) {
            // Alpha falls linearly across the region; red and green invert in
            // a 64-pixel checkerboard of its own.
            *alpha = 255.0 -
                     239.0 * (mx - 0.5 - double(ax0_)) / double(std::max<U64>(1, ax1_ - ax0_ - 1));
            const double ix = double(CountOdd(x0 - ax0_, x1 - ax0_, 64));
            const double iy = double(CountOdd(y0 - ay0_, y1 - ay0_, 64));
            const double inv = (ix * (ny - iy) + (nx - ix) * iy) / area;
            c.r += (255 - 2 * c.r) * inv;
            c.g += (255 - 2 * c.g) * inv;
        }

        // Rings about the centre every 300 pixels, 2 wide.
        const double dx = mx - cx_, dy = my - cy_, d = std::sqrt(dx * dx + dy * dy);
        double ring;
        if (one) {
            ring = std::fmod(d, 300.0) < 2.0 ? 1 : 0;
        } else {
            const double ux = d > 0 ? std::fabs(dx) / d : 1, uy = d > 0 ? std::fabs(dy) / d : 0;
            const double a = double(nx) * ux, b = double(ny) * uy, reach = (a + b) / 2;
            const double k0 = std::max(0.0, std::floor((d - reach) / 300));
            const double k1 = std::floor((d + reach) / 300);
            if (k1 - k0 > 16) {
                ring = 2.0 / 300;
            } else {
                ring = 0;
                for (double k = k0; k <= k1; ++k)
                    ring += Band(d, a, b, 300 * k, 300 * k + 2);
            }
        }
        c.Over(ring, 0, 230, 255);

        // The two diagonals, 2 wide, through the pixels' corners.
        const double hw = double(w_), hh = double(h_);
        const double t1 = ((mx - 0.5) * hh - (my - 0.5) * hw) / diag_;
        const double t2 = ((hw - 0.5 - mx) * hh - (my - 0.5) * hw) / diag_;
        double diag;
        if (one) {
            diag = std::fabs(t1) < 1.0 || std::fabs(t2) < 1.0 ? 1 : 0;
        } else {
            const double a = double(nx) * hh / diag_, b = double(ny) * hw / diag_;
            diag = std::min(1.0, Band(t1, a, b, -1, 1) + Band(t2, a, b, -1, 1));
        }
        c.Over(diag, 255, 255, 0);

        // A block's first row and column white, its last black, white first.
        const double wx = double(CountAt(x0, x1, kSide, 0)), wy = double(CountAt(y0, y1, kSide, 0));
        const double bx = double(CountAt(x0, x1, kSide, kSide - 1));
        const double by = double(CountAt(y0, y1, kSide, kSide - 1));
        const double white = wx * ny + wy * nx - wx * wy;
        const double black = bx * ny + by * nx - bx * by - bx * wy - by * wx;
        c.Over((white + black) / area, 0, 0, 0);
        c.b += 255 * white / area;
        c.g += 255 * white / area;
        c.r += 255 * white / area;

        // The magenta frame, 4 wide, at the image's edges.
        const U64 fx0 = std::max<U64>(x0, 4), fy0 = std::max<U64>(y0, 4);
        const U64 fx1 = w_ > 8 ? std::min<U64>(x1, w_ - 4) : 0;
        const U64 fy1 = h_ > 8 ? std::min<U64>(y1, h_ - 4) : 0;
        const double inner = fx1 > fx0 && fy1 > fy0 ? double(fx1 - fx0) * double(fy1 - fy0) : 0.0;
        c.Over(1.0 - inner / area, 255, 0, 255);

        // The labels, drawn last over everything.
        double tw = 0, tb = 0;
        Labels(x0, y0, x1, y1, cache, &tw, &tb);
        c.Over((tw + tb) / area, 0, 0, 0);
        c.b += 255 * tw / area;
        c.g += 255 * tw / area;
        c.r += 255 * tw / area;
        return c;
    }

    // Label pixels in the rectangle: counted exactly over at most 2 x 2
    // blocks, and beyond that from the blocks at the centres of its quarters
    // (a label's share of its block hardly changes from one block to the
    // next), which keeps a coarse tile's cost the same at every level.
    void Labels(U64 x0, U64 y0, U64 x1, U64 y1, Cache* cache, double* tw, double* tb) const
    {
        const U64 bx0 = x0 / kSide, bx1 = (x1 - 1) / kSide + 1;
        const U64 by0 = y0 / kSide, by1 = (y1 - 1) / kSide + 1;
        const U64 nbx = bx1 - bx0, nby = by1 - by0;
        const U64 sx = std::min<U64>(nbx, 2), sy = std::min<U64>(nby, 2);
        double w = 0, b = 0;
        for (U64 j = 0; j < sy; ++j)
            for (U64 i = 0; i < sx; ++i) {
                const U64 bx = sx == nbx ? bx0 + i : bx0 + (2 * i + 1) * nbx / 4;
                const U64 by = sy == nby ? by0 + j : by0 + (2 * j + 1) * nby / 4;
                const Label& l = LabelOf(bx, by, cache);
                if (!l.any)
                    continue;
                const U64 ex0 = bx * kSide, ey0 = by * kSide;
                const U64 ex1 = std::min(ex0 + kSide, w_), ey1 = std::min(ey0 + kSide, h_);
                if (x0 <= ex0 && y0 <= ey0 && x1 >= ex1 && y1 >= ey1) {
                    w += l.white;
                    b += l.black;
                } else {
                    for (const Text* t : {&l.name, &l.origin})
                        t->Count(std::int64_t(x0), std::int64_t(y0), std::int64_t(x1),
                                 std::int64_t(y1), &w, &b);
                }
            }
        const double share = double(nbx * nby) / double(sx * sy);
        *tw = w * share;
        *tb = b * share;
    }

    U64 w_, h_;
    double cx_, cy_, diag_;
    U64 ax0_, ax1_, ay0_, ay1_; // the translucent region
    std::vector<LevelSize> sizes_;
};

} // namespace

std::unique_ptr<TileSource> PatternTiles(unsigned int width, unsigned int height)
{
    if (width == 0 || height == 0)
        return nullptr;
    return std::make_unique<Pattern>(width, height);
}

} // namespace qview
