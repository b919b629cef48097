// Files with random access, opened as a TileSource by the platform's reader
// (tiles_vips.cpp on Linux, tiles_wic.cpp on Windows).
#ifndef QUORL_VIEW_TILES_H
#define QUORL_VIEW_TILES_H

#include <cstdint>
#include <memory>
#include <string>

#include "sources/tile_source.h"

namespace qview {

// A source for the file when it has random access. Three outcomes:
// - *out set, result None: read it by regions;
// - *out empty, result None: no random access (a plain JPEG or PNG, a
//   stripped TIFF, a format the platform's reader does not read): stream or
//   decode it whole;
// - an error: the file is missing, damaged, or its pyramid is unusable.
// On Linux a ".dzi" file is opened as a Deep Zoom folder.
LoadResult OpenTiledSource(const FileProbe& file, std::unique_ptr<TileSource>* out);

// The same for a file not opened yet.
inline LoadResult OpenTiledSource(const std::string& path, std::unique_ptr<TileSource>* out)
{
    const FileProbe file(path);
    return OpenTiledSource(file, out);
}

// n > after such that both sides are the full size halved n times, rounding
// down or up at each step (anything from floor(W / 2^n) to ceil(W / 2^n));
// 0 if there is none: the directory is a label, a macro or a thumbnail.
inline int HalvingSteps(std::uint64_t fullW, std::uint64_t fullH, std::uint64_t w, std::uint64_t h,
                        int after)
{
    if (w == 0 || h == 0)
        return 0;
    for (int n = after + 1; n < 40; ++n) {
        const std::uint64_t d = std::uint64_t(1) << n;
        const std::uint64_t loW = fullW / d, hiW = (fullW + d - 1) / d;
        const std::uint64_t loH = fullH / d, hiH = (fullH + d - 1) / d;
        if (loW <= w && w <= hiW && loH <= h && h <= hiH)
            return n;
        if (hiW < w || hiH < h)
            return 0;
    }
    return 0;
}

} // namespace qview

#endif
