// Fetched tiles kept on disk, as the server sent them, so that the next
// session's first frames come from disk instead of the network. Bounded:
// past its size the tiles used longest ago go. What is read back is
// untrusted like any body (the decoder checks it), and a file that does not
// carry the key it is found under is no hit.
//
// A key is the URL with the request's headers: a token can change what a
// server answers. Neither is written: files are named by, and carry, a
// 128-bit digest of the key, so that no URL, password or token is kept on
// disk.
#ifndef QUORL_VIEW_TILE_CACHE_H
#define QUORL_VIEW_TILE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qview {

constexpr std::uint64_t kDefaultTileCacheBytes = std::uint64_t(1) << 30;

class TileCache {
  public:
    // The cache in DIR/remote-tiles (made, private to the user, when
    // missing), holding at most `maxBytes` of tiles; what is there already
    // is counted, and trimmed to the bound. False with a message when the
    // folder cannot be made or read.
    bool Open(const std::string& dir, std::uint64_t maxBytes, std::string* error);
    bool open() const { return !folder_.empty(); }

    // The body kept for `key`; false when there is none (or it is damaged).
    bool Get(const std::string& key, std::vector<std::uint8_t>* body);
    // Keeps it (written whole or not at all), making room first.
    void Put(const std::string& key, const std::vector<std::uint8_t>& body);
    // Forgets what Get gave for `key` (it did not decode).
    void Drop(const std::string& key);

    std::uint64_t bytes() const;
    std::uint64_t hits() const;

  private:
    struct Entry {
        std::uint64_t bytes = 0;
        std::list<std::string>::iterator use;
    };
    std::string Path(const std::string& name) const;
    void Trim(); // the mutex held

    std::string folder_;
    std::uint64_t maxBytes_ = 0, bytes_ = 0, hits_ = 0;
    mutable std::mutex mutex_;
    std::list<std::string> uses_; // file names, most recently used first
    std::map<std::string, Entry> entries_;
};

// The 128-bit digest of `text` as 32 hex digits.
std::string Digest(const std::string& text);

} // namespace qview

#endif
