// Drawing resident tiles: each tile is an image of its own, so nothing in
// the library keeps neighbouring tiles' edges identical the way it does for
// the blocks of one image. What keeps them identical here is arithmetic
// without rounding: the frame's model-view matrix (one per level, shared by
// all its tiles) and every tile's translation are chosen so that each vertex
// the library sends, each matrix product OpenGL forms and each window
// coordinate is a float exactly, on one grid. Two tiles' copies of a shared
// corner are then the same bits, and the rasteriser's fill rule gives every
// pixel along their border to exactly one of them: no crack, no pixel
// blended twice, whatever the zoom, turn and sub-pixel position (softpipe's
// own holes on a quad's diagonal, inside one tile as in one image, aside).
//
// The price is that the view is drawn a hair off what was asked for: zoom
// times cos and sin of the turn are rounded to that grid, a step near
// 2^-22 of the frame's size per pixel of the finest level (for a frame
// 2000 units wide a change of the zoom below 0.1%, of the turn below 0.05
// degrees), and each level's anchor (a pixel corner near the frame centre,
// about which its tiles are placed) to a step of that grid: around the
// frame's centre the picture is where it was asked to be, and a frame unit
// off at most at its edges. The placement reports what it draws.
//
// The EXIF orientation's quarter turns and mirror go into the same matrix:
// they only exchange its entries and their signs, so they cost no rounding
// and the levels stay on their grids.
#ifndef QUORL_VIEW_TILE_DRAWING_H
#define QUORL_VIEW_TILE_DRAWING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drawing/view.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_residency.h"

namespace qview {

// Where a frame's tiles go. Level-0 pixel (x, y) of the stored image (from
// its top-left, y down) lies at frame point
//   (cx + a ox - b oy, cy + b ox + a oy),
//   ox = orient[0] ux + orient[1] uy,  oy = orient[2] ux + orient[3] uy,
//   ux = x - imgW / 2,  uy = imgH / 2 - y
// up to each level's anchor rounding: (ox, oy) is where the orientation
// puts the pixel in the image as shown, whose zoom and turn a and b are.
struct TilePlacement {
    bool valid = false;
    double a = 1.0, b = 0.0;         // zoom cos(angle), zoom sin(angle), as drawn
    double cx = 0.0, cy = 0.0;       // the image centre in the frame
    int orient[4] = {1, 0, 0, 1};    // entries 0 and +-1: quarter turns and mirror
    unsigned int imgW = 0, imgH = 0; // as stored
    int frameW = 0, frameH = 0;
    // The viewport and orthographic projection tiles are drawn through:
    // powers of two at least the frame's size and `margin` more on each
    // side, the frame `margin` in from their bottom-left corner, so that the
    // projection scales by powers of two (exactly) where the frame's own
    // size would round, and a tile reaching out of the frame by less than
    // the margin is never clipped: clipping cuts a triangle into a fan
    // whose inner edges some rasterizers (softpipe) leave a pixel open on
    // when one passes through its centre.
    int viewportW = 0, viewportH = 0, margin = 0;
    unsigned int finest = 0; // the finest level the rounding is exact for

    double zoom() const;
    double angle() const; // degrees
};

// The placement for view `v` of `grid`'s image in a frame of frameW x
// frameH, exact for `finest` and every coarser level whose scale is a power
// of two times finest's. Invalid for a zoom that is not positive and finite.
TilePlacement PlaceTiles(const View& v, const TileGrid& grid, unsigned int finest, int frameW,
                         int frameH);

// Tiles drawn together at one opacity: a level's pieces and the stand-ins
// for its missing tiles. Whole tiles are drawn whole: their edges meet
// exactly. A piece showing part of its tile (a stand-in) must cover only
// that part where the layer lets what is under it show through. There it
// is clipped to the part by clip planes: they follow the turn and the
// orientation (they are given in the level's pixels), where the
// scissor could not. They are not exact either: the clipped outline's new
// corners are computed and snapped on their own, off the neighbours'
// corners, so when turned the stand-in's border may open or blend twice
// by a pixel (in about one frame in fifty, at one or two pixels; unturned
// it was not seen to). Where the layer hides everything under it
// (opaqueTexels, alpha 255), stand-ins are drawn first, coarsest first,
// and finer pieces cover them: exact, the coverage being the union of tiles
// that meet exactly. There each stand-in tile is drawn once for all the
// parts of it the layer has, clipped to their bounding box grown by a frame
// pixel: the clipped edges, not exact, lie under the finer tiles drawn
// over them or next to another stand-in, and a stand-in costs its part's
// pixels, not its whole tile's (up to 16 times the part, 256 times for a
// pyramid of 4 x steps). (TileScene never hands a translucent layer a part
// of a tile: it draws such a view from the finest level whose tiles are all
// in.)
struct TileLayer {
    std::vector<TilePiece> pieces;
    int alpha = 255;           // 0..255
    double dx = 0.0, dy = 0.0; // shift in frame units (the finer level's double draw)
    // Every texel of the tiles is opaque (the source has no alpha); with
    // alpha 255 the layer then hides what is under it.
    bool opaqueTexels = false;
};

// As DrawFrame: the viewport and projection set up, the frame cleared to
// `background` (RGB), the layers drawn in order. Leaves the viewport and
// projection as DrawFrame does (frame-sized) and the model-view matrix the
// identity. Uses clip planes 2 to 5; 0 and 1 are the host's.
void DrawTileFrame(const TilePlacement& p, const TileGrid& grid, const std::uint8_t background[3],
                   const std::vector<TileLayer>& layers);

// One layer into a frame that DrawTileFrame's setup (viewport, projection)
// is current for: for hosts that draw more than tiles.
void SetUpTileFrame(const TilePlacement& p);
// Returns how many tiles it drew.
std::size_t DrawTileLayer(const TilePlacement& p, const TileGrid& grid, const TileLayer& layer);

} // namespace qview

#endif
