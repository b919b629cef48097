// Deep Zoom tiles through libvips, which writes the format but has no loader
// for it: each tile file is decoded on its own and the requested region put
// together from the tiles under it, each tile's overlap cut away so that a
// pixel comes from exactly one tile and no seam can show.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <vips/vips.h>

#include "sources/decoded_tiles.h"
#include "sources/dzi.h"
#include "sources/tiles_vips.h"
#include "sources/vips_common.h"
#include "tiles/tile_workers.h"

namespace qview {

namespace {

// The loader the format names, when it is one of the usual ones: finding
// it by sniffing asks every loader libvips has, for each tile.
VipsImage* LoadTile(const std::string& name, const std::string& format)
{
    std::string f = format;
    for (char& c : f)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    VipsImage* out = nullptr;
    int rc = 0;
    if (f == "jpg" || f == "jpeg")
        rc = vips_jpegload(name.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                           VIPS_FAIL_ON_ERROR, nullptr);
    else if (f == "png")
        rc = vips_pngload(name.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                          VIPS_FAIL_ON_ERROR, nullptr);
    else
        return vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                        VIPS_FAIL_ON_ERROR, nullptr);
    return rc == 0 ? out : nullptr;
}

// A tile decoded, overlap included, as BGRA rows.
using Tile = DecodedTile;

// What the worker reading a tile hands to those waiting for the same one.
struct Read {
    std::shared_ptr<const Tile> tile; // null on failure
    LoadResult result;
};

class DziSource : public TileSource {
  public:
    DziSource(std::string path, std::string folder, DziInfo info)
        : path_(std::move(path)), folder_(std::move(folder)), info_(std::move(info))
    {
    }
    unsigned int levels() const override { return info_.levels(); }
    LevelSize level(unsigned int n) const override { return info_.level(n); }
    // JPEG tiles have no alpha; any other format may.
    bool opaque() const override { return info_.format == "jpg" || info_.format == "jpeg"; }

    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const LevelSize s = level(n);
        if (!RegionInside(n, levels(), s, x, y, w, h))
            return Fail(LoadError::Corrupt, path_, RegionOutside(n, x, y, w, h));
        const unsigned int t = info_.tileSize, o = info_.overlap;
        for (unsigned int row = y / t; row <= (y + h - 1) / t; ++row)
            for (unsigned int col = x / t; col <= (x + w - 1) / t; ++col) {
                // Small tiles make a region thousands of files: a stop must
                // not wait for all of them.
                if (WorkerStopping())
                    return Fail(LoadError::Unreadable, path_, "stopped before the region was read");
                std::shared_ptr<const Tile> tile;
                LoadResult r = Get(n, s, col, row, &tile);
                if (r.error != LoadError::None)
                    return r;
                // The tile's own square [col * t, (col + 1) * t) cut to the
                // region; the file starts `o` before it where it has a
                // neighbour on that side.
                const unsigned int left = col * t - (col > 0 ? o : 0);
                const unsigned int top = row * t - (row > 0 ? o : 0);
                const unsigned int x0 = std::max(x, col * t), y0 = std::max(y, row * t);
                const unsigned int x1 =
                    unsigned(std::min<std::uint64_t>(x + w, std::uint64_t(col + 1) * t));
                const unsigned int y1 =
                    unsigned(std::min<std::uint64_t>(y + h, std::uint64_t(row + 1) * t));
                for (unsigned int py = y0; py < y1; ++py)
                    std::memcpy(dst + std::size_t(py - y) * stride + std::size_t(x0 - x) * 4,
                                tile->bgra.data() +
                                    (std::size_t(py - top) * tile->width + (x0 - left)) * 4,
                                std::size_t(x1 - x0) * 4);
            }
        return {};
    }

  private:
    using Key = DecodedTiles::Key;

    // With the default 254-pixel tiles a 512-pixel region covers up to
    // nine.
    static constexpr std::size_t kCacheBytes = 32u << 20;

    LoadResult Get(unsigned int n, LevelSize s, unsigned int col, unsigned int row,
                   std::shared_ptr<const Tile>* out)
    {
        const Key key{n, col, row};
        std::unique_lock<std::mutex> lock(mutex_);
        if ((*out = decoded_.Find(key)))
            return {};
        // Workers whose regions share a tile wait for the one reading it:
        // each would otherwise decode the whole file at the same time.
        auto reading = reading_.find(key);
        if (reading != reading_.end()) {
            const std::shared_future<Read> pending = reading->second;
            lock.unlock();
            const Read& got = pending.get();
            *out = got.tile;
            return got.result;
        }
        std::promise<Read> promise;
        reading_.emplace(key, promise.get_future().share());
        lock.unlock();
        Read got;
        try {
            std::shared_ptr<Tile> tile = std::make_shared<Tile>();
            got.result = Decode(n, s, col, row, tile.get());
            if (got.result.error == LoadError::None)
                got.tile = std::move(tile);
        } catch (...) {
            lock.lock();
            reading_.erase(key);
            lock.unlock();
            promise.set_exception(std::current_exception());
            throw;
        }
        lock.lock();
        reading_.erase(key);
        decoded_.Keep(key, got.tile);
        lock.unlock();
        *out = got.tile;
        const LoadResult result = got.result;
        promise.set_value(std::move(got));
        return result;
    }

