#include "sources/tiles_vips.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vips/vips.h>

#include "sources/dzi.h"
#include "sources/vips_common.h"

namespace qview {

namespace {

using libvips::Error;

// A number for each thread that is never given to another one (thread ids
// are reused once a thread ends, and a region must not pass to a newcomer).
std::uint64_t ThreadToken()
{
    static std::atomic<std::uint64_t> next{0};
    thread_local const std::uint64_t token = ++next;
    return token;
}

// Levels held as converted images, each shared by all threads; each thread
// reads through regions of its own, which libvips requires and which keep
// the thread's last tiles for the next request.
//
// A level that failed a read is not read again: libvips keeps the failed
// file tile blacked out, and any later read of it (the same region, or a
// neighbour the file tile also covers) succeeds with those pixels. The next
// read of that level opens it afresh first, alone, as the failed one is read
// again for its own complaint; reads of good tiles pay nothing for it.
class VipsTileSource : public TileSource {
  public:
    // reopen(n): level n opened afresh and converted, or null.
    using Reopen = std::function<VipsImage*(unsigned int n)>;
    VipsTileSource(std::string path, std::vector<VipsImage*> levels, int orientation, bool opaque,
                   Reopen reopen)
        : path_(std::move(path)), levels_(std::move(levels)), failures_(levels_.size()),
          opened_(levels_.size(), 0), blackedOutAtOpen_(levels_.size(), libvips::BlackedOutTiles()),
          orientation_(orientation), opaque_(opaque), reopen_(std::move(reopen)),
          pixelSize_(levels_.empty() ? PixelSize() : libvips::FilePixelSize(levels_[0]))
    {
        for (VipsImage* l : levels_)
            sizes_.push_back(
                {unsigned(vips_image_get_width(l)), unsigned(vips_image_get_height(l))});
    }
    ~VipsTileSource() override
    {
        for (auto& thread : regions_)
            for (VipsRegion* r : thread.second)
                if (r)
                    g_object_unref(r);
        for (VipsImage* l : levels_)
            g_object_unref(l);
    }
    unsigned int levels() const override { return unsigned(sizes_.size()); }
    LevelSize level(unsigned int n) const override
    {
        return n < sizes_.size() ? sizes_[n] : LevelSize{};
    }
    int orientation() const override { return orientation_; }
    bool opaque() const override { return opaque_; }
    PixelSize pixelSize() const override { return pixelSize_; }

    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const LevelSize s = level(n);
        const std::string where = "level " + std::to_string(n) + ", tile " + std::to_string(w) +
                                  " x " + std::to_string(h) + " at " + std::to_string(x) + "," +
                                  std::to_string(y);
        if (!RegionInside(n, unsigned(levels_.size()), s, x, y, w, h))
            return Fail(LoadError::Corrupt, path_, where + " lies outside the image");
        VipsRect r = {int(x), int(y), int(w), int(h)};
        std::string why;
        const bool read = libvips::Run(
            [&](bool alone) {
                // Side by side the levels stay as they are: a failed one
                // is opened again only when no other read is using it.
                if (opened_[n] != failures_[n].load() ||
                    blackedOutAtOpen_[n] != libvips::BlackedOutTiles()) {
                    if (!alone)
                        return -1;
                    if (!OpenAgain(n))
                        return -1;
                    vips_error_clear();
                }
                VipsRegion* region = Region(n);
                const std::uint64_t before = failures_[n].load();
                if (!region || vips_region_prepare(region, &r) != 0) {
                    ++failures_[n];
                    return -1;
                }
                // A read that waited for a file tile another one failed to
                // decode is given it blacked out, and succeeds: it may return
                // before the failing read has counted its failure, but not
                // before libvips has said so. Read again alone, it tells.
                if (failures_[n].load() != before ||
                    libvips::BlackedOutTiles() != blackedOutAtOpen_[n])
                    return -1;
                for (unsigned int row = 0; row < h; ++row)
                    libvips::RgbaToBgra(VIPS_REGION_ADDR(region, int(x), int(y + row)),
                                        dst + std::size_t(row) * stride, w);
                return 0;
            },
            &why);
        if (!read)
            return Fail(libvips::Damage(why), path_,
                        "damaged: " + where + " cannot be read (" + why + ")");
        return {};
    }

  private:
    VipsRegion* Region(unsigned int n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<VipsRegion*>& mine = regions_[ThreadToken()];
        if (mine.empty())
            mine.assign(levels_.size(), nullptr);
        if (!mine[n])
            mine[n] = vips_region_new(levels_[n]);
        return mine[n];
    }

