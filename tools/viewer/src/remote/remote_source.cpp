#include "remote/remote_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <vips/vips.h>

#include "remote/iiif.h"
#include "sources/decoded_tiles.h"
#include "sources/dzi.h"
#include "sources/vips_common.h"
#include "tiles/tile_workers.h"

namespace qview {

namespace {

// One server tile of a level: the pixels of the level its file holds
// (with a Deep Zoom tile's overlap), and where it is.
struct Spot {
    std::uint64_t left = 0, top = 0, right = 0, bottom = 0;
    std::string url;
    std::string name; // for messages: "level L tile C_R"
};

// How a protocol lays its tiles over our levels: each level is cut on a
// grid of step x step squares, each square's pixels coming from one tile.
class Layout {
  public:
    virtual ~Layout() = default;
    virtual unsigned int levels() const = 0;
    virtual LevelSize level(unsigned int n) const = 0;
    virtual unsigned int stepX() const = 0;
    virtual unsigned int stepY() const = 0;
    virtual Spot spot(unsigned int n, unsigned int col, unsigned int row) const = 0;
    virtual bool opaque() const = 0;
};

class IiifLayout : public Layout {
  public:
    // Tiles at BASE/REGION/SIZE/0/default.jpg + SUFFIX (the query the
    // service was given, a token's place on some servers).
    IiifLayout(IiifInfo info, std::string base, std::string suffix)
        : info_(std::move(info)), base_(std::move(base)), suffix_(std::move(suffix))
    {
    }
    unsigned int levels() const override { return info_.levels(); }
    LevelSize level(unsigned int n) const override { return info_.level(n); }
    unsigned int stepX() const override { return info_.tileWidth; }
    unsigned int stepY() const override { return info_.tileHeight; }
    Spot spot(unsigned int n, unsigned int col, unsigned int row) const override
    {
        const IiifTile t = info_.tile(n, col, row);
        Spot s;
        s.left = std::uint64_t(col) * info_.tileWidth;
        s.top = std::uint64_t(row) * info_.tileHeight;
        s.right = s.left + t.width;
        s.bottom = s.top + t.height;
        s.url = base_ + "/" + info_.TilePath(n, col, row) + suffix_;
        s.name = "scale " + std::to_string(info_.scale(n)) + " tile " + std::to_string(col) + "," +
                 std::to_string(row);
        return s;
    }
    // Asked as jpg: no alpha.
    bool opaque() const override { return true; }

  private:
    IiifInfo info_;
    std::string base_, suffix_;
};

class DziLayout : public Layout {
  public:
    // Tiles at BASE + "L/C_R.FORMAT" + SUFFIX.
    DziLayout(DziInfo info, std::string base, std::string suffix)
        : info_(std::move(info)), base_(std::move(base)), suffix_(std::move(suffix))
    {
    }
    unsigned int levels() const override { return info_.levels(); }
    LevelSize level(unsigned int n) const override { return info_.level(n); }
    unsigned int stepX() const override { return info_.tileSize; }
    unsigned int stepY() const override { return info_.tileSize; }
    Spot spot(unsigned int n, unsigned int col, unsigned int row) const override
    {
        // The local rules: the overlap only on sides with a neighbour.
        const unsigned int t = info_.tileSize, o = info_.overlap;
        const LevelSize s = info_.level(n);
        const unsigned int dziLevel = info_.topLevel() - n;
        Spot p;
        p.left = std::uint64_t(col) * t - (col > 0 ? o : 0);
        p.top = std::uint64_t(row) * t - (row > 0 ? o : 0);
        p.right = std::min<std::uint64_t>(std::uint64_t(col + 1) * t + o, s.width);
        p.bottom = std::min<std::uint64_t>(std::uint64_t(row + 1) * t + o, s.height);
        const std::string file = std::to_string(dziLevel) + "/" + std::to_string(col) + "_" +
                                 std::to_string(row) + "." + info_.format;
        p.url = base_ + file + suffix_;
        p.name = "tile " + file;
        return p;
    }
    bool opaque() const override { return info_.format == "jpg" || info_.format == "jpeg"; }

