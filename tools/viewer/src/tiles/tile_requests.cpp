/*
 * Turns a view into an ordered queue of tiles to load. The frame's corners are mapped back into
 * level-0 pixels as a polygon, the grid's tiles overlapping it are collected level by level, and
 * Replace ranks them and swaps them in for the previous list. Workers then take keys from the
 * front, and each taken key stays in flight until Settle is called for it. The grid is constant
 * once built and is read without a lock, while the queue, the in-flight, failed and unwanted sets,
 * the generation and the closed flag share one mutex.
 */
#include "tiles/tile_requests.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "sources/tiles.h"

namespace qview {

std::string ToString(const TileKey& k)
{
    return "level " + std::to_string(k.level) + " tile (" + std::to_string(k.col) + ", " +
           std::to_string(k.row) + ")";
}

// ---- Grid ------------------------------------------------------------------

TileGrid::TileGrid(std::vector<LevelSize> levels, unsigned int side)
    : levels_(std::move(levels)), side_(std::clamp(side, 16u, kTileSide))
{
    // The halving count rather than the ratio itself: a level rounded up
    // (1001 wide over 501) is placed where the one it is stands for, as
    // ordinary pyramids always were, one octave a level.
    int steps = 0;
    // Level 0 always pushes 0.0, so octaves_.back() exists for each later level. Where no halving
    // count is found the ratio decides: 1000 over 300 gives log2(3.33), about 1.74.
    for (unsigned int n = 0; n < levels_.size(); ++n) {
        const LevelSize l0 = levels_[0], l = levels_[n];
        double o = 0.0;
        if (n > 0) {
            steps = HalvingSteps(l0.width, l0.height, l.width, l.height, steps);
            o = steps > 0 ? double(steps) : std::log2(std::max(scaleX(n), 1.0));
            // Written as negated comparisons so that NaN fails them too. Taking the previous value
            // keeps the list from falling, and the bound of 64 keeps the conversion to int below
            // in range.
            if (!(o >= octaves_.back()) || !(o < 64.0)) // a side of 0 among them
                o = octaves_.back();
            // Carried into the next level's HalvingSteps call, as a whole number even when the
            // octave is a fraction: 1.74 passes on 1.
            steps = int(std::floor(o));
        }
        octaves_.push_back(o);
    }
}

TileGrid TileGrid::Of(const TileSource& source)
{
    std::vector<LevelSize> sizes;
    for (unsigned int n = 0; n < source.levels(); ++n)
        sizes.push_back(source.level(n));
    return TileGrid(std::move(sizes), source.tileSide());
}

unsigned int TileGrid::columns(unsigned int level) const
{
    // Division rounded up: 1001 pixels in tiles of 256 make (1001 + 255) / 256 = 4 columns, the
    // last one partial. A width of 0 gives no columns. The constructor's clamp keeps side_ from
    // being 0.
    return (levels_[level].width + side_ - 1) / side_;
}

unsigned int TileGrid::rows(unsigned int level) const
{
    return (levels_[level].height + side_ - 1) / side_;
}

bool TileGrid::valid(const TileKey& k) const
{
    // The level is tested first because columns and rows index levels_ unchecked.
    return k.level < levels_.size() && k.col < columns(k.level) && k.row < rows(k.level);
}

// The key must be valid: past the edge the unsigned subtractions would wrap. For 1001 pixels in
// tiles of 256, column 3 starts at 768 and is 233 wide.
TileRect TileGrid::bounds(const TileKey& k) const
{
    const LevelSize s = levels_[k.level];
    TileRect r;
    r.x = k.col * side_;
    r.y = k.row * side_;
    r.w = std::min(side_, s.width - r.x);
    r.h = std::min(side_, s.height - r.y);
    return r;
}

double TileGrid::scaleX(unsigned int level) const
{
    // The division is done in double, so a level rounded up keeps its true ratio: 1001 over 501 is
    // about 1.998, not 2.
    return double(levels_[0].width) / levels_[level].width;
}

double TileGrid::scaleY(unsigned int level) const
{
    return double(levels_[0].height) / levels_[level].height;
}

AreaRect TileGrid::area(const TileKey& k) const
{
    const TileRect b = bounds(k);
    const double sx = scaleX(k.level), sy = scaleY(k.level);
    // The far edge is formed as (x + w) * scale, the same product the next tile uses for its near
    // edge, so neighbours share that coordinate exactly. With 1001 over 501 and tiles of 256,
    // column 0 ends and column 1 begins at about 511.49.
    return {b.x * sx, b.y * sy, (b.x + b.w) * sx, (b.y + b.h) * sy};
}

// ---- Covering tiles ----------------------------------------------------------

namespace {

// Separating axes between a convex polygon and an axis-aligned rectangle:
// the two axes and every edge's normal. Touching is not overlapping.
bool Overlaps(const std::vector<Point>& poly, const AreaRect& r)
{
    // The loop projects onto the polygon's edge normals. The rectangle's own axes are settled by
    // CoveringTiles, whose range of columns and rows comes from the polygon's bounding box.
    // Consecutive corners must differ: a zero-length edge has a zero normal, which makes both
    // extents 0 and reports no overlap.
    const Point corners[4] = {{r.x0, r.y0}, {r.x1, r.y0}, {r.x1, r.y1}, {r.x0, r.y1}};
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i], b = poly[(i + 1) % poly.size()];
        // Reversing the winding negates the normal for both shapes alike, so the comparison of
        // their extents comes out the same.
        const double nx = b.y - a.y, ny = a.x - b.x;
        // The points' extent along the normal: {min, max}.
        const auto span = [nx, ny](const Point* p, std::size_t n) {
            std::pair<double, double> s{std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()};
            for (std::size_t j = 0; j < n; ++j) {
                const double d = p[j].x * nx + p[j].y * ny;
                s = {std::min(s.first, d), std::max(s.second, d)};
            }
            return s;
        };
        const auto ps = span(poly.data(), poly.size()), rs = span(corners, 4);
        if (ps.second <= rs.first || rs.second <= ps.first)
            return false;
    }
    return true;
}

} // namespace

