// Files with random access through libvips: tiled TIFF pyramids (levels as
// pages or as SubIFDs), whole-slide formats through OpenSlide, and Deep Zoom
// folders (OpenTiledSource, declared in tiles.h). Each level is read a region
// at a time, converted to 8-bit sRGB BGRA with alpha, so the viewer never
// holds more of the image than it shows.
#ifndef QUORL_VIEW_TILES_VIPS_H
#define QUORL_VIEW_TILES_VIPS_H

#include <memory>
#include <string>

#include "sources/tiles.h"

namespace qview {

// Through OpenSlide's loader only (it also reads any tiled TIFF as a
// "generic-tiff" slide): its levels, none of its associated images.
// OpenTiledSource leaves generic TIFFs to libvips' own TIFF loader, which
// also knows SubIFD pyramids and is not untrusted code.
LoadResult OpenSlideSource(const FileProbe& file, std::unique_ptr<TileSource>* out);
LoadResult OpenSlideSource(const std::string& path, std::unique_ptr<TileSource>* out);

} // namespace qview

#endif
