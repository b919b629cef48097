// The default image as a tile source: the blocks, labels, seam lines, rings,
// diagonals and translucent corner MakeTestPattern describes, each region
// worked out when it is asked for, so the image can be any size the
// coordinates hold and costs no memory for its pixels. Level 0 is what
// MakeTestPattern holds in memory, to the byte.
//
// --default-size: with this source any W and H from 1 to 4294967295 can be
// shown (the whole-image MakeTestPattern stays bound by SizeFits and the
// memory it finds).
//
// Levels halve rounding up, down to the first whose sides are both at most
// one block (512): the viewer's own pyramid stops there too, and a single
// tile already shows the whole image, so the 1 x 1 levels below it would
// only be read by nobody.
//
// A pixel of level n is the mean of the level 0 pixels it covers, each
// feature worked out over that area (lines and block tints counted, rings
// and diagonals by the share of the pixel they cross, the labels from tables
// of their glyphs), so a coarse level looks like the finer one halved and
// costs no more per tile however many level 0 pixels each of its pixels
// stands for. Every pixel depends on its level and position only: a region
// is the same whichever way it is cut into requests, in any thread.
#ifndef QUORL_VIEW_PATTERN_TILES_H
#define QUORL_VIEW_PATTERN_TILES_H

#include <memory>

#include "sources/tile_source.h"

namespace qview {

// Null for a zero width or height.
std::unique_ptr<TileSource> PatternTiles(unsigned int width, unsigned int height);

} // namespace qview

#endif
