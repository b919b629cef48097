// What a frame must look like, worked out from the source image's pixels:
// every frame pixel's centre is mapped back into the image by the intended
// placement (independently of how the viewer turns that placement into
// library calls) and the texel found there is blended as OpenGL would.
#ifndef QUORL_VIEW_EXPECT_H
#define QUORL_VIEW_EXPECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "sources/image.h"

namespace qcheck {

// The frame point (fx, fy) - units, origin bottom-left, y up - shows the
// image point (px, py) - pixels from the image's top-left corner, y down;
// one image pixel is `zoom` units, turned by `angle` degrees counter-clockwise
// about that point.
struct Placement {
    const qview::Image* image;
    double fx, fy, px, py;
    double zoom, angle;
    int alpha;
};

struct Expected {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;   // rows bottom-up as read back
    std::vector<std::uint8_t> slack; // per pixel: 255 = unknown, else tolerance
    std::size_t known = 0;           // pixels that are checked
};

Expected Expect(int width, int height, const std::uint8_t background[3],
                const std::vector<Placement>& layers);

struct Comparison {
    std::size_t checked = 0, wrong = 0;
    std::string firstWrong; // where and what, for the failure message
};

// `rgba` as read back: rows bottom-up, 4 bytes per pixel (alpha ignored).
Comparison Compare(const Expected& e, const std::vector<std::uint8_t>& rgba);

} // namespace qcheck

#endif
