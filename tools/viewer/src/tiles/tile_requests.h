// Which tiles a frame wants and in what order they are to be loaded. A
// frame names the tiles it would draw (the visible ones at its levels and at
// every coarser level under them); workers take them coarse level first, so
// that something covers the whole view soon, and within a level nearest the
// view's centre first, where the user looks. When the view moves on, the
// next frame's list replaces the last one whole: a tile the view no longer
// shows is never read.
//
// Coordinates: "level-0 pixels" are those of the stored full-size image,
// x right and y down from its top-left corner, before any orientation.
#ifndef QUORL_VIEW_TILE_REQUESTS_H
#define QUORL_VIEW_TILE_REQUESTS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drawing/view.h"
#include "sources/tile_source.h"

namespace qview {

struct TileKey {
    unsigned int level = 0, col = 0, row = 0;
};
inline bool operator==(const TileKey& a, const TileKey& b)
{
    return a.level == b.level && a.col == b.col && a.row == b.row;
}
inline bool operator!=(const TileKey& a, const TileKey& b)
{
    return !(a == b);
}
inline bool operator<(const TileKey& a, const TileKey& b)
{
    if (a.level != b.level)
        return a.level < b.level;
    if (a.row != b.row)
        return a.row < b.row;
    return a.col < b.col;
}
struct TileKeyHash {
    std::size_t operator()(const TileKey& k) const
    {
        std::uint64_t h = (std::uint64_t(k.level) << 58) ^ (std::uint64_t(k.row) << 29) ^ k.col;
        h *= 0x9E3779B97F4A7C15ull;
        return std::size_t(h ^ (h >> 29));
    }
};
std::string ToString(const TileKey& k);

// A rectangle of one level's pixels.
struct TileRect {
    unsigned int x = 0, y = 0, w = 0, h = 0;
};
// A rectangle in level-0 pixels, which a coarser level's tile covers only
// in fractions of its pixels.
struct AreaRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct Point {
    double x = 0, y = 0;
};

// The tile grid of a pyramid, from the source's own level sizes.
class TileGrid {
  public:
    TileGrid() = default;
    // Cut into squares of `side` (kept within 16 and kTileSide).
    explicit TileGrid(std::vector<LevelSize> levels, unsigned int side = kTileSide);
    // The source's levels, cut as it asks (TileSource::tileSide).
    static TileGrid Of(const TileSource& source);

    unsigned int side() const { return side_; }
    unsigned int levels() const { return unsigned(levels_.size()); }
    LevelSize level(unsigned int n) const { return levels_[n]; }
    unsigned int columns(unsigned int level) const;
    unsigned int rows(unsigned int level) const;
    bool valid(const TileKey& k) const;
    // The tile's pixels in its level: side() square, less at the right and
    // bottom edges.
    TileRect bounds(const TileKey& k) const;
    // The area of level 0 the tile is drawn over (each level is stretched
    // over the full-size image, whatever the rounding of its size).
    AreaRect area(const TileKey& k) const;
    // Level-0 pixels per pixel of `level`, in x and y.
    double scaleX(unsigned int level) const;
    double scaleY(unsigned int level) const;
    // Each level's place in octaves below level 0, for choosing the levels
    // a zoom draws: n for a level that is level 0 halved n times (each
    // halving rounded either way), whatever the steps between levels; else
    // log2 of scaleX. Never falling.
    const std::vector<double>& octaves() const { return octaves_; }

  private:
    std::vector<LevelSize> levels_;
    std::vector<double> octaves_;
    unsigned int side_ = kTileSide;
};

// The tiles of `level` that a convex polygon (level-0 pixels, either
// winding; two or fewer points give nothing) overlaps, row by row. A tile
// that only touches the polygon along an edge or at a corner is left out.
std::vector<TileKey> CoveringTiles(const TileGrid& grid, const std::vector<Point>& visible,
                                   unsigned int level);

// The covering tiles of `finest` and of every coarser level, a list a
// level, finest first (none for a level beyond the grid's).
std::vector<std::vector<TileKey>>
CoveringLevels(const TileGrid& grid, const std::vector<Point>& visible, unsigned int finest);

// What a frame would draw: CoveringLevels' tiles (`finest` kept inside the
// grid), coarsest level first.
std::vector<TileKey> WantedTiles(const TileGrid& grid, const std::vector<Point>& visible,
                                 unsigned int finest);

// The part of the stored image a frame of frameW x frameH units shows in
// view `v`: the frame's corners in level-0 pixels (a parallelogram, turned
// and mirrored as the view draws the image; it may reach beyond the image).
// With a margin, the frame grown by that many units on every side.
std::vector<Point> VisiblePolygon(const View& v, unsigned int imgW, unsigned int imgH,
                                  double frameW, double frameH, double margin = 0);

// The queue of wanted tiles the workers take from; safe to use from any
// thread. A tile is handed to one worker at a time: once taken it is in
// flight until Settle, and a Replace naming it meanwhile does not ask for
// it again. A tile whose read failed is never asked for again.
class TileRequests {
  public:
    explicit TileRequests(TileGrid grid);

    // The frame's wanted tiles (keys outside the grid are ignored) and the
    // centre of its view in level-0 pixels, for the order; then, after all
    // of them, the `later` ones (read ahead of the view), in the same order
    // among themselves, nearest `laterCentre` first (where the view is
    // going; `centre` without it). Everything not taken yet from the last
    // list is dropped. Returns the new generation.
    std::uint64_t Replace(const std::vector<TileKey>& wanted, Point centre,
                          const std::vector<TileKey>& later = {},
                          std::optional<Point> laterCentre = std::nullopt);

    // Waits for the first wanted tile and takes it: false once closed.
    bool Take(TileKey* key, std::uint64_t* generation);
    // Takes without waiting; false when nothing is wanted now.
    bool TryTake(TileKey* key, std::uint64_t* generation);

    // The tile taken is no longer in flight: loaded (the frame now sees it
    // as resident or dropped it) or failed for good.
    void Settle(const TileKey& key, bool failed);

    // Drops every wanted tile and wakes every Take, for good.
    void Close();

    bool failed(const TileKey& key) const;
    // Failed tiles other than `wanted` are no longer failed: asked for
    // again when a later list names them.
    void ForgetFailures(const std::set<TileKey>& wanted);
    // In flight, and left out of every list since it was taken: the view
    // has moved on, and a read that can stop early may.
    bool unwanted(const TileKey& key) const;
    std::size_t pending() const;
    std::size_t inFlight() const;
    std::uint64_t generation() const;
    const TileGrid& grid() const { return grid_; }

  private:
    bool TakeLocked(TileKey* key, std::uint64_t* generation);

    const TileGrid grid_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<TileKey> queue_; // best first, nothing in flight or failed
    std::size_t next_ = 0;       // queue_[next_..] is still wanted
    std::set<TileKey> inFlight_, failed_;
    std::set<TileKey> unwanted_; // of inFlight_
    std::uint64_t generation_ = 0;
    bool closed_ = false;
};

} // namespace qview

#endif
