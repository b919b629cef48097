/*
 * Works out in double precision what a draw should leave in the framebuffer and compares that with
 * the pixels read back. PlacementMatrix composes its matrix from the small helpers, while
 * RenderReference takes a finished frame matrix, inverts its x/y part and samples the source image
 * at each pixel centre. It records in known how far each result can be relied on, and Compare uses
 * that to skip uncertain pixels. On a mismatch Compare also saves both images through WritePng.
 */
#include "reference.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include "png_write.h"

namespace qtest {

Mat4 Identity()
{
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}

// For column vectors the product applies b first, then a. Row rr of column c is stored at index c
// * 4 + rr.
Mat4 Multiply(const Mat4& a, const Mat4& b)
{
    Mat4 r{};
    for (int c = 0; c < 4; ++c)
        for (int rr = 0; rr < 4; ++rr) {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[k * 4 + rr] * b[c * 4 + k];
            r[c * 4 + rr] = s;
        }
    return r;
}

Mat4 Translation(double x, double y, double z)
{
    Mat4 m = Identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

Mat4 Rotation(double degrees, double x, double y, double z)
{
    // The axis may have any length except zero, which would turn the whole rotation part into NaN.
    const double len = std::sqrt(x * x + y * y + z * z);
    x /= len;
    y /= len;
    z /= len;
    const double a = degrees * 3.14159265358979323846 / 180.0;
    // A quarter turn about z gives c = 0, s = 1, t = 1, so m[1] = 1 and m[4] = -1: the x axis
    // turns onto the y axis.
    const double c = std::cos(a), s = std::sin(a), t = 1 - c;
    Mat4 m = Identity();
    m[0] = x * x * t + c;
    m[1] = y * x * t + z * s;
    m[2] = x * z * t - y * s;
    m[4] = x * y * t - z * s;
    m[5] = y * y * t + c;
    m[6] = y * z * t + x * s;
    m[8] = x * z * t + y * s;
    m[9] = y * z * t - x * s;
    m[10] = z * z * t + c;
    return m;
}

Mat4 PlacementMatrix(const Placement& p)
{
    Mat4 m = Rotation(p.rx, 1, 0, 0);
    m = Multiply(m, Rotation(p.ry, 0, 1, 0));
    m = Multiply(m, Rotation(p.rz, 0, 0, 1));
    // The translation is on the right, so it follows the rotated axes: with rz = 90 and tx = 10
    // the image moves 10 units along +y.
    return Multiply(m, Translation(p.tx, p.ty, p.tz));
}

Expected RenderReference(const HostImage& img, const Placement& p, const Mat4& frame, int fbW,
                         int fbH, const std::array<std::uint8_t, 4>& background)
{
    Expected e;
    e.width = fbW;
    e.height = fbH;
    e.rgba.resize(std::size_t(fbW) * fbH * 4);
    e.known.assign(std::size_t(fbW) * fbH, 1);
    // Image pixel (u, v) (v counted from the top row) sits at frame point
    // (u * sx, (h - v) * sy, 0); screen = frame * that. Solve the 2 x 2
    // system for (u, v) at each pixel centre.
    const double h = img.height;
    // These give screen x = ax * u + bx * v + cx, and likewise for y. The v terms are negative
    // because v counts downwards while the frame's y axis points up; the constant h * sy part goes
    // into cx and cy.
    const double ax = frame[0] * p.sx, bx = -frame[4] * p.sy;
    const double ay = frame[1] * p.sx, by = -frame[5] * p.sy;
    const double cx = frame[4] * h * p.sy + frame[12];
    const double cy = frame[5] * h * p.sy + frame[13];
    const double det = ax * by - bx * ay;
    // Rasterisers snap vertices to a sub-pixel grid (1/256 pixel or so).
    const double eps = 0.02;
    for (int Y = 0; Y < fbH; ++Y)
        for (int X = 0; X < fbW; ++X) {
            const std::size_t i = std::size_t(Y) * fbW + X;
            std::uint8_t* out = &e.rgba[i * 4];
            for (int k = 0; k < 4; ++k)
                out[k] = background[k];
            // A zero scale or a frame seen edge-on covers no area, so the pixel stays background
            // and still counts as certain.
            if (std::fabs(det) < 1e-12)
                continue;
            // Offsets of the pixel centre from (cx, cy), not the scale factors held in p.
            const double sx = X + 0.5 - cx, sy = Y + 0.5 - cy;
            // Cramer's rule. With an identity frame, unit scale and an image 4 pixels high, pixel
            // (0, 0) has sx = 0.5 and sy = -3.5, which gives u = 0.5 and v = 3.5: the bottom image
            // row.
            const double u = (by * sx - bx * sy) / det;
            const double v = (ax * sy - ay * sx) / det;
            const double fu = u - std::floor(u), fv = v - std::floor(v);
            const bool nearEdge = fu < eps || fu > 1 - eps || fv < eps || fv > 1 - eps;
            // Tested before nearEdge, so pixels well outside the image stay certain even where u
            // or v is close to a whole number.
            if (u < -eps || v < -eps || u > img.width + eps || v > h + eps) {
                continue;
            }
            if (nearEdge || u < 0 || v < 0 || u >= img.width || v >= h) {
                e.known[i] = 0;
                continue;
            }
            e.known[i] = 2;
            const Bgra s = img.pixel(unsigned(u), unsigned(v));
            // Texture modulated by (1, 1, 1, alpha / 255), then blended
            // with (SRC_ALPHA, ONE_MINUS_SRC_ALPHA) on all four channels.
            const double a = (s.a / 255.0) * (p.alpha / 255.0);
            // Alpha is itself multiplied by a when blending. An opaque texel with p.alpha = 128
            // over a zero background gives 128 * 128 / 255, about 64, in the alpha channel, while
            // a red of 255 becomes 128.
            const double src[4] = {double(s.r), double(s.g), double(s.b), a * 255.0};
            for (int k = 0; k < 4; ++k)
                out[k] = std::uint8_t(std::lround(src[k] * a + background[k] * (1 - a)));
        }
    return e;
}

namespace {
// The result is ignored, so a directory that already exists is no obstacle.
void MakeDir(const std::string& d)
{
#if defined(_WIN32)
    _mkdir(d.c_str());
#else
    mkdir(d.c_str(), 0755);
#endif
}

// Reverses the row order, since framebuffer rows start at the bottom and PNG rows at the top.
std::vector<std::uint8_t> TopDown(const std::vector<std::uint8_t>& rows, int w, int h)
{
    std::vector<std::uint8_t> out(rows.size());
    for (int y = 0; y < h; ++y)
        std::copy(rows.begin() + std::size_t(h - 1 - y) * w * 4,
                  rows.begin() + std::size_t(h - y) * w * 4, out.begin() + std::size_t(y) * w * 4);
    return out;
}
} // namespace

Comparison Compare(const Expected& want, const std::vector<std::uint8_t>& actual, int tolerance,
                   const std::string& name)
{
    Comparison c;
    // The actual buffer must hold four bytes for each entry of known; its size is not checked
    // here.
    for (std::size_t i = 0; i < want.known.size(); ++i) {
        const std::uint8_t* a = &actual[i * 4];
        const std::uint8_t* w = &want.rgba[i * 4];
        if (!want.known[i])
            continue;
        ++c.compared;
        if (want.known[i] == 2)
            ++c.comparedInside;
        bool same = true;
        for (int k = 0; k < 4; ++k)
            same = same && std::abs(int(a[k]) - int(w[k])) <= tolerance;
        if (!same) {
            // Only the first mismatch is described. With a width of 640, index 1290 is reported as
            // (10, 2).
            if (c.mismatched == 0) {
                char buf[160];
                std::snprintf(
                    buf, sizeof buf,
                    "first at (%d, %d) from the bottom: want %d %d %d %d, got %d %d %d %d",
                    int(i % want.width), int(i / want.width), w[0], w[1], w[2], w[3], a[0], a[1],
                    a[2], a[3]);
                c.firstMismatch = buf;
            }
            ++c.mismatched;
        }
    }
    if (c.mismatched) {
        MakeDir(FailureDir());
        WritePng(FailureDir() + "/" + name + "-expected.png", want.width, want.height,
                 TopDown(want.rgba, want.width, want.height));
        WritePng(FailureDir() + "/" + name + "-actual.png", want.width, want.height,
                 TopDown(actual, want.width, want.height));
        c.firstMismatch += " (images in " + FailureDir() + "/" + name + "-*.png)";
    }
    return c;
}

} // namespace qtest
