// The tiles that are textures now, on the GL thread: uploaded from the
// workers' finished tiles as far as a frame's upload time allows, within a
// byte budget of texture memory that is never exceeded (the tiles drawn
// longest ago make room), and looked up for drawing, with the nearest
// coarser tiles standing in for one that is not there (yet, or ever).
//
// The coarsest levels stay resident: the coarsest covers the whole image,
// so once it is in every missing tile has a stand-in, and the few-tile
// levels above it make that stand-in sharper for a few MiB.
#ifndef QUORL_VIEW_TILE_RESIDENCY_H
#define QUORL_VIEW_TILE_RESIDENCY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tiles/tile_requests.h"
#include "tiles/tile_workers.h"

namespace qview {

// The texture calls, for the GL thread: the library's (LibraryTextureOps)
// or a test's.
struct TextureOps {
    // A texture image of w x h (at most one block) from BGRA rows `stride`
    // bytes apart; 0 when it cannot be made.
    std::function<unsigned int(const std::uint8_t* pixels, std::size_t stride, unsigned int w,
                               unsigned int h)>
        create;
    std::function<void(unsigned int handle)> destroy;
};
// QuorlCreate and QuorlSetBlockPtr, QuorlDestroy: with the context current.
TextureOps LibraryTextureOps();

// What the library's texture for a block of w x h costs: each side rounded
// up to a power of two, 4 bytes a texel.
std::uint64_t TileTextureBytes(unsigned int w, unsigned int h);

// Part of a resident tile drawn for (part of) a wanted one.
struct TilePiece {
    TileKey key;
    unsigned int handle = 0;
    AreaRect texels; // of `key`'s own pixels, from its top-left corner
    AreaRect area;   // where they go, in level-0 pixels
};

class TileResidency {
  public:
    using Clock = std::function<double()>; // seconds, never falling
    using Next = std::function<bool(FinishedTile*)>;

    struct Stats {
        std::uint64_t received = 0; // finished tiles taken, failures included
        std::uint64_t uploads = 0, evictions = 0, failures = 0;
        std::uint64_t refused = 0; // no room even with every unpinned tile gone
        std::uint64_t bytes = 0, peakBytes = 0;
    };

    // The levels whose tiles are never evicted: from the coarsest up, each
    // of at most this many tiles (the coarsest whatever its count), while
    // together they take at most half the budget.
    static constexpr unsigned int kPinnedLevelTiles = 4;

    TileResidency(TileGrid grid, std::uint64_t budgetBytes, TextureOps ops, Clock clock = nullptr);
    // Destroys every texture: on the GL thread.
    ~TileResidency();
    TileResidency(const TileResidency&) = delete;
    TileResidency& operator=(const TileResidency&) = delete;

    // Takes finished tiles from `next` and uploads them until `seconds` of
    // the clock have gone (at least one tile per call, so that uploads never
    // stop behind a slow frame). Returns how many were taken.
    std::size_t Upload(const Next& next, double seconds);
    std::size_t Upload(TileWorkers& workers, double seconds);
    // One finished tile: uploaded (room made first), or its failure kept.
    void Add(FinishedTile&& tile);

    // The tile's texture for drawing (0: not resident); counts as drawn now.
    unsigned int lookup(const TileKey& key);
    // The tile whole when resident, for drawing (counts as drawn now);
    // false when it is not.
    bool Whole(const TileKey& key, TilePiece* out);
    // What to draw for a wanted tile: itself when resident, else the tiles
    // of the nearest coarser level that are all resident over its area,
    // each with the part of it that lies there. Empty when none is. Every
    // tile returned counts as drawn now.
    std::vector<TilePiece> Cover(const TileKey& wanted);

    // The wanted tiles still to be read: neither resident nor failed.
    std::vector<TileKey> Missing(const std::vector<TileKey>& wanted) const;
    // Every tile of the pinned levels: a frame asks for them whatever it
    // shows, so that a stand-in is there wherever the view goes next.
    std::vector<TileKey> PinnedTiles() const;

    bool resident(const TileKey& key) const { return tiles_.count(key) != 0; }
    // True the first time it is asked for a resident tile (after it was
    // drawn), false after that until it is uploaded again.
    bool FirstShown(const TileKey& key)
    {
        const auto it = tiles_.find(key);
        if (it == tiles_.end() || it->second.shown)
            return false;
        return it->second.shown = true;
    }
    bool failed(const TileKey& key) const { return failed_.count(key) != 0; }
    // Failed tiles other than `wanted` are no longer failed (their messages
    // stay said): one that fails again is kept, and said, again.
    void ForgetFailures(const std::set<TileKey>& wanted)
    {
        for (auto it = failed_.begin(); it != failed_.end();)
            it = wanted.count(*it) ? std::next(it) : failed_.erase(it);
    }
    bool pinned(const TileKey& key) const { return key.level >= pinnedFrom_; }
    // The finest pinned level (levels() when none is).
    unsigned int pinnedFrom() const { return pinnedFrom_; }
    std::uint64_t budget() const { return budget_; }
    const Stats& stats() const { return stats_; }
    // Each failed tile's message, once, in the order they came.
    const std::vector<std::string>& failures() const { return failures_; }
    std::size_t size() const { return tiles_.size(); }

    // Destroys every texture (pinned ones too) and forgets the failures.
    void Clear();

  private:
    struct Resident {
        unsigned int handle = 0;
        std::uint64_t bytes = 0;
        std::list<TileKey>::iterator recent; // in lru_, unless pinned
        bool shown = false;
    };
    void Touch(const TileKey& key, Resident& r);
    bool MakeRoom(std::uint64_t bytes);
    void Fail(const TileKey& key, const std::string& message);

    const TileGrid grid_;
    const std::uint64_t budget_;
    TextureOps ops_;
    Clock clock_;
    unsigned int pinnedFrom_ = 0;
    std::unordered_map<TileKey, Resident, TileKeyHash> tiles_;
    std::list<TileKey> lru_; // unpinned tiles, drawn longest ago first
    std::set<TileKey> failed_;
    std::vector<std::string> failures_;
    Stats stats_;
};

} // namespace qview

#endif
