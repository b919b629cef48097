// What a draw should put on screen, worked out independently of the library:
// every framebuffer pixel centre is mapped back through the placement into
// the source image. Pixels whose centre falls near a texel boundary or the
// image's edge are left out, since rasterisation may round either way there.
#ifndef QUORL_TEST_REFERENCE_H
#define QUORL_TEST_REFERENCE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "images.h"

namespace qtest {

// Column-major 4x4, as OpenGL keeps matrices.
using Mat4 = std::array<double, 16>;
Mat4 Identity();
Mat4 Multiply(const Mat4& a, const Mat4& b);
Mat4 Translation(double x, double y, double z);
Mat4 Rotation(double degrees, double x, double y, double z);

struct Placement {
    double tx = 0, ty = 0, tz = 0;
    double rx = 0, ry = 0, rz = 0;
    double sx = 1, sy = 1;
    std::uint8_t alpha = 255;
};

// The matrix the library is meant to build on top of the host's: rotations
// about x, y, z in that order of multiplication (z applied first), then the
// translation inside the rotated frame.
Mat4 PlacementMatrix(const Placement& p);

struct Expected {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // bottom-up rows, like glReadPixels
    std::vector<std::uint8_t> known; // 0 uncertain, 1 background, 2 image pixel
};

// `background` is the cleared framebuffer; `host` the matrix current at the
// draw (in a 1 unit per pixel projection); `frame` the full model matrix of
// the image frame (host x placement), so other orders can be checked too.
Expected RenderReference(const HostImage& img, const Placement& p, const Mat4& frame, int fbW,
                         int fbH, const std::array<std::uint8_t, 4>& background);

struct Comparison {
    int compared = 0;
    int comparedInside = 0; // of those, pixels showing the image
    int mismatched = 0;
    std::string firstMismatch;
};

// Compares within `tolerance` per channel; on mismatch writes expected and
// actual images as PNG under FailureDir() named after `name`.
Comparison Compare(const Expected& want, const std::vector<std::uint8_t>& actual, int tolerance,
                   const std::string& name);

} // namespace qtest

#endif
