/*
 * Predicts in floating point the colour of each frame pixel when image layers are blended over a
 * background, then holds a read-back frame against that. Expect takes each pixel centre back into
 * every layer's image and blends the texels found there in list order. Its slack array carries the
 * verdict to Compare: a tolerance for the pixel, or a mark that rounding could decide its colour
 * and it must be skipped. Both count rows from the bottom.
 */
#include "expect.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qcheck {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Shares the slack array with real tolerances, which are only 0 or 3, so it can't be mistaken for
// one.
constexpr std::uint8_t kUnknown = 255;

// How near (in frame units) a texel or image edge may pass a pixel centre
// before the pixel is left unchecked: rasterisers snap vertices to a sub-pixel
// grid (1/256 on Mesa) and interpolate texture coordinates in floats.
constexpr double kFrameSlack = 1.0 / 256.0;

} // namespace

// The first layer lies lowest. Zoom must be above zero, as it divides both the offsets and the
// margin.
Expected Expect(int width, int height, const std::uint8_t background[3],
                const std::vector<Placement>& layers)
{
    Expected e;
    e.width = width;
    e.height = height;
    const std::size_t n = std::size_t(width) * height;
    e.rgb.resize(n * 3);
    e.slack.assign(n, 0);
    for (int j = 0; j < height; ++j)
        for (int i = 0; i < width; ++i) {
            const std::size_t k = std::size_t(j) * width + i;
            double colour[3] = {double(background[0]), double(background[1]),
                                double(background[2])};
            bool unknown = false, blended = false;
            const double sx = i + 0.5, sy = j + 0.5;
            for (const Placement& l : layers) {
                const qview::Image& img = *l.image;
                // Back from the frame into image pixels (x right, y down).
                const double a = -l.angle * kPi / 180.0;
                const double dx = sx - l.fx, dy = sy - l.fy;
                // Turning by the negated angle and dividing by zoom undoes the placement. With
                // angle 0, zoom 2, fx = 10 and px = 0, pixel 13 has its centre at 13.5, which
                // gives 1.75, so texel column 1.
                const double rx = (std::cos(a) * dx - std::sin(a) * dy) / l.zoom;
                const double ry = (std::sin(a) * dx + std::cos(a) * dy) / l.zoom;
                const double qx = l.px + rx, qy = l.py - ry;
                // The margin in image pixels: 1/256 at zoom 1, 1/1024 at zoom 4. Below zoom 1/128
                // it exceeds half a texel and no pixel inside the layer can be known.
                const double eps = kFrameSlack / l.zoom;
                if (qx < -eps || qy < -eps || qx > img.width + eps || qy > img.height + eps)
                    continue; // clearly outside this layer
                // What passes lies at least eps inside the image, so the conversion to unsigned
                // below stays within its bounds.
                if (qx < eps || qy < eps || qx > img.width - eps || qy > img.height - eps) {
                    unknown = true;
                    break;
                }
                const double fx = qx - std::floor(qx), fy = qy - std::floor(qy);
                // Close to a texel border either neighbour may be drawn: at zoom 1, qx = 5.002
                // could show column 4 or 5.
                if (fx < eps || fx > 1.0 - eps || fy < eps || fy > 1.0 - eps) {
                    unknown = true;
                    break;
                }
                const std::uint8_t* t = img.at(unsigned(qx), unsigned(qy)); // BGRA
                const double alpha = (t[3] / 255.0) * (l.alpha / 255.0);
                const double src[3] = {double(t[2]), double(t[1]), double(t[0])};
                for (int c = 0; c < 3; ++c)
                    colour[c] = src[c] * alpha + colour[c] * (1.0 - alpha);
                // Stays set even if an opaque layer follows, so such a pixel keeps the wider
                // tolerance.
                if (alpha < 1.0)
                    blended = true;
            }
            if (unknown) {
                e.slack[k] = kUnknown;
                continue;
            }
            for (int c = 0; c < 3; ++c)
                e.rgb[k * 3 + c] = std::uint8_t(std::lround(colour[c]));
            // Eight-bit blending rounds at each step (and the library's
            // opacity is multiplied in as a colour).
            e.slack[k] = blended ? 3 : 0;
            ++e.known;
        }
    return e;
}

// Needs four bytes per expected pixel in rgba; alpha isn't compared.
Comparison Compare(const Expected& e, const std::vector<std::uint8_t>& rgba)
{
    Comparison r;
    for (int j = 0; j < e.height; ++j)
        for (int i = 0; i < e.width; ++i) {
            const std::size_t k = std::size_t(j) * e.width + i;
            if (e.slack[k] == kUnknown)
                continue;
            ++r.checked;
            bool bad = false;
            // With slack 3, an expected 100 accepts 97 to 103. A pixel counts once however many
            // channels are off.
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(rgba[k * 4 + c]) - int(e.rgb[k * 3 + c])) > e.slack[k])
                    bad = true;
            if (!bad)
                continue;
            // The increment comes after the test, so only the first wrong pixel, lowest row first,
            // is described while all are counted.
            if (r.wrong++ == 0) {
                char buf[160];
                std::snprintf(buf, sizeof buf,
                              "frame pixel (%d, %d) from the bottom-left: got %u,%u,%u, "
                              "expected %u,%u,%u",
                              i, j, rgba[k * 4], rgba[k * 4 + 1], rgba[k * 4 + 2], e.rgb[k * 3],
                              e.rgb[k * 3 + 1], e.rgb[k * 3 + 2]);
                r.firstWrong = buf;
            }
        }
    return r;
}

} // namespace qcheck
