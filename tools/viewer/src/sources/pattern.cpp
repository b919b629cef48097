/*
 * Builds the whole test image by allocating it once, then letting up to 16 threads claim tile
 * numbers from a shared counter and draw each tile straight into its own rectangle of the buffer.
 */
#include "sources/pattern.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sources/pattern_tiles.h"

namespace qview {

// Level 0 of the tiled pattern, a tile at a time, in threads (the tiles
// depend on nothing but their place).
bool MakeTestPattern(unsigned int width, unsigned int height, Image* out)
{
    if (!AllocateImage(width, height, out))
        return false;
    const std::unique_ptr<TileSource> tiles = PatternTiles(width, height);
    if (!tiles)
        return true; // nothing to draw
    // Rounds up; a zero side would wrap here, but AllocateImage has already refused it.
    const unsigned int cols = (width - 1) / kTileSide + 1;
    const std::uint64_t count = std::uint64_t(cols) * ((height - 1) / kTileSide + 1);
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ok{true};
    // hardware_concurrency may give 0 when the count is unknown.
    const unsigned int threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // Tiles are numbered row by row: with 3 columns, 7 is column 1, row 2.
            for (std::uint64_t i; (i = next++) < count;) {
                const unsigned int x = unsigned(i % cols) * kTileSide;
                const unsigned int y = unsigned(i / cols) * kTileSide;
                const LoadResult r = tiles->ReadRegion(0, x, y, std::min(kTileSide, width - x),
                                                       std::min(kTileSide, height - y),
                                                       out->at(x, y), std::size_t(width) * 4);
                if (r.error != LoadError::None)
                    ok = false;
            }
        });
    for (std::thread& th : pool)
        th.join();
    // Only after the joins, since the threads write into the buffer this frees.
    if (!ok)
        *out = Image{};
    return ok;
}

} // namespace qview
