/*
 * Turns finished tiles into textures and finds them again for drawing, within a byte budget.
 * Upload pulls tiles from a callback and hands each to Add, which has MakeRoom evict old tiles
 * before it creates the texture. The map tiles_ owns the handles, while lru_ orders the unpinned
 * keys, and a lookup for drawing moves a key to its end. Pinned tiles have no entry in lru_, which
 * is what keeps eviction from reaching them. The sum in stats_.bytes has to change together with
 * tiles_, since MakeRoom decides by it alone.
 */
#include "tiles/tile_residency.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <quorl/quorl.h>

#include "drawing/pyramid.h"

namespace qview {

TextureOps LibraryTextureOps()
{
    TextureOps ops;
    ops.create = [](const std::uint8_t* pixels, std::size_t stride, unsigned int w,
                    unsigned int h) -> unsigned int {
        const unsigned int handle = QuorlCreate(w, h);
        if (handle == 0)
            return 0;
        // The image already exists here, so a failure has to destroy it before returning 0, or its
        // handle would be lost.
        if (!QuorlSetBlockPtr(handle, 0, 0, pixels, int(stride))) {
            QuorlDestroy(handle);
            return 0;
        }
        return handle;
    };
    ops.destroy = [](unsigned int handle) { QuorlDestroy(handle); };
    return ops;
}

std::uint64_t TileTextureBytes(unsigned int w, unsigned int h)
{
    // A 300 x 200 tile counts as 512 x 256 x 4 = 524288 bytes. The cast comes first so that the
    // whole product is taken in 64 bits.
    return std::uint64_t(Pow2(w)) * Pow2(h) * 4;
}

TileResidency::TileResidency(TileGrid grid, std::uint64_t budgetBytes, TextureOps ops, Clock clock)
    : grid_(std::move(grid)), budget_(budgetBytes), ops_(std::move(ops)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    // Nothing is pinned until the loop accepts a level. It stops at the first one that does not
    // qualify, so the pinned levels are one unbroken range and pinned() needs a single comparison.
    pinnedFrom_ = grid_.levels();
    std::uint64_t total = 0;
    for (unsigned int n = grid_.levels(); n-- > 0;) {
        const std::uint64_t tiles = std::uint64_t(grid_.columns(n)) * grid_.rows(n);
        if (n + 1 != grid_.levels() && tiles > kPinnedLevelTiles)
            break;
        std::uint64_t cost = 0;
        for (unsigned int r = 0; r < grid_.rows(n); ++r)
            for (unsigned int c = 0; c < grid_.columns(n); ++c) {
                const TileRect b = grid_.bounds({n, c, r});
                cost += TileTextureBytes(b.w, b.h);
            }
        // With 256 x 256 tiles (256 KiB each) and a 4 MiB budget, levels of 1 and 4 tiles take
        // 1.25 MiB and are pinned; a next level of 16 is over the tile limit.
        if (total + cost > budget_ / 2)
            break;
        total += cost;
        pinnedFrom_ = n;
    }
}

TileResidency::~TileResidency()
{
    Clear();
}

void TileResidency::Clear()
{
    for (auto& entry : tiles_)
        if (ops_.destroy)
            ops_.destroy(entry.second.handle);
    tiles_.clear();
    lru_.clear();
    failed_.clear();
    failures_.clear();
    // The other counters and the peak carry on across a Clear.
    stats_.bytes = 0;
}

std::size_t TileResidency::Upload(const Next& next, double seconds)
{
    const double start = clock_();
    std::size_t n = 0;
    // The clock is read only between tiles, so one slow upload can overrun `seconds`.
    while (n == 0 || clock_() - start < seconds) {
        FinishedTile tile;
        if (!next(&tile))
            break;
        Add(std::move(tile));
        ++n;
    }
    return n;
}

std::size_t TileResidency::Upload(TileWorkers& workers, double seconds)
{
    return Upload([&workers](FinishedTile* t) { return workers.Pop(t); }, seconds);
}

void TileResidency::Fail(const TileKey& key, const std::string& message)
{
    if (failed_.insert(key).second) {
        failures_.push_back(message);
        ++stats_.failures;
    }
}

bool TileResidency::MakeRoom(std::uint64_t bytes)
{
    // Checked before evicting, or a tile that can never fit would empty lru_ for nothing.
    if (bytes > budget_)
        return false;
    while (stats_.bytes + bytes > budget_) {
        if (lru_.empty())
            return false;
        // Each key in lru_ is also in tiles_, so the find cannot miss.
        const auto it = tiles_.find(lru_.front());
        ops_.destroy(it->second.handle);
        stats_.bytes -= it->second.bytes;
        tiles_.erase(it);
        lru_.pop_front();
        ++stats_.evictions;
    }
    return true;
}

void TileResidency::Add(FinishedTile&& finished)
{
    // Ours from here: its buffer goes back to the pool when this returns.
    FinishedTile tile(std::move(finished));
    ++stats_.received;
    // A second copy of a resident tile has to stop here: emplace would not replace the first, and
    // the new handle would be lost.
    if (!grid_.valid(tile.key) || resident(tile.key))
        return;
    if (!tile.ok()) {
        Fail(tile.key, tile.error.message);
        return;
    }
    const std::uint64_t cost = TileTextureBytes(tile.width, tile.height);
    // Room is made before the texture exists, so the counted bytes never pass the budget. A
    // refused tile is not marked failed, so Missing goes on listing it.
    if (!MakeRoom(cost)) {
        ++stats_.refused;
        return;
    }
    const unsigned int handle =
        ops_.create(tile.pixels.data(), tile.stride, tile.width, tile.height);
    if (handle == 0) {
        Fail(tile.key, "cannot make the texture of " + ToString(tile.key));
        return;
    }
    Resident r;
    r.handle = handle;
    r.bytes = cost;
    // For a pinned tile `recent` stays unset and must not be used.
    if (!pinned(tile.key))
        r.recent = lru_.insert(lru_.end(), tile.key);
    tiles_.emplace(tile.key, r);
    stats_.bytes += cost;
    stats_.peakBytes = std::max(stats_.peakBytes, stats_.bytes);
    ++stats_.uploads;
}

void TileResidency::Touch(const TileKey& key, Resident& r)
{
    // Splicing relinks the node without copying it, so r.recent stays valid.
    if (!pinned(key))
        lru_.splice(lru_.end(), lru_, r.recent);
}

unsigned int TileResidency::lookup(const TileKey& key)
{
    const auto it = tiles_.find(key);
    if (it == tiles_.end())
        return 0;
    Touch(key, it->second);
    return it->second.handle;
}

bool TileResidency::Whole(const TileKey& key, TilePiece* out)
{
    const unsigned int handle = grid_.valid(key) ? lookup(key) : 0;
    if (!handle)
        return false;
    const TileRect b = grid_.bounds(key);
    *out = {key, handle, {0, 0, double(b.w), double(b.h)}, grid_.area(key)};
    return true;
}

std::vector<TilePiece> TileResidency::Cover(const TileKey& wanted)
{
    std::vector<TilePiece> out;
    if (!grid_.valid(wanted))
        return out;
    const AreaRect a = grid_.area(wanted);
    TilePiece whole;
    if (Whole(wanted, &whole)) {
        out.push_back(whole);
        return out;
    }
    // A coarser level's size is rounded, so its tiles need not line up with
    // the finer ones: the wanted area may fall on two of them in each
    // direction. A level serves only when every one of those is resident.
    constexpr double kEdge = 1e-6; // level-0 pixels: less is a rounding error
    for (unsigned int m = wanted.level + 1; m < grid_.levels(); ++m) {
        const double tw = grid_.side() * grid_.scaleX(m), th = grid_.side() * grid_.scaleY(m);
        const auto index = [](double v, double side, unsigned int n) {
            const double i = std::floor(v / side);
            // An area ending on the image's far edge gives one index too many: 4096 / 1024 = 4
            // with 4 columns, clamped to 3.
            return i < 0 ? 0u : std::min(n - 1, unsigned(i));
        };
        const unsigned int c0 = index(a.x0, tw, grid_.columns(m)),
                           c1 = index(a.x1, tw, grid_.columns(m));
        const unsigned int r0 = index(a.y0, th, grid_.rows(m)), r1 = index(a.y1, th, grid_.rows(m));
        std::vector<TilePiece> pieces;
        bool whole = true;
        for (unsigned int r = r0; r <= r1 && whole; ++r)
            for (unsigned int c = c0; c <= c1 && whole; ++c) {
                const TileKey k{m, c, r};
                const AreaRect b = grid_.area(k);
                const AreaRect part{std::max(a.x0, b.x0), std::max(a.y0, b.y0),
                                    std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
                // A tile that only touches the area, as when x1 falls exactly on a tile boundary,
                // adds nothing and need not be resident.
                if (part.x1 - part.x0 <= kEdge || part.y1 - part.y0 <= kEdge)
                    continue;
                // Asks resident() rather than lookup(), so that a level given up halfway does not
                // change the eviction order.
                if (!resident(k)) {
                    whole = false;
                    break;
                }
                const double sx = grid_.scaleX(m), sy = grid_.scaleY(m);
                // Texels are level-0 offsets divided by the scale: a part starting at 1536 in a
                // tile starting at 1024, at scale 4, begins at texel 128. The handle is filled in
                // once the whole level is known to serve.
                pieces.push_back({k,
                                  0,
                                  {(part.x0 - b.x0) / sx, (part.y0 - b.y0) / sy,
                                   (part.x1 - b.x0) / sx, (part.y1 - b.y0) / sy},
                                  part});
            }
        if (!whole || pieces.empty())
            continue;
        for (TilePiece& p : pieces)
            p.handle = lookup(p.key);
        return pieces;
    }
    return out;
}

std::vector<TileKey> TileResidency::Missing(const std::vector<TileKey>& wanted) const
{
    std::vector<TileKey> out;
    // Order and duplicates are kept as given.
    for (const TileKey& k : wanted)
        if (!resident(k) && !failed(k))
            out.push_back(k);
    return out;
}

std::vector<TileKey> TileResidency::PinnedTiles() const
{
    std::vector<TileKey> out;
    // Runs from the coarsest level down to pinnedFrom_ itself, and not at all when that equals
    // levels().
    for (unsigned int n = grid_.levels(); n-- > pinnedFrom_;)
        for (unsigned int r = 0; r < grid_.rows(n); ++r)
            for (unsigned int c = 0; c < grid_.columns(n); ++c)
                out.push_back({n, c, r});
    return out;
}

} // namespace qview