std::vector<TileKey> CoveringTiles(const TileGrid& grid, const std::vector<Point>& visible,
                                   unsigned int level)
{
    std::vector<TileKey> out;
    if (visible.size() < 3 || level >= grid.levels() || grid.level(level).width == 0 ||
        grid.level(level).height == 0)
        return out;
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const Point& p : visible) {
        // Infinite or NaN corners must not reach the conversions to unsigned below, which are
        // undefined for them.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return out;
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    const LevelSize l0 = grid.level(0);
    x0 = std::max(x0, 0.0);
    y0 = std::max(y0, 0.0);
    x1 = std::min(x1, double(l0.width));
    y1 = std::min(y1, double(l0.height));
    // Clamping to the image leaves an empty or reversed box when the polygon lies wholly outside
    // it.
    if (!(x1 > x0 && y1 > y0))
        return out;
    // The box's tiles, then each one against the polygon itself: a turned
    // view's box holds up to twice the tiles it shows.
    const double tw = grid.side() * grid.scaleX(level), th = grid.side() * grid.scaleY(level);
    const unsigned int cols = grid.columns(level), rows = grid.rows(level);
    const auto first = [](double v, double side) { return unsigned(std::floor(v / side)); };
    // Ceiling minus one leaves out a tile the box only touches: with tiles 1024 wide, a right edge
    // at 2048 gives column 1, and 2049 gives column 2.
    const auto last = [](double v, double side, unsigned int n) {
        const double c = std::ceil(v / side) - 1;
        return c < 0 ? 0u : std::min(n - 1, unsigned(c));
    };
    // Limiting to cols - 1 guards against a quotient rounded up at the far edge. The early return
    // for empty levels ensures there is at least one column and one row.
    const unsigned int c0 = std::min(first(x0, tw), cols - 1), c1 = last(x1, tw, cols);
    const unsigned int r0 = std::min(first(y0, th), rows - 1), r1 = last(y1, th, rows);
    for (unsigned int r = r0; r <= r1; ++r)
        for (unsigned int c = c0; c <= c1; ++c) {
            const TileKey k{level, c, r};
            if (Overlaps(visible, grid.area(k)))
                out.push_back(k);
        }
    return out;
}