  private:
    DziInfo info_;
    std::string base_, suffix_;
};

using Tile = DecodedTile;

enum class Kind { Jpeg, Png, None };

Kind Sniff(const std::vector<std::uint8_t>& b)
{
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return Kind::Jpeg;
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0)
        return Kind::Png;
    return Kind::None;
}

// A tile's body decoded to `w` x `h` BGRA pixels: a tile of another size
// (servers round edge tiles their own way) is scaled to the size its
// place calls for, so that the image never shifts. Empty `why` on success.
std::string DecodeTile(const std::vector<std::uint8_t>& body, const std::string& type,
                       unsigned int w, unsigned int h, Tile* out)
{
    const Kind kind = Sniff(body);
    if (kind == Kind::None)
        return "not an image (" + std::to_string(body.size()) + " bytes" +
               (type.empty() ? std::string() : " of " + type) + ")";
    std::string why, stage;
    unsigned int fileW = 0, fileH = 0;
    const bool decoded = libvips::Run(
        [&](bool) {
            out->bgra.clear();
            struct Held {
                VipsImage* raw = nullptr;
                VipsImage* sized = nullptr;
                VipsImage* rgba = nullptr;
                ~Held()
                {
                    if (rgba)
                        g_object_unref(rgba);
                    if (sized)
                        g_object_unref(sized);
                    if (raw)
                        g_object_unref(raw);
                }
            } held;
            stage = "damaged";
            const int rc =
                kind == Kind::Jpeg
                    ? vips_jpegload_buffer(const_cast<std::uint8_t*>(body.data()), body.size(),
                                           &held.raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr)
                    : vips_pngload_buffer(const_cast<std::uint8_t*>(body.data()), body.size(),
                                          &held.raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
            if (rc != 0)
                return -1;
            // The header's size, before a pixel is decoded: larger than
            // any tile is refused, not decoded. Anything else is the
            // server's picture of that place, scaled to it: iipsrv's
            // Deep Zoom gives its smallest pyramid level for every level
            // below it.
            fileW = unsigned(vips_image_get_width(held.raw));
            fileH = unsigned(vips_image_get_height(held.raw));
            if (fileW > kMaxDziTileSide || fileH > kMaxDziTileSide)
                return 0;
            VipsImage* in = held.raw;
            if (fileW != w || fileH != h) {
                stage = "cannot be scaled to its place";
                if (vips_resize(held.raw, &held.sized, double(w) / fileW, "vscale",
                                double(h) / fileH, nullptr) != 0)
                    return -1;
                in = held.sized;
            }
            stage = "in an unsupported pixel layout";
            g_object_ref(in);
            held.rgba = libvips::ToSrgbRgba8(in, true);
            if (!held.rgba)
                return -1;
            const unsigned int rw = unsigned(vips_image_get_width(held.rgba));
            const unsigned int rh = unsigned(vips_image_get_height(held.rgba));
            if (rw != w || rh != h) {
                stage = "scaled to " + std::to_string(rw) + " x " + std::to_string(rh) +
                        " instead of its place's size";
                return -1;
            }
            return libvips::PullBgra(held.rgba, &out->bgra) ? 0 : -1;
        },
        &why);
    if (!decoded) {
        out->bgra.clear();
        return stage + " (" + why + ")";
    }
    if (out->bgra.empty())
        return "an image of " + std::to_string(fileW) + " x " + std::to_string(fileH) +
               " pixels, larger than any tile (" + std::to_string(kMaxDziTileSide) + " a side)";
    out->width = w;
    out->height = h;
    return {};
}

class Remote : public RemoteSource {
  public:
    Remote(std::unique_ptr<Layout> layout, std::shared_ptr<HttpClient> http, std::string shown,
           std::unique_ptr<TileCache> cache, std::string keyHeaders)
        : layout_(std::move(layout)), http_(std::move(http)), shown_(std::move(shown)),
          disk_(std::move(cache)), keyHeaders_(std::move(keyHeaders))
    {
        // Down to the first level within one server tile: it shows the
        // whole image by itself, and the ones below it (a Deep Zoom tree's
        // go down to 1 x 1, eight more requests) would be fetched to be
        // drawn only when the image is smaller on the screen than a tile.
        levels_ = layout_->levels();
        for (unsigned int n = 0; n < levels_; ++n) {
            const LevelSize s = layout_->level(n);
            if (s.width <= layout_->stepX() && s.height <= layout_->stepY()) {
                levels_ = n + 1;
                break;
            }
        }
    }
    unsigned int levels() const override { return levels_; }
    LevelSize level(unsigned int n) const override { return layout_->level(n); }
    bool opaque() const override { return layout_->opaque(); }
    bool failuresPass() const override { return true; }
    bool farReads() const override { return true; }
    // The server's own square tiles when they fit in a block (Deep Zoom's
    // 254 and 256, IIIF's 256 and 512): each region is then one request.
    // Smaller ones than 64 would make more blocks than they save requests.
    unsigned int tileSide() const override
    {
        const unsigned int sx = layout_->stepX(), sy = layout_->stepY();
        return sx == sy && sx >= 64 && sx <= kTileSide ? sx : kTileSide;
    }
    RemoteStats remoteStats() const override
    {
        return {http_->stats(), disk_ ? disk_->hits() : 0, tally_->neverDrawn()};
    }
    std::shared_ptr<const HttpClient> client() const override { return http_; }
    std::shared_ptr<const RemoteTally> tally() const override { return tally_; }

    void Shown(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
               unsigned int h) override
    {
        if (n >= levels() || w == 0 || h == 0)
            return;
        const unsigned int sx = layout_->stepX(), sy = layout_->stepY();
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned int row = y / sy; row <= (y + h - 1) / sy; ++row)
            for (unsigned int col = x / sx; col <= (x + w - 1) / sx; ++col) {
                // Its requests so far were not for nothing; one made after
                // this (the tile evicted, then wanted again) counts anew.
                const auto it = asked_.find(CacheKey{n, col, row});
                if (it == asked_.end())
                    continue;
                tally_->drawn += it->second;
                asked_.erase(it);
            }
    }

    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const LevelSize s = level(n);
        if (!RegionInside(n, levels(), s, x, y, w, h))
            return Fail(LoadError::Corrupt, shown_, RegionOutside(n, x, y, w, h));
        const unsigned int sx = layout_->stepX(), sy = layout_->stepY();
        struct Part {
            unsigned int col, row;
            Spot spot;
            std::shared_ptr<const Tile> tile;
            std::shared_ptr<Pending> pending; // being fetched, by us or another read
            bool ours = false;
        };
        std::vector<Part> parts;
        for (unsigned int row = y / sy; row <= (y + h - 1) / sy; ++row)
            for (unsigned int col = x / sx; col <= (x + w - 1) / sx; ++col)
                parts.push_back({col, row, layout_->spot(n, col, row), nullptr, nullptr, false});
        // What is held already is taken; what another read fetches now is
        // waited for (neighbouring regions share a Deep Zoom tree's edge
        // tiles, and a jump starts them all at once); the rest is ours.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Part& p : parts) {
                const CacheKey key{n, p.col, p.row};
                if ((p.tile = decoded_.Find(key)))
                    continue;
                auto pending = pending_.find(key);
                if (pending != pending_.end()) {
                    p.pending = pending->second;
                    continue;
                }
                p.pending = std::make_shared<Pending>();
                p.ours = true;
                pending_.emplace(key, p.pending);
            }
        }
        // Ours are settled on every way out, so that no read waits forever.
        struct Settle {
            Remote* self;
            unsigned int n;
            std::vector<Part>* parts;
            ~Settle()
            {
                for (Part& p : *parts)
                    if (p.ours && !p.pending->done)
                        self->Finish(n, p, nullptr, {LoadError::Unreadable, "not read"}, false);
            }
        } settle{this, n, &parts};
        std::vector<Part*> fetch;
        for (Part& p : parts) {
            if (!p.ours)
                continue;
            // From the disk cache what it has: a body there that does not
            // decode is dropped and fetched instead.
            if (disk_) {
                std::vector<std::uint8_t> body;
                auto tile = std::make_shared<Tile>();
                if (disk_->Get(Key(p.spot.url), &body) &&
                    DecodeTile(body, {}, unsigned(p.spot.right - p.spot.left),
                               unsigned(p.spot.bottom - p.spot.top), tile.get())
                        .empty()) {
                    Finish(n, p, tile, {}, false);
                    continue;
                }
                if (!body.empty())
                    disk_->Drop(Key(p.spot.url));
            }
            fetch.push_back(&p);
        }
        LoadResult first; // the first failure among ours
        bool gaveUp = false;
        if (!fetch.empty()) {
            std::vector<std::string> urls;
            for (const Part* p : fetch)
                urls.push_back(p->spot.url);
            std::vector<HttpResult> got =
                http_->FetchAll(urls, kMaxTileBytes, WorkerTileUnwantedLater());
            for (std::size_t k = 0; k < fetch.size(); ++k) {
                Part& p = *fetch[k];
                HttpResult& r = got[k];
                LoadResult e;
                std::shared_ptr<Tile> tile;
                if (r.outcome == HttpOutcome::Aborted) {
                    gaveUp = true;
                    e = Fail(LoadError::Unreadable, shown_, p.spot.name + ": no longer wanted");
                } else if (!r.ok()) {
                    e = {r.outcome == HttpOutcome::TooLarge ? LoadError::TooLarge
                                                            : LoadError::Unreadable,
                         p.spot.name + ": " + r.error};
                } else {
                    tile = std::make_shared<Tile>();
                    const std::string why =
                        DecodeTile(r.body, r.contentType, unsigned(p.spot.right - p.spot.left),
                                   unsigned(p.spot.bottom - p.spot.top), tile.get());
                    if (!why.empty()) {
                        tile.reset();
                        e = Fail(LoadError::Corrupt, ShowableUrl(p.spot.url),
                                 p.spot.name + " is " + why);
                    } else if (disk_)
                        disk_->Put(Key(p.spot.url), r.body);
                }
                Count(n, p, r.sent);
                Finish(n, p, tile, e, r.outcome == HttpOutcome::Aborted);
                if (e.error != LoadError::None && first.error == LoadError::None)
                    first = e;
            }
        }
        // Another read's tiles: its failure is ours, its giving up too (the
        // tile is asked again while it is wanted).
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (Part& p : parts) {
                if (p.tile || !p.pending)
                    continue;
                pendingDone_.wait(lock, [&] { return p.pending->done; });
                p.tile = p.pending->tile;
                if (!p.tile) {
                    gaveUp = gaveUp || p.pending->gaveUp;
                    if (first.error == LoadError::None)
                        first = p.pending->error;
                }
            }
        }
        if (gaveUp)
            WorkerGaveUp();
        if (first.error != LoadError::None)
            return first;
        for (const Part& p : parts) {
            // The tile's own square, cut to the region.
            const std::uint64_t x0 = std::max<std::uint64_t>(x, std::uint64_t(p.col) * sx);
            const std::uint64_t y0 = std::max<std::uint64_t>(y, std::uint64_t(p.row) * sy);
            const std::uint64_t x1 = std::min<std::uint64_t>(x + w, std::uint64_t(p.col + 1) * sx);
            const std::uint64_t y1 = std::min<std::uint64_t>(y + h, std::uint64_t(p.row + 1) * sy);
            for (std::uint64_t py = y0; py < y1; ++py)
                std::memcpy(dst + std::size_t(py - y) * stride + std::size_t(x0 - x) * 4,
                            p.tile->bgra.data() + (std::size_t(py - p.spot.top) * p.tile->width +
                                                   std::size_t(x0 - p.spot.left)) *
                                                      4,
                            std::size_t(x1 - x0) * 4);
        }
        return {};
    }

  private:
    // A tile one read fetches and others wait for.
    struct Pending {
        bool done = false, gaveUp = false;
        std::shared_ptr<const Tile> tile; // null on failure
        LoadResult error;
    };

    // Ours settled: kept when read, its waiters woken either way.
    template <typename P>
    void Finish(unsigned int n, P& p, const std::shared_ptr<const Tile>& tile,
                const LoadResult& error, bool gaveUp)
    {
        const CacheKey key{n, p.col, p.row};
        std::lock_guard<std::mutex> lock(mutex_);
        decoded_.Keep(key, tile);
        p.tile = tile;
        p.pending->tile = tile;
        p.pending->error = error;
        p.pending->gaveUp = gaveUp;
        p.pending->done = true;
        pending_.erase(key);
        pendingDone_.notify_all();
    }

    using CacheKey = DecodedTiles::Key;

    // The requests made for a tile the view has not drawn since: only
    // those for nothing stay.
    template <typename P> void Count(unsigned int n, const P& p, unsigned int sent)
    {
        if (sent == 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        asked_[CacheKey{n, p.col, p.row}] += sent;
        tally_->requests += sent;
    }

    // What a tile's body depends on: its URL and the headers sent with it.
    std::string Key(const std::string& url) const { return url + "\n" + keyHeaders_; }

    // Neighbouring regions share a Deep Zoom tree's edge tiles.
    static constexpr std::size_t kCacheBytes = 32u << 20;

    std::unique_ptr<Layout> layout_;
    unsigned int levels_ = 0;
    std::shared_ptr<HttpClient> http_;
    std::string shown_;
    std::unique_ptr<TileCache> disk_;
    std::string keyHeaders_;
    std::mutex mutex_;
    std::condition_variable pendingDone_;
    std::map<CacheKey, std::shared_ptr<Pending>> pending_;
    DecodedTiles decoded_{kCacheBytes};
    std::map<CacheKey, std::uint64_t> asked_;
    std::shared_ptr<RemoteTally> tally_ = std::make_shared<RemoteTally>();
};

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The error a failed description's fetch gives.
LoadResult DescriptionFailed(const HttpResult& r, const std::string& shown)
{
    switch (r.outcome) {
    case HttpOutcome::NotFound:
        return {LoadError::Missing, r.error};
    case HttpOutcome::TooLarge:
        return {LoadError::Corrupt, r.error};
    case HttpOutcome::Refused:
        return {LoadError::Unreadable, r.error.empty() ? "'" + shown + "': refused" : r.error};
    default:
        return {LoadError::Unreadable, r.error};
    }
}

} // namespace

