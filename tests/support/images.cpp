/*
 * Builds patterned host images and feeds them to the library block by block, using the layout the
 * library itself reports.
 */
#include "images.h"

#include <cstdlib>

namespace qtest {

HostImage::HostImage(unsigned int w, unsigned int h, int extraRowBytes, std::uint8_t padding)
    : width(w), height(h), stride(int(w * 4) + extraRowBytes),
      bytes(std::size_t(stride) * h, padding)
{
}

Bgra PatternPixel(unsigned int x, unsigned int y, std::uint8_t alpha)
{
    // The channels wrap at 256, so without this term pixels 512 apart would look alike. At y 0, x
    // 0 gives blue 0, while x 512 has block 7 and gives 1543, stored as 7.
    const unsigned int block = (x / 512) * 7 + (y / 512) * 13;
    return {std::uint8_t(x * 3 + block), std::uint8_t(y * 5 + 17),
            std::uint8_t((x + y) * 7 + block * 31), alpha};
}

HostImage PatternImage(unsigned int w, unsigned int h, std::uint8_t alpha, int extraRowBytes)
{
    HostImage img(w, h, extraRowBytes);
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
            img.set(x, y, PatternPixel(x, y, alpha));
    return img;
}

unsigned int CreateAndUpload(const QuorlApi& q, const HostImage& img)
{
    const unsigned int h = q.Create(img.width, img.height);
    // Handle 0 means that Create failed.
    if (h == 0)
        return 0;
    for (unsigned int r = 0; r < q.GetVBlocks(h); ++r)
        for (unsigned int c = 0; c < q.GetHBlocks(h); ++c) {
            unsigned int x = 0, y = 0, bw = 0, bh = 0;
            if (!q.GetBlockDem(h, r, c, &x, &y, &bw, &bh) ||
                !q.SetBlockPtr(h, r, c, img.at(x, y), img.stride))
                return 0;
        }
    return h;
}

std::string FailureDir()
{
    return "test-failures";
}

} // namespace qtest