    // Level n replaced by one opened afresh, with no read running (every
    // thread's region of it goes too); false if it cannot be opened.
    bool OpenAgain(unsigned int n)
    {
        VipsImage* fresh = reopen_(n);
        if (!fresh)
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& thread : regions_)
            if (thread.second[n]) {
                g_object_unref(thread.second[n]);
                thread.second[n] = nullptr;
            }
        g_object_unref(levels_[n]);
        levels_[n] = fresh;
        opened_[n] = failures_[n].load();
        blackedOutAtOpen_[n] = libvips::BlackedOutTiles();
        return true;
    }

    std::string path_;
    std::vector<VipsImage*> levels_; // replaced only with no read running
    std::vector<LevelSize> sizes_;
    // Failed reads of each level so far, and how many there had been when
    // it was last opened: the level is to be opened again if they differ.
    std::vector<std::atomic<std::uint64_t>> failures_;
    std::vector<std::uint64_t> opened_;
    // Tiles libvips had blacked out (in any image) when each level was
    // opened: one blacked out since may be this level's, and is handed to
    // any read of it from then on, before the failing read has counted its
    // failure too. Such a level is read alone, opened afresh.
    std::vector<std::uint64_t> blackedOutAtOpen_;
    int orientation_;
    bool opaque_;
    Reopen reopen_;
    PixelSize pixelSize_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::vector<VipsRegion*>> regions_;
};

// The images opened so far, released unless handed on.
struct Levels {
    std::vector<VipsImage*> images;
    bool opaque = true; // no level has an alpha band
    ~Levels()
    {
        for (VipsImage* i : images)
            g_object_unref(i);
    }
    // Whether every pixel is opaque where that is cheap to know: with no
    // alpha band, or with one that is 255 over all of the coarsest level
    // (read at open, as the first view would). A coarse level is the finer
    // ones filtered down, so a translucent area shows in it; a few
    // translucent pixels within one of its pixels may not, and then drawing
    // the image as opaque only lets a coarser level show through them while
    // the finer one loads.
    bool Opaque() const
    {
        if (opaque || images.empty())
            return opaque;
        VipsImage* coarsest = images.back();
        const int w = vips_image_get_width(coarsest), h = vips_image_get_height(coarsest);
        constexpr std::uint64_t kMaxScanned = std::uint64_t(1) << 22;
        if (std::uint64_t(w) * std::uint64_t(h) > kMaxScanned)
            return false;
        VipsRegion* region = vips_region_new(coarsest);
        VipsRect all = {0, 0, w, h};
        bool all255 = region && vips_region_prepare(region, &all) == 0;
        if (!all255)
            vips_error_clear();
        for (int y = 0; all255 && y < h; ++y) {
            const VipsPel* p = VIPS_REGION_ADDR(region, 0, y);
            for (int x = 0; x < w; ++x)
                all255 = all255 && p[std::size_t(x) * 4 + 3] == 255;
        }
        if (region)
            g_object_unref(region);
        return all255;
    }
    // Converts and keeps `raw`; false (raw released) if it cannot be.
    bool Add(VipsImage* raw)
    {
        opaque = opaque && !vips_image_hasalpha(raw);
        VipsImage* rgba = libvips::ToSrgbRgba8(raw, true);
        if (!rgba)
            return false;
        images.push_back(rgba);
        return true;
    }
};

int Orientation(VipsImage* image)
{
    int o = 1;
    if (!vips_image_get_typeof(image, VIPS_META_ORIENTATION) ||
        vips_image_get_int(image, VIPS_META_ORIENTATION, &o) != 0 || o < 1 || o > 8)
        o = 1;
    return o;
}

// An int field, or one held as text (OpenSlide's properties all are).
int IntField(VipsImage* image, const char* name, int otherwise)
{
    if (!vips_image_get_typeof(image, name))
        return otherwise;
    char* text = nullptr;
    if (vips_image_get_as_string(image, name, &text) != 0 || !text) {
        vips_error_clear();
        return otherwise;
    }
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    const bool ok = end != text && *end == '\0' && n >= INT_MIN && n <= INT_MAX;
    g_free(text);
    return ok ? int(n) : otherwise;
}

// Hostile files may claim thousands of pages; pyramids have a few dozen
// levels at most, and labels and macros come after them.
constexpr int kMaxDirectories = 64;