std::vector<std::vector<TileKey>>
CoveringLevels(const TileGrid& grid, const std::vector<Point>& visible, unsigned int finest)
{
    std::vector<std::vector<TileKey>> out;
    for (unsigned int n = finest; n < grid.levels(); ++n)
        out.push_back(CoveringTiles(grid, visible, n));
    return out;
}

std::vector<TileKey> WantedTiles(const TileGrid& grid, const std::vector<Point>& visible,
                                 unsigned int finest)
{
    // Must come before levels() - 1, which would wrap for an empty grid.
    if (grid.levels() == 0)
        return {};
    const std::vector<std::vector<TileKey>> levels =
        CoveringLevels(grid, visible, std::min(finest, grid.levels() - 1));
    std::vector<TileKey> out;
    // CoveringLevels lists the finest level first, so walking it backwards puts the coarsest
    // first.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        out.insert(out.end(), level->begin(), level->end());
    return out;
}

std::vector<Point> VisiblePolygon(const View& v, unsigned int imgW, unsigned int imgH,
                                  double frameW, double frameH, double margin)
{
    // The view's placement is affine: invert it from three points.
    Point o, ex, ey;
    FramePoint(v, imgW, imgH, 0, 0, &o.x, &o.y);
    FramePoint(v, imgW, imgH, 1, 0, &ex.x, &ex.y);
    FramePoint(v, imgW, imgH, 0, 1, &ey.x, &ey.y);
    // Now the frame vectors for one image pixel to the right and one down, the columns of the
    // matrix to invert.
    ex = {ex.x - o.x, ex.y - o.y};
    ey = {ey.x - o.x, ey.y - o.y};
    const double det = ex.x * ey.y - ey.x * ex.y;
    // A view that flattens the image to a line or point has no inverse. The empty polygon returned
    // makes CoveringTiles find nothing.
    if (!(std::fabs(det) > 0) || !std::isfinite(det))
        return {};
    std::vector<Point> out;
    const double m = margin;
    // Listed in order round the frame, so the result is a convex outline, as Overlaps needs.
    const Point frame[4] = {{-m, -m}, {frameW + m, -m}, {frameW + m, frameH + m}, {-m, frameH + m}};
    for (const Point& f : frame) {
        const double dx = f.x - o.x, dy = f.y - o.y;
        // Cramer's rule. With o = (0, 100), ex = (0.5, 0) and ey = (0, -0.5), det is -0.25 and
        // frame point (50, 50) gives dx = 50, dy = -50, hence pixel (100, 100).
        out.push_back({(dx * ey.y - ey.x * dy) / det, (ex.x * dy - dx * ex.y) / det});
    }
    return out;
}

// ---- Requests ------------------------------------------------------------------

TileRequests::TileRequests(TileGrid grid) : grid_(std::move(grid)) {}

