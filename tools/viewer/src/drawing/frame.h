// The whole-image path's drawing stage: the layers a pyramid draws for a
// view (the cross-fade of two levels) and a frame of them. OpenGL 1.1.
#ifndef QUORL_VIEW_FRAME_H
#define QUORL_VIEW_FRAME_H

#include <cstdint>
#include <vector>

#include "drawing/pyramid.h"
#include "drawing/view.h"

namespace qview {

// One layer of a frame: an image and where it lies.
struct Layer {
    unsigned int handle;
    unsigned int width, height; // of the full-size image
    View view;
    unsigned int levelW = 0, levelH = 0; // of this pyramid level (0: full size)
};

// The layers that draw the pyramid in `view`: the coarser level first, the
// finer one over it. Cross-fading needs an opaque image drawn opaque: a
// translucent one would show the coarser level through the finer one, so it
// gets the nearest level alone. pinned >= 0 draws that level only.
std::vector<Layer> PyramidLayers(const Pyramid& pyramid, const View& view, int pinned = -1);
// The levels those layers use; never a dropped one.
LevelMix PyramidMix(const Pyramid& pyramid, const View& view, int pinned = -1);

// Clears the frame to `background` (RGB) and draws the layers in order, one
// unit per frame pixel, origin at the bottom-left. With `keep` (a, b, c, d),
// only what lies where a x + b y + c z + d >= 0 in frame units is drawn.
void DrawFrame(int frameW, int frameH, const std::uint8_t background[3],
               const std::vector<Layer>& layers, const double* keep = nullptr);

extern const std::uint8_t kBackground[3];

// The viewport and an orthographic projection of w x h units, one a pixel,
// origin at the bottom-left; the model-view matrix the identity. Every
// frame is drawn in these coordinates, and left in them.
void SetUpFrame(int w, int h);

} // namespace qview

#endif
