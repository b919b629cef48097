// The whole-image path's stages (a streamed image held by the library as a
// pyramid of images): its grid, its loading and its frames.
#ifndef QUORL_VIEW_SCENE_H
#define QUORL_VIEW_SCENE_H

#include "band_loading.h"
#include "clock.h"
#include "frame.h"
#include "layout.h"

#endif
