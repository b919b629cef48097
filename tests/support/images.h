// Host-side images for the tests: BGRA pixels as a host holds them, with a
// pattern that tells every pixel's position apart.
#ifndef QUORL_TEST_IMAGES_H
#define QUORL_TEST_IMAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "quorl_api.h"

namespace qtest {

struct Bgra {
    std::uint8_t b, g, r, a;
};

struct HostImage {
    unsigned int width = 0, height = 0;
    int stride = 0; // bytes per row, >= width * 4
    std::vector<std::uint8_t> bytes;

    HostImage() = default;
    // Extra bytes per row are filled with `padding` so that reading them shows.
    HostImage(unsigned int w, unsigned int h, int extraRowBytes = 0, std::uint8_t padding = 0xEE);

    std::uint8_t* at(unsigned int x, unsigned int y)
    {
        return bytes.data() + std::size_t(y) * stride + std::size_t(x) * 4;
    }
    const std::uint8_t* at(unsigned int x, unsigned int y) const
    {
        return bytes.data() + std::size_t(y) * stride + std::size_t(x) * 4;
    }
    Bgra pixel(unsigned int x, unsigned int y) const
    {
        const std::uint8_t* p = at(x, y);
        return {p[0], p[1], p[2], p[3]};
    }
    void set(unsigned int x, unsigned int y, Bgra c)
    {
        std::uint8_t* p = at(x, y);
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = c.a;
    }
};

// A pattern where blue, green and red vary with x, y and the block so that a
// misplaced, mirrored or missing block shows; alpha as given.
Bgra PatternPixel(unsigned int x, unsigned int y, std::uint8_t alpha = 255);
HostImage PatternImage(unsigned int w, unsigned int h, std::uint8_t alpha = 255,
                       int extraRowBytes = 0);

// Registers `img` under a new handle and hands over every block; 0 on failure.
unsigned int CreateAndUpload(const QuorlApi& q, const HostImage& img);

// Directory for images written on a failed comparison.
std::string FailureDir();

} // namespace qtest

#endif
