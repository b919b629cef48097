// The whole-image path's stages (a streamed image held by the library as a
// pyramid of images): its grid, its loading and its frames.
#ifndef QUORL_VIEW_SCENE_H
#define QUORL_VIEW_SCENE_H

#include "drawing/band_loading.h"
#include "drawing/clock.h"
#include "drawing/frame.h"
#include "drawing/layout.h"

#endif
