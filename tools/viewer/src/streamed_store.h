// Files that can only be streamed top to bottom, shown within the texture
// budget: while the file streams, its rows go to a tile store on disk as
// well as to the coarse levels on screen; once it is in, it is shown tile
// by tile from the store like a tiled file. With a cache folder the store
// is kept, and the next open of the same unchanged file reads it at once.
#ifndef QUORL_VIEW_STREAMED_STORE_H
#define QUORL_VIEW_STREAMED_STORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decoder.h"
#include "image.h"
#include "tile_source.h"
#include "tile_store.h"

namespace qview {

// Whether an image of width x height needs the store: its textures, every
// pyramid level resident, would take more than `budgetBytes`.
bool NeedsStore(unsigned int width, unsigned int height, std::uint64_t budgetBytes);
// The finest pyramid level that, with every coarser one, takes at most
// `budgetBytes` of textures: what shows while the file streams.
std::size_t FinestFitting(unsigned int width, unsigned int height, std::uint64_t budgetBytes);

// A store being written, with the folder it goes in.
struct StoreWrite {
    std::unique_ptr<TempStoreFolder> temp; // no cache folder: removed with the store
    std::string folder;
    TileStoreKey key;
    std::unique_ptr<TileStoreWriter> writer;
};

// For the file at `path` (empty: the generated image) that `source` reads:
// with a cache folder holding a complete store of this file as it is now,
// that store in *cached (nothing read from the source); else a writer
// started (in the cache folder, or in a temporary folder) in *out.
LoadResult StartStore(const std::string& path, const std::string& cacheDir,
                      const BandSource& source, std::unique_ptr<TileSource>* cached,
                      StoreWrite* out);

// The finished store as a source with the file's orientation; a temporary
// folder goes when it does. `opaque`: every pixel streamed was.
LoadResult FinishStore(StoreWrite&& write, int orientation, bool opaque,
                       std::unique_ptr<TileSource>* out);

// Hands every band read from `source` to `writer` too; a failed write ends
// the stream with its error.
class StoreTee : public BandSource {
  public:
    StoreTee(std::unique_ptr<BandSource> source, TileStoreWriter& writer)
        : source_(std::move(source)), writer_(writer)
    {
    }
    unsigned int width() const override { return source_->width(); }
    unsigned int height() const override { return source_->height(); }
    int orientation() const override { return source_->orientation(); }
    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override;
    // Every pixel read so far was opaque.
    bool opaque() const { return opaque_; }

  private:
    std::unique_ptr<BandSource> source_;
    TileStoreWriter& writer_;
    bool opaque_ = true;
};

// Reads all of `tee`'s source through it, a few rows at a time: the
// store is complete when this succeeds.
LoadResult StreamIntoStore(StoreTee& tee);

} // namespace qview

#endif
