// Deep Zoom images: a small XML file (NAME.dzi) beside a folder of tiles
// (NAME_files/LEVEL/COLUMN_ROW.FORMAT), one subfolder per level, level 0
// being 1 x 1 and each next one twice the size, the last one full size.
#ifndef QUORL_VIEW_DZI_H
#define QUORL_VIEW_DZI_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/tile_source.h"

namespace qview {

struct DziInfo {
    unsigned int tileSize = 0; // without the overlap
    unsigned int overlap = 0;  // added on each side a tile shares with another
    std::string format;        // the tiles' file name suffix, without the dot
    unsigned int width = 0, height = 0;

    // The Deep Zoom number of the full-size level: ceil(log2(max(W, H))).
    unsigned int topLevel() const;
    // Our levels: 0 is full size, the last is 1 x 1.
    unsigned int levels() const { return topLevel() + 1; }
    // Each step halves rounding up: ceil(W / 2^n).
    LevelSize level(unsigned int n) const;
};

// Larger than any real .dzi: the whole file is read before parsing.
constexpr std::size_t kMaxDziBytes = 64 * 1024;

// The widest tile file a description may call for, TileSize plus the
// overlap on both sides: real trees use tiles of 254 to 512 pixels (a few
// larger) with overlaps of 0 to 2, and every tile file is decoded whole, so
// its side is what bounds the memory one read takes.
constexpr unsigned int kMaxDziTileSide = 4096 + 2 * 2;

// The fields of a .dzi held in `data`; false with a message for the user
// when it is not well-formed XML, not a Deep Zoom image, or describes one
// that cannot be (a size of 0 or beyond what the viewer addresses, a tile
// size of 0, an overlap as large as a tile, tile files wider than
// kMaxDziTileSide, a format that is not a plain file suffix). Document types are refused outright:
// a .dzi never needs one, and entities are how hostile XML expands or reaches other files.
bool ParseDzi(const std::uint8_t* data, std::size_t size, DziInfo* out, std::string* error);

// The Deep Zoom image the file describes, its tiles read as regions ask for
// them.
LoadResult OpenDziSource(const FileProbe& file, std::unique_ptr<TileSource>* out);

} // namespace qview

#endif
