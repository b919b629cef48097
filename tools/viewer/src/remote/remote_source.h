// Images on HTTP(S) servers as a TileSource: an IIIF Image service (its
// info.json, or its base URI) or a Deep Zoom image (its .dzi). Regions are
// put together from the server's tiles, fetched as the workers ask for
// them; a read the view no longer wants is abandoned, its requests taken
// off the wire.
#ifndef QUORL_VIEW_REMOTE_SOURCE_H
#define QUORL_VIEW_REMOTE_SOURCE_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "remote/http.h"
#include "remote/tile_cache.h"
#include "sources/tile_source.h"

namespace qview {

// A tile's body may be this large; a larger one is a failed tile.
constexpr std::size_t kMaxTileBytes = std::size_t(16) << 20;

// An argument that names a URL rather than a file: it starts with http://
// or https:// (in any case).
bool IsRemoteUrl(const std::string& argument);

struct RemoteSettings {
    RemoteSettings(HttpSettings h = {}) : http(std::move(h)) {}
    HttpSettings http;
    std::string cacheDir;                              // --cache DIR: fetched tiles kept there too
    std::uint64_t cacheBytes = kDefaultTileCacheBytes; // --cache-size
};

// The requests made for tiles (retries included), and how many of them
// were for tiles the view went on to draw: the rest were fetched for
// nothing. Shared, so that a report can read it after the source is gone.
struct RemoteTally {
    std::atomic<std::uint64_t> requests{0}, drawn{0};
    std::uint64_t neverDrawn() const
    {
        const std::uint64_t all = requests, d = drawn;
        return all > d ? all - d : 0;
    }
};

// What the transfer counted so far, for the console.
struct RemoteStats {
    HttpClient::Stats http;
    std::uint64_t cacheHits = 0;  // tiles read from the disk cache
    std::uint64_t neverDrawn = 0; // requests for tiles not drawn (yet)
};

class RemoteSource : public TileSource {
  public:
    virtual RemoteStats remoteStats() const = 0;
    // Its transport, whose counters a report may read after the source
    // is gone.
    virtual std::shared_ptr<const HttpClient> client() const = 0;
    virtual std::shared_ptr<const RemoteTally> tally() const = 0;
};

// "remote: 120 requests made, 14 aborted (9 never sent), 2 retried, 0
// failed, 3.2 MiB fetched over 6 connections" (no newline), ", 30 tiles
// from the cache" when there were, and given a count "; 7 requests for
// tiles never drawn".
std::string RemoteSummary(const HttpClient::Stats& s, std::uint64_t cacheHits = 0,
                          const std::uint64_t* neverDrawn = nullptr);

// The image `url` names. Its description fetched and checked: the server
// not answering, refusing or failing TLS gives LoadError::Unreadable (4),
// a description not found LoadError::Missing (3), one that is not valid or
// describes impossible sizes LoadError::Corrupt (5).
// With a cache folder, tiles are looked for there before they are asked
// for, and kept there once fetched; a folder that cannot be used is a
// notice in *notice, and the tiles are fetched as without one.
LoadResult OpenRemoteSource(const std::string& url, const RemoteSettings& settings,
                            std::unique_ptr<TileSource>* out, std::string* notice = nullptr);

} // namespace qview

#endif
