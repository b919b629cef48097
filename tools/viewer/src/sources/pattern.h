// The image shown when no file is given: large enough for many blocks and
// drawn so that a block out of place, a missing block or a seam between two
// blocks catches the eye at once.
#ifndef QUORL_VIEW_PATTERN_H
#define QUORL_VIEW_PATTERN_H

#include "sources/image.h"

namespace qview {

constexpr unsigned int kDefaultWidth = 10000;
constexpr unsigned int kDefaultHeight = 7000;

// Every 512-pixel block is labelled with its row, column and origin, tinted
// in a checkerboard and edged with a white line on its first row and column
// and a black one on its last, so each seam shows as a white/black pair.
// Over that: colour gradients across the whole image, thin diagonals and
// rings that cross many block edges, a magenta frame at the image's edges
// and a region whose alpha falls from 255 to 16 (lower right).
// Deterministic for a given size; false when the memory cannot be had.
bool MakeTestPattern(unsigned int width, unsigned int height, Image* out);

} // namespace qview

#endif
