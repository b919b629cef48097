// The decode tests' way of pulling a whole image out of a band source.
#ifndef QUORL_VIEW_TEST_READ_ALL_H
#define QUORL_VIEW_TEST_READ_ALL_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sources/decoder.h"

namespace qview {

// Reads the whole source in bands of 10 rows (not a multiple of the
// decoders' own chunks, in order, each once, as the viewer asks) into one
// BGRA image.
inline LoadResult ReadAll(BandSource& s, std::vector<std::uint8_t>* out)
{
    const std::size_t stride = std::size_t(s.width()) * 4;
    out->assign(stride * s.height(), 0);
    for (unsigned int y = 0; y < s.height(); y += 10) {
        const LoadResult r =
            s.ReadRows(y, std::min(10u, s.height() - y), out->data() + y * stride, stride);
        if (r.error != LoadError::None)
            return r;
    }
    return {};
}

// The largest difference in any channel between `px` (w x h, BGRA rows as
// ReadAll gives them) and what expected(x, y, want) puts in want[4].
template <class Expected>
int WorstDifference(const std::vector<std::uint8_t>& px, int w, int h, Expected expected)
{
    int worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t want[4];
            expected(x, y, want);
            const std::uint8_t* got = px.data() + (std::size_t(y) * w + x) * 4;
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::abs(int(got[k]) - int(want[k])));
        }
    return worst;
}

} // namespace qview

#endif
