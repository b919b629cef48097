// What the viewer shows, opened the way that suits it: a file with random
// access (a tiled pyramid, a slide, a Deep Zoom folder) or the generated
// image too large to hold is read tile by tile as the view needs it; any
// other file streams in bands, top to bottom.
#ifndef QUORL_VIEW_SOURCES_H
#define QUORL_VIEW_SOURCES_H

#include <cstdint>
#include <memory>
#include <string>

#include "sources/decoder.h"
#include "sources/image.h"
#include "sources/tile_source.h"
#include "tiles/tile_scene.h"

namespace qview {

struct RemoteSettings;

struct OpenedImage {
    std::unique_ptr<TileSource> tiles; // set: read by tiles
    std::unique_ptr<BandSource> bands; // set otherwise
    std::string notice;                // for the user, before it loads
    std::string path;                  // the file's; empty for the generated image
    unsigned int width() const;
    unsigned int height() const;
    int orientation() const;
    explicit operator bool() const { return tiles || bands; }
};

// The file at `path`; on failure nothing is set and the result says why. A
// file with random access whose coarsest level would take more than a
// quarter of `budgetBytes` of textures (a tiled TIFF without a pyramid) is
// streamed instead: a zoomed-out view of it could never be drawn within the
// budget, and streaming builds the levels it lacks.
// A `path` that is an http:// or https:// URL is opened from its server
// with `remote`'s settings (where the build has an HTTP client).
LoadResult OpenImage(const std::string& path, OpenedImage* out,
                     std::uint64_t budgetBytes = kDefaultTextureBudget,
                     const RemoteSettings* remote = nullptr);

// The generated image of width x height: made whole while it fits in
// kHeldPatternPixels (the pixels are exactly those of MakeTestPattern),
// else tile by tile.
LoadResult OpenGeneratedImage(unsigned int width, unsigned int height, OpenedImage* out);
constexpr std::uint64_t kHeldPatternPixels = std::uint64_t(1) << 28;

} // namespace qview

#endif
