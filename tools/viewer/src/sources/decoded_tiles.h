// Tiles of a tiled format (a Deep Zoom tree's files, a server's tiles)
// decoded and kept a while: a 512-pixel region of ours covers several of
// them, and its neighbours share the ones along their common edges, so
// each would otherwise be decoded (or fetched) up to four times. Bounded
// in bytes, the least recently used going first. Not locked: its owner
// holds its own lock around it.
#ifndef QUORL_VIEW_DECODED_TILES_H
#define QUORL_VIEW_DECODED_TILES_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace qview {

struct DecodedTile {
    unsigned int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

class DecodedTiles {
  public:
    // Level, column, row.
    using Key = std::tuple<unsigned int, unsigned int, unsigned int>;

    explicit DecodedTiles(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    // Null when not kept; counts as used now.
    std::shared_ptr<const DecodedTile> Find(const Key& key)
    {
        const auto it = tiles_.find(key);
        if (it == tiles_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, it->second.second);
        return it->second.first;
    }

    // Kept unless it already is; the least recently used go while the
    // tiles take more than the bound (the newest always stays).
    void Keep(const Key& key, std::shared_ptr<const DecodedTile> tile)
    {
        if (!tile || tiles_.count(key))
            return;
        bytes_ += tile->bgra.size();
        order_.push_front(key);
        tiles_.emplace(key, std::make_pair(std::move(tile), order_.begin()));
        while (bytes_ > maxBytes_ && order_.size() > 1) {
            const auto last = tiles_.find(order_.back());
            bytes_ -= last->second.first->bgra.size();
            tiles_.erase(last);
            order_.pop_back();
        }
    }

    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return tiles_.size(); }

  private:
    const std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    std::list<Key> order_; // most recently used first
    std::map<Key, std::pair<std::shared_ptr<const DecodedTile>, std::list<Key>::iterator>> tiles_;
};

} // namespace qview

#endif
