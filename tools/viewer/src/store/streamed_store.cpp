#include "store/streamed_store.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "drawing/pyramid.h"

namespace qview {

namespace {

// A store and the temporary folder it lies in: the store is closed first
// (Windows keeps an open file's folder).
class OwnedStore final : public TileSource {
  public:
    OwnedStore(std::unique_ptr<TileSource> store, std::unique_ptr<TempStoreFolder> folder,
               int orientation)
        : folder_(std::move(folder)), store_(std::move(store)), orientation_(orientation)
    {
    }
    unsigned int levels() const override { return store_->levels(); }
    LevelSize level(unsigned int n) const override { return store_->level(n); }
    int orientation() const override { return orientation_; }
    bool opaque() const override { return store_->opaque(); }
    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        return store_->ReadRegion(n, x, y, w, h, dst, stride);
    }

  private:
    std::unique_ptr<TempStoreFolder> folder_;
    std::unique_ptr<TileSource> store_;
    const int orientation_;
};

std::uint64_t LevelBytes(unsigned int width, unsigned int height, std::vector<std::uint64_t>* each)
{
    Pyramid sizes;
    sizes.CreateDetached(width, height, nullptr);
    std::uint64_t all = 0;
    for (std::size_t l = 0; l < sizes.levels().size(); ++l) {
        each->push_back(sizes.textureBytes(l));
        all += each->back();
    }
    return all;
}

} // namespace

bool NeedsStore(unsigned int width, unsigned int height, std::uint64_t budgetBytes)
{
    std::vector<std::uint64_t> each;
    return LevelBytes(width, height, &each) > budgetBytes;
}

std::size_t FinestFitting(unsigned int width, unsigned int height, std::uint64_t budgetBytes)
{
    std::vector<std::uint64_t> each;
    LevelBytes(width, height, &each);
    std::size_t finest = each.size();
    std::uint64_t sum = 0;
    while (finest > 0 && sum + each[finest - 1] <= budgetBytes)
        sum += each[--finest];
    // The coarsest level shows even past the budget: it is one block.
    return std::min(finest, each.empty() ? 0 : each.size() - 1);
}

LoadResult StartStore(const std::string& path, const std::string& cacheDir,
                      const BandSource& source, std::unique_ptr<TileSource>* cached,
                      StoreWrite* out)
{
    const unsigned int width = source.width(), height = source.height();
    cached->reset();
    *out = StoreWrite();
    if (!path.empty()) {
        LoadResult r = KeyForFile(path, &out->key);
        if (r.error != LoadError::None)
            return r;
    } else {
        out->key.path = "(generated " + std::to_string(width) + "x" + std::to_string(height) + ")";
    }
    // Only a file's store is worth keeping: the generated image is made
    // faster than it is read back.
    if (!cacheDir.empty() && !path.empty()) {
        out->folder = CacheFolderFor(cacheDir, out->key);
        std::unique_ptr<TileSource> store;
        if (OpenTileStore(out->folder, out->key, &store).error == LoadError::None) {
            const LevelSize full = store->level(0);
            if (full.width == width && full.height == height) {
                *cached =
                    std::make_unique<OwnedStore>(std::move(store), nullptr, source.orientation());
                return {};
            }
        }
        const LoadResult r =
            TileStoreWriter::Create(out->folder, out->key, width, height, &out->writer);
        // Missing: another viewer writes that store, or the folder is not
        // this user's; this viewer's own goes to a temporary folder.
        if (r.error != LoadError::Missing)
            return r;
        out->notice = r.message + "; the tiles go to a temporary folder instead";
    }
    LoadResult r = TempStoreFolder::Create(&out->temp);
    if (r.error != LoadError::None)
        return r;
    out->folder = out->temp->path();
    return TileStoreWriter::Create(out->folder, out->key, width, height, &out->writer, false);
}

LoadResult FinishStore(StoreWrite&& write, int orientation, std::unique_ptr<TileSource>* out)
{
    out->reset();
    if (!write.writer || !write.writer->complete())
        return {LoadError::Corrupt, write.folder + ": the tile store was not finished"};
    write.writer.reset();
    std::unique_ptr<TileSource> store;
    LoadResult r = OpenTileStore(write.folder, write.key, &store);
    if (r.error != LoadError::None)
        return r;
    *out = std::make_unique<OwnedStore>(std::move(store), std::move(write.temp), orientation);
    return {};
}

StoreTee::StoreTee(std::unique_ptr<BandSource> source, TileStoreWriter& writer)
    : source_(std::move(source)), writer_(writer), thread_([this] { Run(); })
{
}

StoreTee::~StoreTee()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

LoadResult StoreTee::ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                              std::size_t stride)
{
    LoadResult r = source_->ReadRows(y, rows, dst, stride);
    if (r.error != LoadError::None)
        return r;
    std::unique_lock<std::mutex> lock(mutex_);
    r = WaitForWriter(lock);
    if (r.error != LoadError::None)
        return r;
    // No copy: the writer reads dst itself, which stays the caller's rows
    // until the next call (see the class).
    rows_ = dst;
    stride_ = stride;
    return Hand(rows, lock);
}

LoadResult StoreTee::ReadForStore(unsigned int y, unsigned int rows)
{
    const std::size_t row = std::size_t(source_->width()) * 4;
    spare_.resize(row * rows);
    LoadResult r = source_->ReadRows(y, rows, spare_.data(), row);
    if (r.error != LoadError::None)
        return r;
    std::unique_lock<std::mutex> lock(mutex_);
    r = WaitForWriter(lock);
    if (r.error != LoadError::None)
        return r;
    // The rows were decoded straight into the band the writer takes next.
    band_.swap(spare_);
    rows_ = band_.data();
    stride_ = row;
    return Hand(rows, lock);
}

LoadResult StoreTee::WaitForWriter(std::unique_lock<std::mutex>& lock)
{
    changed_.wait(lock, [this] { return !busy_; });
    return error_;
}

LoadResult StoreTee::Hand(unsigned int rows, std::unique_lock<std::mutex>& lock)
{
    bandRows_ = rows;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return {};
}

void StoreTee::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || stop_; });
        if (!busy_)
            return;
        lock.unlock();
        // rows_ are this thread's to read while busy_ holds.
        LoadResult r;
        try {
            r = writer_.AddRows(rows_, stride_, bandRows_);
        } catch (const std::exception& e) {
            // Not out of this thread: the stream ends with it instead.
            r = {LoadError::TooLarge, std::string("cannot write the tile store: ") + e.what()};
        }
        lock.lock();
        if (r.error != LoadError::None && error_.error == LoadError::None)
            error_ = r;
        busy_ = false;
        changed_.notify_all();
    }
}

void StoreTee::ReleaseRows()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
}

LoadResult StoreTee::Finish()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return error_;
}

LoadResult StreamIntoStore(StoreTee& tee)
{
    // A block row at a time, as the window streams (each band handed to the
    // store's thread costs a hand-over, and the store finishes its tiles a
    // block row at a time: measured on a 30000 x 20000 JPEG, 64-row bands
    // took 14.2 s, 512-row ones 9.1 s); fewer rows for a very wide image, so
    // that its band stays small next to the budget.
    const unsigned int w = tee.width(), h = tee.height();
    const unsigned int band =
        std::max(1u, std::min(512u, unsigned((64u << 20) / (std::uint64_t(w) * 4 + 1))));
    for (unsigned int y = 0; y < h; y += band) {
        const unsigned int n = std::min(band, h - y);
        LoadResult r = tee.ReadForStore(y, n);
        if (r.error != LoadError::None)
            return r;
    }
    return tee.Finish();
}

} // namespace qview
