/*
 * Decides whether an image is read by tiles or in bands. A file is tried as a tiled source first
 * and falls back to bands when it is not one or its coarsest level is too big; a generated image
 * is chosen by its pixel count. Success leaves one of tiles and bands set, and the accessors ask
 * whichever it is.
 */
#include "sources.h"

#include "pattern.h"
#include "pattern_tiles.h"

#include "tiles.h"

namespace qview {

// Level 0 is the full size. With nothing opened, width and height are 0 and orientation is 1.
unsigned int OpenedImage::width() const
{
    return tiles ? tiles->level(0).width : bands ? bands->width() : 0;
}

unsigned int OpenedImage::height() const
{
    return tiles ? tiles->level(0).height : bands ? bands->height() : 0;
}

int OpenedImage::orientation() const
{
    return tiles ? tiles->orientation() : bands ? bands->orientation() : 1;
}

namespace {

// Added up tile by tile, since tiles at the right and bottom edges can be smaller than the rest.
std::uint64_t LevelTextureBytes(const TileSource& source, unsigned int level)
{
    const TileGrid grid = TileGrid::Of(source);
    std::uint64_t bytes = 0;
    for (unsigned int r = 0; r < grid.rows(level); ++r)
        for (unsigned int c = 0; c < grid.columns(level); ++c) {
            const TileRect b = grid.bounds({level, c, r});
            bytes += TileTextureBytes(b.w, b.h);
        }
    return bytes;
}

} // namespace

LoadResult OpenImage(const std::string& path, OpenedImage* out, std::uint64_t budgetBytes)
{
    *out = OpenedImage();
    out->path = path;
    // A file with random access never needs streaming; a damaged pyramid
    // is reported as such, not read whole as a plain image instead.
    {
        LoadResult r = CheckReadable(path);
        if (r.error != LoadError::None)
            return r;
        r = OpenTiledSource(path, &out->tiles);
        if (r.error != LoadError::None)
            return r;
        // Null without an error means the file is not a tiled one, and it streams below.
        if (out->tiles) {
            const unsigned int coarsest = out->tiles->levels() - 1;
            // A budget of 400 MB allows 100 MB here; exactly a quarter still passes.
            if (LevelTextureBytes(*out->tiles, coarsest) <= budgetBytes / 4)
                return r;
            // Copied for the notice before the tiled source is dropped.
            const LevelSize s = out->tiles->level(coarsest);
            out->tiles.reset();
            r = OpenImageSource(path, &out->bands, &out->notice);
            if (r.error == LoadError::None)
                out->notice = (out->notice.empty() ? "" : out->notice + "; ") +
                              "its smallest level (" + std::to_string(s.width) + " x " +
                              std::to_string(s.height) +
                              ") is too large for the texture budget: streamed instead";
            return r;
        }
    }
    return OpenImageSource(path, &out->bands, &out->notice);
}

LoadResult OpenGeneratedImage(unsigned int width, unsigned int height, OpenedImage* out)
{
    *out = OpenedImage();
    // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 and seem small. 16384 x 16384 is
    // exactly the limit and is still held whole.
    if (std::uint64_t(width) * height <= kHeldPatternPixels) {
        Image img;
        if (!MakeTestPattern(width, height, &img))
            return {LoadError::TooLarge, "no memory for a default image of " +
                                             std::to_string(width) + " x " +
                                             std::to_string(height)};
        out->bands = HeldSource(std::move(img));
        return {};
    }
    out->tiles = PatternTiles(width, height);
    if (!out->tiles)
        return {LoadError::TooLarge,
                "no default image of " + std::to_string(width) + " x " + std::to_string(height)};
    return {};
}

} // namespace qview
