/*
 * Turns the library's block queries for a registered handle into a summary, and that summary into
 * console text. DescribeGrid walks the grid block by block, adding up image size, texture sizes
 * and texel bytes; FormatLayout reads only the filled Layout and asks the library nothing. The
 * texture sizes are worked out with the pyramid's Pow2, not queried.
 */
#include "drawing/layout.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <quorl/quorl.h>

#include "drawing/pyramid.h"

namespace qview {

namespace {

double MiB(std::uint64_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

} // namespace

// Filled in a local and copied out at the end, so a refused block query leaves *out as it was.
bool DescribeGrid(unsigned int handle, Layout* out)
{
    Layout l;
    l.columns = QuorlGetHBlocks(handle);
    l.rows = QuorlGetVBlocks(handle);
    std::map<std::pair<unsigned, unsigned>, unsigned> sizes;
    for (unsigned int r = 0; r < l.rows; ++r)
        for (unsigned int c = 0; c < l.columns; ++c) {
            unsigned int x, y, w, h;
            if (!QuorlGetBlockDem(handle, r, c, &x, &y, &w, &h))
                return false;
            // Widths are summed along the first row only, and heights down the first column only,
            // or each would be counted several times.
            if (r == 0)
                l.width += w;
            if (c == 0)
                l.height += h;
            if (w == 512 && h == 512)
                ++l.fullBlocks;
            else
                ++l.partialBlocks;
            // A 1300 x 700 image has columns of 512, 512 and 276 and rows of 512 and 188: three
            // 512 x 512 textures and three 512 x 256.
            const unsigned int tw = Pow2(w), th = Pow2(h);
            ++sizes[{tw, th}];
            l.textureBytes += std::uint64_t(tw) * th * 4;
        }
    l.imageBytes = std::uint64_t(l.width) * l.height * 4;
    for (const auto& [wh, n] : sizes)
        l.textures.push_back({wh.first, wh.second, n});
    // Equal counts put the larger texture first; sizes that still tie keep the map's order.
    std::stable_sort(l.textures.begin(), l.textures.end(), [](const auto& a, const auto& b) {
        if (a.count != b.count)
            return a.count > b.count;
        return std::uint64_t(a.width) * a.height > std::uint64_t(b.width) * b.height;
    });
    *out = l;
    return true;
}

std::string FormatLayout(const Layout& l)
{
    char buf[256];
    std::ostringstream o;
    std::snprintf(buf, sizeof buf, "image        %u x %u pixels (%.1f Mpixel, %.1f MiB BGRA)\n",
                  l.width, l.height, double(l.width) * l.height / 1e6, MiB(l.imageBytes));
    o << buf;
    const unsigned int total = l.columns * l.rows;
    std::snprintf(buf, sizeof buf,
                  "blocks       %u columns x %u rows = %u (%u full 512 x 512, %u partial)\n",
                  l.columns, l.rows, total, l.fullBlocks, l.partialBlocks);
    o << buf;
    if (total > 0) {
        // Needs a non-empty grid, as columns - 1 would wrap at 0. Width 1300 in three columns
        // leaves 1300 - 1024 = 276.
        const unsigned int lastW = l.width - (l.columns - 1) * 512;
        const unsigned int lastH = l.height - (l.rows - 1) * 512;
        std::snprintf(buf, sizeof buf, "edge blocks  last column %u wide, last row %u high\n",
                      lastW, lastH);
        o << buf;
    }
    o << "textures    ";
    for (const auto& t : l.textures) {
        std::snprintf(buf, sizeof buf, " %u x %u: %u", t.width, t.height, t.count);
        o << buf;
    }
    o << "\n";
    const std::uint64_t waste = l.textureBytes - l.imageBytes;
    std::snprintf(buf, sizeof buf, "padding      %.1f MiB (%.1f%% of texture memory)\n", MiB(waste),
                  l.textureBytes ? 100.0 * double(waste) / double(l.textureBytes) : 0.0);
    o << buf;
    std::snprintf(buf, sizeof buf, "texture mem  %.1f MiB (%llu bytes)\n", MiB(l.textureBytes),
                  static_cast<unsigned long long>(l.textureBytes));
    o << buf;
    return o.str();
}

} // namespace qview
