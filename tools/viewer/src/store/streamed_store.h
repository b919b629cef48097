// Files that can only be streamed top to bottom, shown within the texture
// budget: while the file streams, its rows go to a tile store on disk as
// well as to the coarse levels on screen; once it is in, it is shown tile
// by tile from the store like a tiled file. With a cache folder the store
// is kept, and the next open of the same unchanged file reads it at once.
#ifndef QUORL_VIEW_STREAMED_STORE_H
#define QUORL_VIEW_STREAMED_STORE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sources/decoder.h"
#include "sources/image.h"
#include "sources/tile_source.h"
#include "store/tile_store.h"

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
    // For the user: why the cache folder was not used (empty when it was).
    std::string notice;
};

// For the file at `path` (empty: the generated image) that `source` reads:
// with a cache folder holding a complete store of this file as it is now,
// that store in *cached (nothing read from the source); else a writer
// started (in the cache folder, or in a temporary folder) in *out. A cache
// store that another viewer is writing is neither read nor touched: this
// one builds its own in a temporary folder (and says so in out->notice).
LoadResult StartStore(const std::string& path, const std::string& cacheDir,
                      const BandSource& source, std::unique_ptr<TileSource>* cached,
                      StoreWrite* out);

// The finished store as a source with the file's orientation (opaque when
// every pixel streamed was, as its index says); a temporary folder goes when
// it does.
LoadResult FinishStore(StoreWrite&& write, int orientation, std::unique_ptr<TileSource>* out);

// Hands every band read from `source` to `writer` too, on a thread of its
// own: the next band decodes while the last one is cut into tiles and
// written. A failed write ends the stream with its error (at the next band,
// or at Finish).
//
// The writer reads the rows where ReadRows put them, with no copy: the
// caller leaves them as they are (reading them is fine) until its next
// ReadRows, Finish or ReleaseRows returns. A reader that keeps two bands,
// decoding into one while the other is used, and calls ReleaseRows before
// it frees them, does exactly that.
class StoreTee : public BandSource {
  public:
    StoreTee(std::unique_ptr<BandSource> source, TileStoreWriter& writer);
    ~StoreTee() override;
    StoreTee(const StoreTee&) = delete;
    StoreTee& operator=(const StoreTee&) = delete;

    unsigned int width() const override { return source_->width(); }
    unsigned int height() const override { return source_->height(); }
    int orientation() const override { return source_->orientation(); }
    PixelSize pixelSize() const override { return source_->pixelSize(); }
    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override;
    void ReleaseRows() override;
    // The next rows for the writer alone: decoded into a band of the tee's
    // own, which the writer then takes without a copy.
    LoadResult ReadForStore(unsigned int y, unsigned int rows);
    // Waits until every band read so far is written: the write's error, if
    // one failed.
    LoadResult Finish();

  private:
    void Run();
    // Until the writer is done with the last band; its error, if it failed.
    LoadResult WaitForWriter(std::unique_lock<std::mutex>& lock);
    LoadResult Hand(unsigned int rows, std::unique_lock<std::mutex>& lock);

    std::unique_ptr<BandSource> source_;
    TileStoreWriter& writer_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* rows_ = nullptr; // the band being written
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> band_;  // ReadForStore's band being written
    std::vector<std::uint8_t> spare_; // and the next, being decoded
    unsigned int bandRows_ = 0;
    bool busy_ = false, stop_ = false;
    LoadResult error_;
    std::thread thread_;
};

// Reads all of `tee`'s source through it, a few rows at a time, and waits
// for the last band's write: the store is complete when this succeeds.
LoadResult StreamIntoStore(StoreTee& tee);

} // namespace qview

#endif