std::string RemoteSummary(const HttpClient::Stats& s, std::uint64_t cacheHits,
                          const std::uint64_t* neverDrawn)
{
    char line[256];
    std::snprintf(
        line, sizeof line,
        "remote: %llu requests made, %llu aborted (%llu never sent), %llu retried, %llu "
        "failed, %.1f MiB fetched over %llu connections",
        static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.aborted),
        static_cast<unsigned long long>(s.unsent), static_cast<unsigned long long>(s.retried),
        static_cast<unsigned long long>(s.failed), double(s.bytes) / (1 << 20),
        static_cast<unsigned long long>(s.connects));
    std::string out = line;
    if (cacheHits != 0)
        out += ", " + std::to_string(cacheHits) + " tiles from the cache";
    if (neverDrawn)
        out += "; " + std::to_string(*neverDrawn) + " requests for tiles never drawn";
    return out;
}

bool IsRemoteUrl(const std::string& argument)
{
    const std::string a = Lower(argument.substr(0, 8));
    return a.compare(0, 7, "http://") == 0 || a.compare(0, 8, "https://") == 0;
}

LoadResult OpenRemoteSource(const std::string& url, const RemoteSettings& remote,
                            std::unique_ptr<TileSource>* out, std::string* notice)
{
    const HttpSettings& settings = remote.http;
    std::unique_ptr<TileCache> disk;
    if (!remote.cacheDir.empty()) {
        disk = std::make_unique<TileCache>();
        std::string why;
        if (!disk->Open(remote.cacheDir, remote.cacheBytes, &why)) {
            disk.reset();
            if (notice)
                *notice = "fetched tiles are not cached: " + why;
        }
    }
    std::string keyHeaders;
    for (const std::string& h : settings.headers)
        keyHeaders += h + "\n";
    out->reset();
    std::string why;
    const std::string shown = ShowableUrl(url, &why);
    if (shown.empty())
        return {LoadError::Missing, "'" + url.substr(0, 8) + "...': " + why};
    if (!libvips::Start())
        return {LoadError::Corrupt, "libvips cannot start (" + libvips::Error() + ")"};
    auto http = std::make_unique<HttpClient>(settings);
    // The path alone says which protocol: a query (iipsrv's
    // ?DeepZoom=NAME.dzi) or a fragment does not hide it.
    std::string noFragment = url.substr(0, url.find('#'));
    const std::size_t query = noFragment.find('?');
    const std::string path = Lower(noFragment.substr(0, query));
    const bool dzi = EndsWith(path, ".dzi") || EndsWith(Lower(noFragment), ".dzi");
    if (dzi) {
        const HttpResult r = http->Fetch(noFragment, kMaxDziBytes);
        if (!r.ok())
            return DescriptionFailed(r, shown);
        DziInfo info;
        if (!ParseDzi(r.body.data(), r.body.size(), &info, &why))
            return {LoadError::Corrupt, "'" + shown + "': not a usable Deep Zoom image: " + why};
        // NAME.dzi keeps its tiles in NAME_files/, beside it; where the
        // name is in the query, the tiles' are too.
        std::string base, suffix;
        if (EndsWith(Lower(noFragment), ".dzi"))
            base = noFragment.substr(0, noFragment.size() - 4) + "_files/";
        else {
            base = noFragment.substr(0, query - 4) + "_files/";
            suffix = noFragment.substr(query);
        }
        *out = std::make_unique<Remote>(std::make_unique<DziLayout>(info, base, suffix),
                                        std::move(http), shown, std::move(disk), keyHeaders);
        return {};
    }
    // An IIIF service: its info.json, or its base URI. Tiles are asked
    // from the base as given, not from the id the description names: a
    // proxy, a port forward or a server that does not know its own name
    // (libvips writes whatever id it was told) serve it all the same.
    // A service named in the query (iipsrv's ?IIIF=NAME/info.json) keeps
    // the tiles' paths there too, in place of the info.json; any other
    // query goes after them.
    const bool inQuery = query != std::string::npos && EndsWith(Lower(noFragment), "/info.json") &&
                         !EndsWith(path, "/info.json");
    std::string base = inQuery ? noFragment : noFragment.substr(0, query);
    while (EndsWith(base, "/"))
        base.pop_back();
    if (EndsWith(Lower(base), "/info.json"))
        base.resize(base.size() - std::strlen("/info.json"));
    const std::string suffix =
        inQuery || query == std::string::npos ? "" : noFragment.substr(query);
    const std::string infoUrl = base + "/info.json" + suffix;
    const HttpResult r = http->Fetch(infoUrl, kMaxIiifInfoBytes);
    if (!r.ok())
        return DescriptionFailed(r, shown);
    IiifInfo info;
    if (!ParseIiifInfo(r.body.data(), r.body.size(), &info, &why))
        return {LoadError::Corrupt, "'" + ShowableUrl(infoUrl) + "': " + why};
    *out = std::make_unique<Remote>(std::make_unique<IiifLayout>(info, base, suffix),
                                    std::move(http), shown, std::move(disk), keyHeaders);
    return {};
}

} // namespace qview
