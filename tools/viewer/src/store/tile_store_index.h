// The index of a tile store on disk: which source file it was made from, the
// level sizes, and where each tile lies in the data file. A store kept in a
// cache folder is read back by a later run, so its index is untrusted input:
// ParseIndex checks every field against the image size before anything is
// believed, and takes a plain byte buffer so that it can be fuzzed.
//
// Layout, all integers little-endian:
//   "QVTILES" 0x1A, u32 version,
//   u32 path bytes, path (UTF-8), u64 source size, i64 source mtime,
//   u64 source device, u64 source inode, i64 source ctime, u64 source sample,
//   u32 width, u32 height, u32 levels, u64 data file size,
//   u32 flags (bit 0: every pixel opaque; the others 0),
//   per level: u32 width, u32 height, then per tile (rows of tiles top
//   down, each left to right): u64 offset, u32 bytes,
//   u64 FNV-1a of everything before it.
#ifndef QUORL_VIEW_TILE_STORE_INDEX_H
#define QUORL_VIEW_TILE_STORE_INDEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/tile_source.h"

namespace qview {

// Bumped whenever the layout of the index or of the tiles changes, so that a
// store left by an older viewer is rebuilt, not misread.
constexpr std::uint32_t kTileStoreVersion = 3;

// What a store was made from: a file at this path with this size and
// modification time (the file system's own clock count). Size and time alone
// match a file rewritten within the clock's step, or put back with its old
// time (cp -p, an unpacked archive): the file's identity on its device, its
// status change time (which no one sets by hand) and a hash of its first and
// last bytes make such a stale match unlikely. Zero where the system has no
// such field.
struct TileStoreKey {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t device = 0, inode = 0;
    std::int64_t ctime = 0; // nanoseconds
    std::uint64_t sample = 0;
};

inline bool operator==(const TileStoreKey& a, const TileStoreKey& b)
{
    return a.path == b.path && a.size == b.size && a.mtime == b.mtime && a.device == b.device &&
           a.inode == b.inode && a.ctime == b.ctime && a.sample == b.sample;
}

// One tile's raw BGRA rows, tile width * 4 bytes each, back to back.
struct TileEntry {
    std::uint64_t offset = 0;
    std::uint32_t bytes = 0;
};

struct TileStoreIndex {
    TileStoreKey key;
    unsigned int width = 0, height = 0;
    std::uint64_t dataBytes = 0;
    bool opaque = false; // every pixel written was
    std::vector<LevelSize> levels;
    // Per level, tile (row, col) at row * TileCount(level width) + col.
    std::vector<std::vector<TileEntry>> tiles;
};

// Tiles along a level side of `side` pixels.
inline unsigned int TileCount(unsigned int side)
{
    return side / kTileSide + (side % kTileSide != 0);
}

std::vector<std::uint8_t> EncodeIndex(const TileStoreIndex& index);

// False with `why` set when the bytes are not a whole, consistent index: the
// levels must be the ones the viewer builds for width x height, every tile
// the size its place in the level gives, and the tiles must cover the data
// file exactly, none overlapping. `out` is only written on success.
bool ParseIndex(const std::uint8_t* bytes, std::size_t size, TileStoreIndex* out, std::string* why);

// The checksum that ends an index, over `size` bytes.
std::uint64_t IndexChecksum(const std::uint8_t* bytes, std::size_t size);

} // namespace qview

#endif
