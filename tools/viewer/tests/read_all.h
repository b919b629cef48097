// The decode tests' way of pulling a whole image out of a band source.
#ifndef QUORL_VIEW_TEST_READ_ALL_H
#define QUORL_VIEW_TEST_READ_ALL_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "decoder.h"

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

} // namespace qview

#endif