std::uint64_t TileRequests::Replace(const std::vector<TileKey>& wanted, Point centre,
                                    const std::vector<TileKey>& later,
                                    std::optional<Point> laterCentre)
{
    struct Ranked {
        int group; // 0 wanted, 1 later
        TileKey key;
        double distance;
    };
    // Ranking uses only the arguments and the constant grid, so it is done before taking the lock
    // and does not hold up the workers.
    std::vector<Ranked> ranked;
    ranked.reserve(wanted.size() + later.size());
    const auto add = [&](const std::vector<TileKey>& keys, int group, Point from) {
        for (const TileKey& k : keys) {
            if (!grid_.valid(k))
                continue;
            const AreaRect a = grid_.area(k);
            const double dx = (a.x0 + a.x1) / 2 - from.x, dy = (a.y0 + a.y1) / 2 - from.y;
            // The squared distance orders tiles just as the distance would, without a square root.
            ranked.push_back({group, k, dx * dx + dy * dy});
        }
    };
    add(wanted, 0, centre);
    add(later, 1, laterCentre.value_or(centre));
    // Coarse before fine, then nearest the centre; ties by position so that
    // the order does not depend on how the frame listed them.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // The level is widened to a signed type before negation, so level 3 becomes -3 and sorts
        // ahead of level 0. Negated as unsigned, 0 would stay 0 and come first.
        return std::make_tuple(a.group, -std::int64_t(a.key.level), a.distance, a.key.row,
                               a.key.col) < std::make_tuple(b.group, -std::int64_t(b.key.level),
                                                            b.distance, b.key.row, b.key.col);
    });
    // Drops duplicates. A tile in both lists keeps its earlier place, among the wanted ones.
    std::set<TileKey> queued;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    next_ = 0;
    std::set<TileKey> named;
    for (const Ranked& r : ranked)
        if (inFlight_.count(r.key))
            named.insert(r.key);
    // Judges every tile in flight afresh against both lists, so one that was unwanted is wanted
    // again as soon as a list names it.
    for (const TileKey& k : inFlight_)
        if (named.count(k))
            unwanted_.erase(k);
        else
            unwanted_.insert(k);
    for (const Ranked& r : ranked) {
        const TileKey& k = r.key;
        // The closed_ test keeps the queue empty if a frame calls Replace after Close.
        if (!closed_ && !inFlight_.count(k) && !failed_.count(k) && queued.insert(k).second)
            queue_.push_back(k);
    }
    const std::uint64_t g = ++generation_;
    // Wakes all waiting workers, since one list can hold work for several.
    wake_.notify_all();
    return g;
}

// The caller must hold mutex_. Taken keys are passed over by advancing next_ rather than erased,
// so nothing in the queue is shifted. generation may be null, key may not.
bool TileRequests::TakeLocked(TileKey* key, std::uint64_t* generation)
{
    while (next_ < queue_.size()) {
        const TileKey k = queue_[next_++];
        if (inFlight_.count(k) || failed_.count(k))
            continue;
        inFlight_.insert(k);
        unwanted_.erase(k);
        *key = k;
        if (generation)
            *generation = generation_;
        return true;
    }
    return false;
}

bool TileRequests::Take(TileKey* key, std::uint64_t* generation)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting releases the lock, and another worker may empty the queue before this one wakes, so
    // both conditions are tested again each time.
    for (;;) {
        if (closed_)
            return false;
        if (TakeLocked(key, generation))
            return true;
        wake_.wait(lock);
    }
}

bool TileRequests::TryTake(TileKey* key, std::uint64_t* generation)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && TakeLocked(key, generation);
}

// Only failures are remembered. A tile settled as loaded is queued again if a later Replace names
// it, so the caller leaves out of its lists what it already holds.
void TileRequests::Settle(const TileKey& key, bool failed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(key);
    unwanted_.erase(key);
    if (failed)
        failed_.insert(key);
}

void TileRequests::ForgetFailures(const std::set<TileKey>& wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // erase returns the following iterator, which keeps the walk valid while entries are removed.
    for (auto it = failed_.begin(); it != failed_.end();)
        it = wanted.count(*it) ? std::next(it) : failed_.erase(it);
}

bool TileRequests::unwanted(const TileKey& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return unwanted_.count(key) > 0;
}

// Tiles in flight are left as they are, so workers can still Settle them after closing.
void TileRequests::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    queue_.clear();
    next_ = 0;
    wake_.notify_all();
}

bool TileRequests::failed(const TileKey& key) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_.count(key) != 0;
}

std::size_t TileRequests::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    // Starts at next_, as the entries before it have been handed out already.
    for (std::size_t i = next_; i < queue_.size(); ++i)
        n += !inFlight_.count(queue_[i]) && !failed_.count(queue_[i]);
    return n;
}

std::size_t TileRequests::inFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.size();
}

std::uint64_t TileRequests::generation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 until the first Replace, then one more for each call, even one with empty lists.
    return generation_;
}

} // namespace qview