    LoadResult Decode(unsigned int n, LevelSize s, unsigned int col, unsigned int row, Tile* out)
    {
        const unsigned int t = info_.tileSize, o = info_.overlap;
        const unsigned int dziLevel = info_.topLevel() - n;
        const std::string name = folder_ + "/" + std::to_string(dziLevel) + "/" +
                                 std::to_string(col) + "_" + std::to_string(row) + "." +
                                 info_.format;
        const std::string tile = "tile " + std::to_string(col) + "_" + std::to_string(row) +
                                 " of level " + std::to_string(dziLevel) + " ('" + name + "')";
        // The overlap is there only on sides that have a neighbour.
        const std::uint64_t left = std::uint64_t(col) * t - (col > 0 ? o : 0);
        const std::uint64_t top = std::uint64_t(row) * t - (row > 0 ? o : 0);
        const std::uint64_t right =
            std::min<std::uint64_t>(std::uint64_t(col + 1) * t + o, s.width);
        const std::uint64_t bottom =
            std::min<std::uint64_t>(std::uint64_t(row + 1) * t + o, s.height);
        const LoadResult readable = CheckReadable(name);
        if (readable.error != LoadError::None) {
            // Its own words without the name, which `tile` gives already.
            std::string why = readable.message;
            const std::string named = "'" + name + "': ";
            if (why.compare(0, named.size(), named) == 0)
                why.erase(0, named.size());
            return Fail(readable.error, path_, tile + ": " + why);
        }
        // Each try decodes from a load of its own: one that failed has read
        // its file part way, and libvips reads a sequential image only once.
        const char* stage = nullptr;
        unsigned int tw = 0, th = 0;
        std::string why;
        const bool decoded = libvips::Run(
            [&](bool) {
                stage = " is damaged (";
                out->bgra.clear();
                struct Held {
                    VipsImage* rgba = nullptr;
                    ~Held()
                    {
                        if (rgba)
                            g_object_unref(rgba);
                    }
                } held;
                VipsImage* raw = LoadTile(name, info_.format);
                if (!raw)
                    return -1;
                stage = ": unsupported pixel layout (";
                held.rgba = libvips::ToSrgbRgba8(raw, true);
                if (!held.rgba)
                    return -1;
                stage = " is damaged (";
                tw = unsigned(vips_image_get_width(held.rgba));
                th = unsigned(vips_image_get_height(held.rgba));
                if (tw != right - left || th != bottom - top)
                    return 0;
                return libvips::PullBgra(held.rgba, &out->bgra) ? 0 : -1;
            },
            &why);
        if (!decoded) {
            out->bgra.clear();
            return Fail(libvips::Damage(why), path_, tile + stage + why + ")");
        }
        if (tw != right - left || th != bottom - top)
            return Fail(LoadError::Corrupt, path_,
                        tile + " is " + std::to_string(tw) + " x " + std::to_string(th) +
                            " pixels, not the " + std::to_string(right - left) + " x " +
                            std::to_string(bottom - top) + " its place calls for");
        out->width = tw;
        out->height = th;
        return {};
    }

    std::string path_, folder_;
    DziInfo info_;
    std::mutex mutex_;
    DecodedTiles decoded_{kCacheBytes};
    std::map<Key, std::shared_future<Read>> reading_; // being decoded now
};

} // namespace

LoadResult OpenDziSource(const FileProbe& file, std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string& path = file.path();
    if (!file.ok())
        return file.result();
    if (!libvips::Start())
        return Fail(LoadError::Corrupt, path, "libvips cannot start (" + libvips::Error() + ")");
    // Any description we parse is whole in the bytes read on opening.
    static_assert(kMaxDziBytes <= kHeadBytes, "a description is parsed from the file's head");
    if (file.size() > kMaxDziBytes)
        return Fail(LoadError::Corrupt, path,
                    "not a usable Deep Zoom image: too large for a Deep Zoom description (" +
                        std::to_string(file.size()) + " bytes)");
    const std::vector<std::uint8_t>& text = file.head();
    DziInfo info;
    std::string error;
    if (!ParseDzi(text.data(), text.size(), &info, &error))
        return Fail(LoadError::Corrupt, path, "not a usable Deep Zoom image: " + error);
    // NAME.dzi keeps its tiles in NAME_files.
    const std::size_t dot = path.rfind('.'), slash = path.find_last_of("/\\");
    const bool suffixed = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string folder = (suffixed ? path.substr(0, dot) : path) + "_files";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return Fail(LoadError::Missing, path, "its tile folder '" + folder + "' is missing");
    *out = std::make_unique<DziSource>(path, folder, std::move(info));
    return {};
}

} // namespace qview