VipsImage* LoadTiff(const std::string& path, const char* which, int index)
{
    VipsImage* out = nullptr;
    if (vips_tiffload(path.c_str(), &out, which, index, "access", VIPS_ACCESS_RANDOM, "fail_on",
                      VIPS_FAIL_ON_ERROR, nullptr) != 0)
        return nullptr;
    return out;
}

LoadResult OpenTiffPyramid(const std::string& path, std::unique_ptr<TileSource>* out)
{
    VipsImage* full = LoadTiff(path, "page", 0);
    if (!full)
        return Fail(LoadError::Corrupt, path, "corrupt TIFF (" + Error() + ")");
    const std::uint64_t fullW = unsigned(vips_image_get_width(full));
    const std::uint64_t fullH = unsigned(vips_image_get_height(full));
    const int orientation = Orientation(full);
    const int subifds = IntField(full, "n-subifds", 0);
    const int pages = IntField(full, "n-pages", 1);
    Levels levels;
    if (!levels.Add(full))
        return Fail(LoadError::Corrupt, path, "unsupported pixel layout (" + Error() + ")");
    // Reduced levels are SubIFDs of the full page when it has any (its other
    // pages are then planes or channels, not levels), else the other pages.
    const char* which = subifds > 0 ? "subifd" : "page";
    const int first = subifds > 0 ? 0 : 1;
    const int last = std::min(subifds > 0 ? subifds : pages, kMaxDirectories);
    // Opened side by side: libtiff walks the directories from the first to
    // reach each one, and the full level's holds the offsets of every one of
    // its tiles, so one after another they took most of the opening (0.6 s of
    // a 100000² pyramid's 11 levels).
    struct Dir {
        VipsImage* image = nullptr;
        std::string error;
    };
    std::vector<Dir> dirs(std::size_t(std::max(0, last - first)));
    {
        std::atomic<int> next{first};
        std::vector<std::thread> openers;
        const int count = std::min(8, last - first);
        for (int t = 0; t < count; ++t)
            openers.emplace_back([&] {
                for (int i; (i = next++) < last;) {
                    Dir& d = dirs[std::size_t(i - first)];
                    libvips::Run(
                        [&](bool) {
                            d.image = LoadTiff(path, which, i);
                            return d.image ? 0 : -1;
                        },
                        &d.error);
                }
            });
        for (std::thread& t : openers)
            t.join();
    }
    // Released unless they became levels.
    struct Unref {
        std::vector<Dir>& dirs;
        ~Unref()
        {
            for (Dir& d : dirs)
                if (d.image)
                    g_object_unref(d.image);
        }
    } unref{dirs};
    // Where each level is in the file: level 0 is page 0.
    std::vector<int> index = {0};
    int steps = 0;
    for (int i = first; i < last; ++i) {
        VipsImage* dir = dirs[std::size_t(i - first)].image;
        dirs[std::size_t(i - first)].image = nullptr;
        if (!dir)
            return Fail(LoadError::Corrupt, path,
                        std::string(which) + " " + std::to_string(i) + " is damaged (" +
                            dirs[std::size_t(i - first)].error + ")");
        const int n = HalvingSteps(fullW, fullH, unsigned(vips_image_get_width(dir)),
                                   unsigned(vips_image_get_height(dir)), steps);
        if (n == 0) {
            g_object_unref(dir);
            continue;
        }
        if (!levels.Add(dir))
            return Fail(LoadError::Corrupt, path,
                        std::string(which) + " " + std::to_string(i) +
                            ": unsupported pixel layout (" + Error() + ")");
        index.push_back(i);
        steps = n;
    }
    const bool opaque = levels.Opaque();
    const std::string kind = which;
    auto reopen = [path, kind, index](unsigned int n) -> VipsImage* {
        VipsImage* raw = LoadTiff(path, n == 0 ? "page" : kind.c_str(), index[n]);
        return raw ? libvips::ToSrgbRgba8(raw, true) : nullptr;
    };
    *out = std::make_unique<VipsTileSource>(path, std::move(levels.images), orientation, opaque,
                                            reopen);
    return {};
}

// OpenSlide's loader is untrusted in libvips and stays blocked but while one
// of our opens uses it, so that nothing else (the streaming decoder picks
// loaders by priority) ever hands it a file. The images it made keep working
// once it is blocked again.
class OpenSlideAllowed {
  public:
    OpenSlideAllowed() : lock_(Mutex())
    {
        vips_operation_block_set("VipsForeignLoadOpenslide", FALSE);
    }
    ~OpenSlideAllowed() { vips_operation_block_set("VipsForeignLoadOpenslide", TRUE); }

  private:
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> lock_;
};

