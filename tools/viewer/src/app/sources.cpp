#include "app/sources.h"

#include "sources/pattern.h"
#include "sources/pattern_tiles.h"
#include "store/streamed_store.h"

#include "sources/tiles.h"

#if defined(QUORL_VIEW_HAVE_REMOTE)
#include "remote/http.h"
#include "remote/remote_source.h"
#endif

namespace qview {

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

// What streaming into the tile store holds for each pixel of the width: a
// row of tiles (512 rows of BGRA) being cut, the band being decoded beside
// it, and the decoder's own row of tiles or strips; measured at 5.3 KB on a
// tiled TIFF a million pixels wide.
constexpr std::uint64_t kStripBytesPerColumn = std::uint64_t(kTileSide) * 4 * 3;

// A source that must stream into the store, refused when one row of tiles
// would take more than a quarter of the memory (the rest is for the
// textures, the decoder and everything else): it could only swap, or be
// killed, after writing terabytes of tiles.
LoadResult StreamFits(const std::string& path, const BandSource& source, std::uint64_t budgetBytes)
{
    const unsigned int w = source.width(), h = source.height();
    if (!NeedsStore(w, h, budgetBytes))
        return {};
    const std::uint64_t strip = std::uint64_t(w) * kStripBytesPerColumn;
    if (strip <= MemoryLimit() / 4)
        return {};
    return Fail(LoadError::TooLarge, path,
                std::to_string(w) + " x " + std::to_string(h) +
                    " pixels is too wide to stream into tiles: each row of tiles would take " +
                    std::to_string(strip >> 20) + " MiB, more than a quarter of the memory");
}

} // namespace

LoadResult OpenImage(const std::string& path, OpenedImage* out, std::uint64_t budgetBytes,
                     const RemoteSettings* remote)
{
    *out = OpenedImage();
#if defined(QUORL_VIEW_HAVE_REMOTE)
    if (IsRemoteUrl(path)) {
        out->path = ShowableUrl(path);
        LoadResult r =
            OpenRemoteSource(path, remote ? *remote : RemoteSettings(), &out->tiles, &out->notice);
        if (r.error != LoadError::None)
            return r;
        // Nothing to stream instead: its coarsest level must fit.
        const unsigned int coarsest = out->tiles->levels() - 1;
        if (LevelTextureBytes(*out->tiles, coarsest) > budgetBytes / 4) {
            const LevelSize s = out->tiles->level(coarsest);
            out->tiles.reset();
            return Fail(LoadError::TooLarge, out->path,
                        "its smallest level (" + std::to_string(s.width) + " x " +
                            std::to_string(s.height) + ") is too large for the texture budget");
        }
        return r;
    }
#else
    (void)remote;
#endif
    out->path = path;
    // Opened once: every opener below decides from what was read here.
    const FileProbe file(path);
    if (!file.ok())
        return file.result();
    // A file with random access never needs streaming; a damaged pyramid
    // is reported as such, not read whole as a plain image instead.
    {
        LoadResult r = OpenTiledSource(file, &out->tiles);
        if (r.error != LoadError::None)
            return r;
        if (out->tiles) {
            const unsigned int coarsest = out->tiles->levels() - 1;
            if (LevelTextureBytes(*out->tiles, coarsest) <= budgetBytes / 4)
                return r;
            const LevelSize s = out->tiles->level(coarsest);
            out->tiles.reset();
            r = OpenImageSource(file, &out->bands, &out->notice);
            if (r.error == LoadError::None)
                r = StreamFits(path, *out->bands, budgetBytes);
            if (r.error != LoadError::None)
                out->bands.reset();
            else
                out->notice = (out->notice.empty() ? "" : out->notice + "; ") +
                              "its smallest level (" + std::to_string(s.width) + " x " +
                              std::to_string(s.height) +
                              ") is too large for the texture budget: streamed instead";
            return r;
        }
    }
    LoadResult r = OpenImageSource(file, &out->bands, &out->notice);
    if (r.error == LoadError::None)
        r = StreamFits(path, *out->bands, budgetBytes);
    if (r.error != LoadError::None)
        out->bands.reset();
    return r;
}

LoadResult OpenGeneratedImage(unsigned int width, unsigned int height, OpenedImage* out)
{
    *out = OpenedImage();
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
