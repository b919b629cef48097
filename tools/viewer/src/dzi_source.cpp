// Deep Zoom tiles through libvips, which writes the format but has no loader
// for it: each tile file is decoded on its own and the requested region put
// together from the tiles under it, each tile's overlap cut away so that a
// pixel comes from exactly one tile and no seam can show.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <vips/vips.h>

#include "dzi.h"
#include "tiles_vips.h"

namespace qview {

namespace {

LoadResult Fail(LoadError e, const std::string& path, const std::string& why)
{
    return {e, "'" + path + "': " + why};
}

// Keeps no tile open and no pixels between calls: each ReadRegion decodes afresh the tiles it
// touches, so the same tile is read again for a neighbouring region. Nothing here changes the
// three fields after construction.
class DziSource : public TileSource {
  public:
    DziSource(std::string path, std::string folder, DziInfo info)
        : path_(std::move(path)), folder_(std::move(folder)), info_(std::move(info))
    {
    }
    unsigned int levels() const override { return info_.levels(); }
    LevelSize level(unsigned int n) const override { return info_.level(n); }

    // Writes four bytes per pixel into dst, rows `stride` bytes apart. The first tile that fails
    // ends the call with its error, and the tiles copied before it stay in dst, so the buffer only
    // counts when the result is None.
    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const LevelSize s = level(n);
        // The order matters: w and h are held to the level's size before the subtractions, which
        // are unsigned and would wrap otherwise. Refusing 0 keeps `x + w - 1` below from naming a
        // pixel before the region.
        if (n >= levels() || w == 0 || h == 0 || w > kTileSide || h > kTileSide || w > s.width ||
            h > s.height || x > s.width - w || y > s.height - h)
            return Fail(LoadError::Corrupt, path_,
                        "level " + std::to_string(n) + ": region " + std::to_string(w) + " x " +
                            std::to_string(h) + " at " + std::to_string(x) + "," +
                            std::to_string(y) + " lies outside the image");
        const unsigned int t = info_.tileSize;
        // The last pixel, not the one past it, picks the last tile. With t = 254, x = 200 and w =
        // 100 the columns run from 200 / 254 = 0 to 299 / 254 = 1.
        for (unsigned int row = y / t; row <= (y + h - 1) / t; ++row)
            for (unsigned int col = x / t; col <= (x + w - 1) / t; ++col) {
                LoadResult r = CopyTile(n, s, col, row, x, y, w, h, dst, stride);
                if (r.error != LoadError::None)
                    return r;
            }
        return {};
    }

