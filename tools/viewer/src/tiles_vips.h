// Files with random access through libvips: tiled TIFF pyramids (levels as
// pages or as SubIFDs), whole-slide formats through OpenSlide, and Deep Zoom
// folders. Each level is read a region at a time, converted to 8-bit sRGB
// BGRA with alpha, so the viewer never holds more of the image than it shows.
#ifndef QUORL_VIEW_TILES_VIPS_H
#define QUORL_VIEW_TILES_VIPS_H

#include <memory>
#include <string>

#include "tile_source.h"

namespace qview {

// A source for the file when it has random access. Three outcomes:
// - *out set, result None: read it by regions;
// - *out empty, result None: no random access (a plain JPEG or PNG, a
//   stripped TIFF, a format libvips does not read): stream or decode it whole;
// - an error: the file is missing, damaged, or its pyramid is unusable.
// A ".dzi" file is opened as a Deep Zoom folder.
LoadResult OpenTiledSource(const std::string& path, std::unique_ptr<TileSource>* out);

// Through OpenSlide's loader only (it also reads any tiled TIFF as a
// "generic-tiff" slide): its levels, none of its associated images.
// OpenTiledSource leaves generic TIFFs to libvips' own TIFF loader, which
// also knows SubIFD pyramids and is not untrusted code.
LoadResult OpenSlideSource(const std::string& path, std::unique_ptr<TileSource>* out);

} // namespace qview

#endif
