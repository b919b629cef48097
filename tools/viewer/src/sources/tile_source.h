// Pixels with random access: a pyramid of levels, each read a tile-sized
// region at a time, in any order and from several threads at once. This is
// what lets the viewer show images of any size with bounded memory: it asks
// only for the regions a frame needs, at the level the frame draws.
//
// Level 0 is full size; each next level is about half the one before. The
// sizes are the source's own (a TIFF pyramid halves rounding down, a Deep
// Zoom one rounding up): callers use level(n), never width >> n.
#ifndef QUORL_VIEW_TILE_SOURCE_H
#define QUORL_VIEW_TILE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sources/image.h"

namespace qview {

// The side of a tile the viewer asks for: the library's block side, so that
// a tile becomes one block of one image.
constexpr unsigned int kTileSide = 512;

// --texture-budget's default: the tiles' textures stay within it.
constexpr std::uint64_t kDefaultTextureBudget = std::uint64_t(512) << 20;

struct LevelSize {
    unsigned int width = 0, height = 0;
};

// Whether ReadRegion may be asked for the w x h region at x,y of level n
// (of `levels`, sized `s`): not empty, at most kTileSide, inside the level.
inline bool RegionInside(unsigned int n, unsigned int levels, LevelSize s, unsigned int x,
                         unsigned int y, unsigned int w, unsigned int h)
{
    return n < levels && w > 0 && h > 0 && w <= kTileSide && h <= kTileSide && w <= s.width &&
           h <= s.height && x <= s.width - w && y <= s.height - h;
}

// The words of a region RegionInside refuses: "level N: region W x H at
// X,Y lies outside the image".
inline std::string RegionOutside(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h)
{
    return "level " + std::to_string(n) + ": region " + std::to_string(w) + " x " +
           std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y) +
           " lies outside the image";
}

class TileSource {
  public:
    virtual ~TileSource() = default;
    // At least 1; the last level is the coarsest.
    virtual unsigned int levels() const = 0;
    virtual LevelSize level(unsigned int n) const = 0;
    // EXIF or TIFF orientation, 1 to 8; the view applies it when drawing.
    virtual int orientation() const { return 1; }
    // Every pixel fully opaque (no alpha in the file): a level drawn opaque
    // then hides whatever is under it, which lets the view cross-fade
    // levels and draw stand-ins whole.
    virtual bool opaque() const { return false; }
    // The side of the square regions ReadRegion is asked for (the grid the
    // view cuts every level into), at most kTileSide. A source whose own
    // tiles are smaller says their side: a region then needs one of them,
    // not the four to nine a 512-pixel one lies on. What a read costs
    // decides: a file's tiles are cheap, a server's a round trip each.
    virtual unsigned int tileSide() const { return kTileSide; }
    // Each read is a round trip to a server (tens of milliseconds, a few at
    // a time): a frame then asks for its own levels and one stand-in level
    // two octaves coarser, not for every level between them and the
    // pinned ones, which would double what a jump waits for.
    virtual bool farReads() const { return false; }
    // The file's own measure of a level-0 pixel (a scale bar's), if any.
    virtual PixelSize pixelSize() const { return PixelSize(); }
    // A failed read may succeed later (a server's error, a connection
    // lost): such a tile is forgotten as failed once the view no longer
    // wants it, and read again when it is wanted again. A file's damage
    // stays.
    virtual bool failuresPass() const { return false; }
    // The region of level `n` (as ReadRegion was asked for it) was drawn,
    // the first time since it was read: a source that fetches counts what
    // it fetched for nothing by it. On the drawing thread.
    virtual void Shown(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                       unsigned int h)
    {
        (void)n, (void)x, (void)y, (void)w, (void)h;
    }
    // The region [x, x + w) x [y, y + h) of level `n` as BGRA rows `stride`
    // bytes apart. w and h are at most kTileSide and the region lies inside
    // the level. Safe to call from several threads at once. On failure the
    // result names the file and the tile, and dst holds nothing usable.
    virtual LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                  unsigned int h, std::uint8_t* dst, std::size_t stride) = 0;
};

} // namespace qview

#endif