  private:
    // The part of tile (col, row) that lies in the region, from the tile's
    // own pixels less its overlap.
    LoadResult CopyTile(unsigned int n, LevelSize s, unsigned int col, unsigned int row,
                        unsigned int x, unsigned int y, unsigned int w, unsigned int h,
                        std::uint8_t* dst, std::size_t stride)
    {
        const unsigned int t = info_.tileSize, o = info_.overlap;
        // Deep Zoom numbers its folders from the smallest level up, while n counts down from full
        // size: with a top level of 12, n = 0 reads folder 12 and n = 2 reads folder 10.
        const unsigned int dziLevel = info_.topLevel() - n;
        const std::string name = folder_ + "/" + std::to_string(dziLevel) + "/" +
                                 std::to_string(col) + "_" + std::to_string(row) + "." +
                                 info_.format;
        const std::string tile = "tile " + std::to_string(col) + "_" + std::to_string(row) +
                                 " of level " + std::to_string(dziLevel) + " ('" + name + "')";
        // Where the tile file starts in the level, and its size: the overlap
        // is there only on sides that have a neighbour.
        const std::uint64_t left = std::uint64_t(col) * t - (col > 0 ? o : 0);
        const std::uint64_t top = std::uint64_t(row) * t - (row > 0 ? o : 0);
        // With t = 254 and o = 1 in a wide level, tile 0 spans 0 to 255 (255 pixels) and tile 1
        // spans 253 to 509 (256 pixels). The last tile stops at the level's edge instead.
        const std::uint64_t right =
            std::min<std::uint64_t>(std::uint64_t(col + 1) * t + o, s.width);
        const std::uint64_t bottom =
            std::min<std::uint64_t>(std::uint64_t(row + 1) * t + o, s.height);
        // Asked before libvips opens the file, so that an absent or unreadable tile keeps its own
        // error kind instead of being reported as Corrupt.
        const LoadResult readable = CheckReadable(name);
        if (readable.error != LoadError::None)
            return Fail(readable.error, path_, tile + " is missing or unreadable");
        // Sequential access leaves the decoding until the pixels are pulled, so damage inside a
        // tile may show only at vips_image_write_to_memory below. That is why both places report
        // it.
        VipsImage* raw = vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                                                  "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
        if (!raw)
            return Fail(LoadError::Corrupt, path_,
                        tile + " is damaged (" + tiles::VipsError() + ")");
        // From here on only rgba is released in this method, and every way out below has to do so.
        VipsImage* rgba = tiles::ToSrgbRgba8(raw);
        if (!rgba)
            return Fail(LoadError::Corrupt, path_,
                        tile + ": unsupported pixel layout (" + tiles::VipsError() + ")");
        const unsigned int tw = unsigned(vips_image_get_width(rgba));
        const unsigned int th = unsigned(vips_image_get_height(rgba));
        // The copy below trusts these numbers: it takes tw as the row length and counts from left
        // and top. A smaller file would make it read past the decoded buffer, a larger one would
        // shift the picture.
        if (tw != right - left || th != bottom - top) {
            g_object_unref(rgba);
            return Fail(LoadError::Corrupt, path_,
                        tile + " is " + std::to_string(tw) + " x " + std::to_string(th) +
                            " pixels, not the " + std::to_string(right - left) + " x " +
                            std::to_string(bottom - top) + " its place calls for");
        }
        std::size_t bytes = 0;
        std::uint8_t* px = static_cast<std::uint8_t*>(vips_image_write_to_memory(rgba, &bytes));
        const std::string why = px ? std::string() : tiles::VipsError();
        g_object_unref(rgba);
        if (!px)
            return Fail(LoadError::Corrupt, path_, tile + " is damaged (" + why + ")");
        // The tile's own square [col * t, (col + 1) * t) cut to the region.
        const unsigned int x0 = std::max(x, col * t), y0 = std::max(y, row * t);
        const unsigned int x1 =
            unsigned(std::min<std::uint64_t>(x + w, std::uint64_t(col + 1) * t));
        const unsigned int y1 =
            unsigned(std::min<std::uint64_t>(y + h, std::uint64_t(row + 1) * t));
        for (unsigned int py = y0; py < y1; ++py) {
            // p counts from the file's corner, overlap included, and d from the region's. For tile
            // 1 above, x0 = 254 and left = 253, so reading starts at the file's second column.
            const std::uint8_t* p = px + (std::size_t(py - top) * tw + (x0 - left)) * 4;
            std::uint8_t* d = dst + std::size_t(py - y) * stride + std::size_t(x0 - x) * 4;
            for (unsigned int px_ = x0; px_ < x1; ++px_, p += 4, d += 4) {
                // The first and third bytes change places: RGBA as decoded is stored as BGRA.
                d[0] = p[2];
                d[1] = p[1];
                d[2] = p[0];
                d[3] = p[3];
            }
        }
        // vips_image_write_to_memory hands over a GLib allocation, so g_free has to release it. No
        // return may be put between the null check and this line without freeing px.
        g_free(px);
        return {};
    }

    std::string path_, folder_;
    DziInfo info_;
};

} // namespace

// Only the descriptor and the presence of the tile folder are checked here; a missing or damaged
// tile comes to light when ReadRegion needs it. *out is emptied first and filled last, so it is
// null after any failure.
LoadResult OpenDziSource(const std::string& path, std::unique_ptr<TileSource>* out)
{
    out->reset();
    LoadResult readable = CheckReadable(path);
    if (readable.error != LoadError::None)
        return readable;
    if (!tiles::StartVips())
        return Fail(LoadError::Corrupt, path, "libvips cannot start (" + tiles::VipsError() + ")");
    std::FILE* f = OpenFile(path, "rb");
    if (!f)
        return Fail(LoadError::Missing, path, "cannot be opened");
    // The extra byte tells a file over the limit from one that just fills it: the longer one gives
    // got = kMaxDziBytes + 1.
    std::vector<std::uint8_t> text(kMaxDziBytes + 1);
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    // Has to be asked before fclose, after which f may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        return Fail(LoadError::Unreadable, path, "cannot be read");
    DziInfo info;
    std::string error;
    if (!ParseDzi(text.data(), got, &info, &error))
        return Fail(LoadError::Corrupt, path, "not a usable Deep Zoom image: " + error);
    // NAME.dzi keeps its tiles in NAME_files.
    const std::size_t dot = path.rfind('.'), slash = path.find_last_of("/\\");
    // A dot counts only after the last separator: "a/pic.dzi" gives "a/pic_files", but "a.b/pic"
    // has no suffix and gives "a.b/pic_files".
    const bool suffixed = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string folder = (suffixed ? path.substr(0, dot) : path) + "_files";
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so a folder that cannot
    // be examined is reported as missing too.
    if (!std::filesystem::is_directory(folder, ec))
        return Fail(LoadError::Missing, path, "its tile folder '" + folder + "' is missing");
    *out = std::make_unique<DziSource>(path, folder, std::move(info));
    return {};
}

} // namespace qview
