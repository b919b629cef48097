/*
 * Paints a test image of gradients, 512-pixel blocks with marked edges, rings, diagonals, a border
 * and a partly transparent region, then labels the blocks. MakeTestPattern allocates the image,
 * lets several threads fill separate rows through Base::Row, and joins them before DrawText writes
 * the labels. That order matters, because labels lie over the base and span rows of different
 * threads. Pixels are stored as blue, green, red, alpha.
 */
#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "glyphs.h"

namespace qview {

namespace {

constexpr unsigned int kBlock = 512; // the library's block side

// Null for a character without a glyph; DrawText then leaves a blank cell and still advances.
const Glyph* FindGlyph(char c)
{
    for (const Glyph& g : kGlyphs)
        if (g.c == c)
            return &g;
    return nullptr;
}

void Put(Image* img, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r)
{
    // Clips to the image; negatives are tested before the casts, which would wrap them.
    if (x < 0 || y < 0 || unsigned(x) >= img->width || unsigned(y) >= img->height)
        return;
    std::uint8_t* p = img->at(unsigned(x), unsigned(y));
    p[0] = b;
    p[1] = g;
    p[2] = r; // alpha stays as the base gave it
}

// Text in glyphs of `scale` pixels per dot, with a dark shadow so that it
// reads on any part of the gradients.
void DrawText(Image* img, int x0, int y0, int scale, const std::string& text)
{
    // The shadow of the whole text is drawn first, so it cannot darken a neighbouring letter.
    for (int pass = 0; pass < 2; ++pass) {
        const int off = pass == 0 ? std::max(1, scale / 3) : 0;
        const std::uint8_t v = pass == 0 ? 0 : 255;
        int x = x0;
        for (char c : text) {
            const Glyph* g = FindGlyph(c);
            if (g)
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (g->rows[row][col] == '#')
                            for (int dy = 0; dy < scale; ++dy)
                                for (int dx = 0; dx < scale; ++dx)
                                    Put(img, x + col * scale + dx + off,
                                        y0 + row * scale + dy + off, v, v, v);
            x += 6 * scale;
        }
    }
}

int TextWidth(const std::string& text, int scale)
{
    // A cell is five dots plus a gap, and the last gap is not counted: 5 characters at scale 10
    // are 290 pixels.
    return int(text.size()) * 6 * scale - scale;
}

// Values shared by the threads and not changed while they run. Row writes just its own row, so no
// lock is needed.
struct Base {
    unsigned int w, h;
    double cx, cy, diag;
    unsigned int ax0, ax1, ay0, ay1; // the partial-alpha region

