// IIIF Image API services (2.x and 3.0): what an info.json says about an
// image, and the tile requests that follow from it. Pure code: no transport.
//
// Our levels are the scale factors 1, 2, 4, ... (level n is the image
// shrunk 2^n times, each side rounded up, as a server forms the sizes of
// its tiles). A static (level 0) service has only the files its generator
// wrote, so its levels stop where its listed scale factors stop being that
// run; a service that scales on request is asked down to a level that
// fits in one of its tiles, so that a zoomed-out view stays a few requests.
#ifndef QUORL_VIEW_IIIF_H
#define QUORL_VIEW_IIIF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/tile_source.h"

namespace qview {

// Larger than any real info.json (iipsrv's are about 1 KiB, a service with
// every size listed a few tens of KiB); the body is refused beyond it.
constexpr std::size_t kMaxIiifInfoBytes = std::size_t(1) << 20;

// One tile's request: the region of the full-size image it covers and the
// size it is asked at.
struct IiifTile {
    unsigned int x = 0, y = 0, w = 0, h = 0; // region, in full-size pixels
    unsigned int width = 0, height = 0;      // its size at the level: ceil(w / s), ceil(h / s)
};

struct IiifInfo {
    int version = 0;     // 2 or 3
    bool static_ = true; // compliance level 0: only listed tiles exist
    unsigned int width = 0, height = 0;
    unsigned int tileWidth = 0, tileHeight = 0;
    std::vector<unsigned int> scaleFactors; // as listed, for the first tiles entry
    // 0: no limit.
    std::uint64_t maxWidth = 0, maxHeight = 0, maxArea = 0;
    unsigned int levelCount = 0;

    unsigned int levels() const { return levelCount; }
    unsigned int scale(unsigned int n) const { return 1u << n; }
    LevelSize level(unsigned int n) const;
    unsigned int columns(unsigned int n) const;
    unsigned int rows(unsigned int n) const;
    // Tile (col, row) of level n; col and row below columns(n) and rows(n).
    IiifTile tile(unsigned int n, unsigned int col, unsigned int row) const;
    // "REGION/SIZE/0/default.jpg", to be put after the service's base URI
    // and a slash. A service that scales on request is asked in the
    // canonical form of its version: region "full" for the whole image,
    // size "full" (2.x) or "max" (3.0) for a tile at full size, else "w,"
    // (2.x) or "w,h" (3.0). A static one is asked for the files the
    // implementation notes name (x,y,w,h and "w," or "w,h" always), which
    // is how static tiles are written.
    std::string TilePath(unsigned int n, unsigned int col, unsigned int row) const;
};

// The service `data` describes; false with a message for the user when it
// is not JSON, not an IIIF Image service of version 2 or 3, or describes an
// image that cannot be shown: a size of 0 or beyond 2^30, tiles of 0 or more
// than 4096 pixels a side, tiles larger than the service's own maxWidth,
// maxHeight or maxArea allow, or a static service that lists no tiles at
// full size.
bool ParseIiifInfo(const std::uint8_t* data, std::size_t size, IiifInfo* out, std::string* error);

} // namespace qview

#endif