bool HasSuffix(const std::string& path, const char* const* suffixes)
{
    std::string lower = path;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    for (; *suffixes; ++suffixes) {
        const std::size_t n = std::strlen(*suffixes);
        if (lower.size() > n && lower.compare(lower.size() - n, n, *suffixes) == 0)
            return true;
    }
    return false;
}

} // namespace

LoadResult OpenSlideSource(const FileProbe& file, std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string& path = file.path();
    if (!libvips::Start())
        return Fail(LoadError::Corrupt, path, "libvips cannot start (" + Error() + ")");
    if (!file.ok())
        return file.result();
    OpenSlideAllowed allowed;
    VipsImage* top = nullptr;
    if (vips_openslideload(path.c_str(), &top, "level", 0, nullptr) != 0)
        return Fail(LoadError::Corrupt, path, "not a slide OpenSlide reads (" + Error() + ")");
    const int count = IntField(top, "openslide.level-count", 1);
    Levels levels;
    if (!levels.Add(top))
        return Fail(LoadError::Corrupt, path, "unsupported pixel layout (" + Error() + ")");
    if (count < 1 || count > kMaxDirectories)
        return Fail(LoadError::Corrupt, path, std::to_string(count) + " levels is not a pyramid");
    for (int n = 1; n < count; ++n) {
        VipsImage* l = nullptr;
        if (vips_openslideload(path.c_str(), &l, "level", n, nullptr) != 0 || !levels.Add(l))
            return Fail(LoadError::Corrupt, path,
                        "level " + std::to_string(n) + " is damaged (" + Error() + ")");
        // The level's size as the slide's properties give it: a loader that
        // crops or pads would shift every tile.
        const std::string key = "openslide.level[" + std::to_string(n) + "].";
        const int w = IntField(l, (key + "width").c_str(), -1);
        const int h = IntField(l, (key + "height").c_str(), -1);
        VipsImage* got = levels.images.back();
        if ((w >= 0 && w != vips_image_get_width(got)) ||
            (h >= 0 && h != vips_image_get_height(got)))
            return Fail(LoadError::Corrupt, path,
                        "level " + std::to_string(n) + " is not the size its properties give");
    }
    // Not scanned as a TIFF's coarsest level is: OpenSlide's regions carry
    // bytes memcheck finds uninitialised (through cairo), and whether the
    // slide is opaque must not hang on them. Slides are drawn as
    // translucent, as they always were.
    const bool opaque = false;
    auto reopen = [path](unsigned int n) -> VipsImage* {
        OpenSlideAllowed allowed;
        VipsImage* raw = nullptr;
        if (vips_openslideload(path.c_str(), &raw, "level", int(n), nullptr) != 0)
            return nullptr;
        return libvips::ToSrgbRgba8(raw, true);
    };
    *out = std::make_unique<VipsTileSource>(path, std::move(levels.images), 1, opaque, reopen);
    return {};
}

LoadResult OpenSlideSource(const std::string& path, std::unique_ptr<TileSource>* out)
{
    const FileProbe file(path);
    return OpenSlideSource(file, out);
}

LoadResult OpenTiledSource(const FileProbe& file, std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string& path = file.path();
    static const char* const kDzi[] = {".dzi", nullptr};
    if (HasSuffix(path, kDzi))
        return OpenDziSource(file, out);
    if (!file.ok())
        return file.result();
    if (!libvips::Start())
        return Fail(LoadError::Corrupt, path, "libvips cannot start (" + Error() + ")");
    // Whole-slide formats go to OpenSlide by their names only: it is asked
    // about no other file. Plain TIFFs, which it would take as well, are
    // better read by libvips' own loader.
    static const char* const kSlides[] = {".svs",  ".vms", ".vmu",     ".ndpi", ".scn",
                                          ".mrxs", ".bif", ".svslide", nullptr};
    if (HasSuffix(path, kSlides))
        return OpenSlideSource(file, out);
    if (!LooksLikeTiff(file))
        return {};
    // A TIFF whose directory is damaged is corrupt, not merely sequential.
    VipsImage* probe = LoadTiff(path, "page", 0);
    if (!probe)
        return Fail(LoadError::Corrupt, path, "corrupt TIFF (" + Error() + ")");
    g_object_unref(probe);
    // Stripped TIFFs are read from the top down: a random read decodes all
    // rows above it.
    if (!(vips_foreign_flags("tiffload", path.c_str()) & VIPS_FOREIGN_PARTIAL)) {
        vips_error_clear();
        return {};
    }
    return OpenTiffPyramid(path, out);
}

} // namespace qview