    // Later steps overwrite earlier ones: rings, then diagonals, then block edges, then the
    // border. Alpha is left out of that and keeps its region's value.
    void Row(Image* img, unsigned int y) const
    {
        std::uint8_t* p = img->at(0, y);
        const unsigned int g = unsigned(255.0 * y / std::max(1u, h - 1));
        const unsigned int by = y / kBlock, iy = y % kBlock;
        const double dy = y + 0.5 - cy;
        for (unsigned int x = 0; x < w; ++x, p += 4) {
            const unsigned int r = unsigned(255.0 * x / std::max(1u, w - 1));
            // r and g are at most 255, so this cannot drop below 0.
            unsigned int b = 255 - (r + g) / 2;
            unsigned int rr = r, gg = g;
            if (((x / kBlock + by) & 1) != 0) {
                rr = rr * 3 / 4;
                gg = gg * 3 / 4;
                b = b * 3 / 4;
            }
            const unsigned int ix = x % kBlock;
            std::uint8_t a = 255;
            if (x >= ax0 && x < ax1 && y >= ay0 && y < ay1) {
                // Falls from 255 in the region's first column to 255 - 239 = 16 in its last.
                a = std::uint8_t(255 - (239 * (x - ax0)) / std::max(1u, ax1 - ax0 - 1));
                if ((((x - ax0) / 64 + (y - ay0) / 64) & 1) != 0) {
                    rr = 255 - rr;
                    gg = 255 - gg;
                }
            }
            // Rings about the centre and the two diagonals: thin curves that
            // cross block edges at every angle.
            const double dx = x + 0.5 - cx;
            const double d = std::sqrt(dx * dx + dy * dy);
            // The first two pixels of each 300 of distance, so also a dot at the centre.
            const bool ring = std::fmod(d, 300.0) < 2.0;
            // Distance in pixels from the corner-to-corner line: the cross product divided by the
            // diagonal's length.
            const double d1 = std::fabs(double(x) * h - double(y) * w) / diag;
            const double d2 = std::fabs(double(w - 1 - x) * h - double(y) * w) / diag;
            if (ring) {
                rr = 255;
                gg = 230;
                b = 0;
            }
            if (d1 < 1.0 || d2 < 1.0) {
                rr = 0;
                gg = 255;
                b = 255;
            }
            // White starts a block and black ends it, so a seam shows as black beside white.
            if (ix == 0 || iy == 0) {
                rr = gg = b = 255;
            } else if (ix == kBlock - 1 || iy == kBlock - 1) {
                rr = gg = b = 0;
            }
            // Adds to x and y instead of subtracting from w and h, which would wrap on an image
            // under 4 pixels.
            if (x < 4 || y < 4 || x + 4 >= w || y + 4 >= h) {
                rr = 255;
                gg = 0;
                b = 255;
            }
            p[0] = std::uint8_t(b);
            p[1] = std::uint8_t(gg);
            p[2] = std::uint8_t(rr);
            p[3] = a;
        }
    }
};

} // namespace

bool MakeTestPattern(unsigned int width, unsigned int height, Image* out)
{
    if (!AllocateImage(width, height, out))
        return false;
    Base base{width,
              height,
              width / 2.0,
              height / 2.0,
              std::sqrt(double(width) * width + double(height) * height),
              unsigned(width * 0.58),
              unsigned(width * 0.96),
              unsigned(height * 0.62),
              unsigned(height * 0.94)};

    // hardware_concurrency may return 0, hence the minimum of 1.
    const unsigned int threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Rows are interleaved: with 8 threads, thread 3 fills 3, 11, 19 and so on.
            for (unsigned int y = t; y < height; y += threads)
                base.Row(out, y);
        });
    for (std::thread& th : pool)
        th.join();

    for (unsigned int by = 0; by * kBlock < height; ++by)
        for (unsigned int bx = 0; bx * kBlock < width; ++bx) {
            const int bw = int(std::min(kBlock, width - bx * kBlock));
            const int bh = int(std::min(kBlock, height - by * kBlock));
            const std::string name = "R" + std::to_string(by) + " C" + std::to_string(bx);
            const std::string origin =
                std::to_string(bx * kBlock) + "," + std::to_string(by * kBlock);
            // A full block named "R0 C0" allows (512 - 24) / 30 = 16, capped to 10. A block under
            // 24 pixels wide gives 0 or less and is skipped.
            int big = std::min(10, (bw - 24) / (int(name.size()) * 6));
            big = std::min(big, (bh - 24) / 14);
            if (big < 1)
                continue; // a sliver of a block: no room for a label
            const int small = std::max(1, big / 2);
            const int x0 = int(bx * kBlock), y0 = int(by * kBlock);
            // Centres both lines with a gap of 2 * big between them: for scales 10 and 5 in a full
            // block, (512 - 125) / 2 = 193 below its top.
            const int top = y0 + (bh - 7 * big - 7 * small - 2 * big) / 2;
            DrawText(out, x0 + (bw - TextWidth(name, big)) / 2, top, big, name);
            DrawText(out, x0 + (bw - TextWidth(origin, small)) / 2, top + 9 * big, small, origin);
        }
    return true;
}

} // namespace qview
