#include "tiles/tile_workers.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qview {

// ---- Buffers -----------------------------------------------------------------

// What a pool and its buffers share: a buffer given back after its pool has
// gone still finds somewhere to go.
struct TileBuffer::Shared {
    std::mutex mutex;
    std::condition_variable available;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free;
    std::size_t bytes = 0, max = 0, made = 0, out = 0;
    bool closed = false;
};

TileBuffer& TileBuffer::operator=(TileBuffer&& other) noexcept
{
    if (this != &other) {
        Release();
        pool_ = std::move(other.pool_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

void TileBuffer::Release()
{
    if (!bytes_)
        return;
    if (pool_) {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        --pool_->out;
        if (!pool_->closed)
            pool_->free.push_back(std::move(bytes_));
        pool_->available.notify_one();
    }
    bytes_.reset();
    pool_.reset();
}

BufferPool::BufferPool(std::size_t bytes, std::size_t maxBuffers)
    : shared_(std::make_shared<TileBuffer::Shared>())
{
    shared_->bytes = bytes;
    shared_->max = std::max<std::size_t>(maxBuffers, 1);
}

bool BufferPool::Hand(TileBuffer* out)
{
    TileBuffer::Shared& s = *shared_;
    std::unique_ptr<std::vector<std::uint8_t>> bytes;
    if (!s.free.empty()) {
        bytes = std::move(s.free.back());
        s.free.pop_back();
    } else if (s.made < s.max) {
        bytes = std::make_unique<std::vector<std::uint8_t>>(s.bytes);
        ++s.made;
    } else {
        return false;
    }
    ++s.out;
    out->pool_ = shared_;
    out->bytes_ = std::move(bytes);
    return true;
}

bool BufferPool::Acquire(TileBuffer* out)
{
    out->Release(); // it may be one of ours: not under the lock
    std::unique_lock<std::mutex> lock(shared_->mutex);
    for (;;) {
        if (shared_->closed)
            return false;
        if (Hand(out))
            return true;
        shared_->available.wait(lock);
    }
}

bool BufferPool::TryAcquire(TileBuffer* out)
{
    out->Release();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return !shared_->closed && Hand(out);
}

void BufferPool::Close()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
    shared_->free.clear();
    shared_->available.notify_all();
}

std::size_t BufferPool::allocations() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->made;
}

std::size_t BufferPool::outstanding() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->out;
}

// ---- Finished tiles ------------------------------------------------------------

void FinishedQueue::Push(FinishedTile&& tile)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tiles_.push_back(std::move(tile));
}

bool FinishedQueue::TryPop(FinishedTile* out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (tiles_.empty())
        return false;
    *out = std::move(tiles_.front());
    tiles_.pop_front();
    return true;
}

std::size_t FinishedQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tiles_.size();
}

void FinishedQueue::Clear()
{
    std::deque<FinishedTile> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(tiles_);
    }
    // The buffers go back to their pool outside this queue's lock.
}

// ---- Workers ---------------------------------------------------------------------

namespace {

// Every worker reading, and about two frames of uploads waiting.
constexpr std::size_t kWaitingTiles = 16;

// The stop flag of the workers the thread belongs to: sources have no way
// to it through ReadRegion.
thread_local const std::atomic<bool>* tStopping = nullptr;
// The tile the worker reads, and the requests it came from.
thread_local const TileRequests* tRequests = nullptr;
thread_local TileKey tReading;
thread_local bool tGaveUp = false;

} // namespace

bool WorkerStopping()
{
    return tStopping && tStopping->load(std::memory_order_relaxed);
}

bool WorkerTileUnwanted()
{
    return WorkerStopping() || (tRequests && tRequests->unwanted(tReading));
}

void WorkerGaveUp()
{
    tGaveUp = true;
}

std::function<bool()> WorkerTileUnwantedLater()
{
    if (!tRequests)
        return [] { return false; };
    const std::atomic<bool>* stopping = tStopping;
    const TileRequests* requests = tRequests;
    const TileKey key = tReading;
    // Both outlive every read their workers make.
    return [stopping, requests, key] {
        return (stopping && stopping->load(std::memory_order_relaxed)) || requests->unwanted(key);
    };
}

TileWorkers::TileWorkers(TileSource& source, TileRequests& requests, unsigned int threads,
                         std::size_t maxBuffers)
    : source_(source), requests_(requests), grid_(requests.grid()),
      pool_(std::size_t(grid_.side()) * grid_.side() * 4,
            maxBuffers ? maxBuffers : std::max(threads, 1u) + kWaitingTiles)
{
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Run(); });
}

TileWorkers::~TileWorkers()
{
    Stop();
    for (std::thread& t : threads_)
        t.join();
    finished_.Clear();
}

void TileWorkers::Stop()
{
    stopping_ = true;
    requests_.Close();
    pool_.Close();
}

void TileWorkers::Run()
{
    tStopping = &stopping_;
    tRequests = &requests_;
    for (;;) {
        // The buffer first: a worker waiting for one holds no request that
        // another could serve.
        TileBuffer buffer;
        if (!pool_.Acquire(&buffer))
            return;
        FinishedTile tile;
        if (!requests_.Take(&tile.key, &tile.generation))
            return;
        const TileRect r = grid_.bounds(tile.key);
        tile.width = r.w;
        tile.height = r.h;
        tile.stride = std::size_t(r.w) * 4;
        ++reads_;
        tReading = tile.key;
        tGaveUp = false;
        // Nothing thrown may leave a worker thread (that would end the
        // process): a read that runs out of memory is a failed tile.
        try {
            tile.error =
                source_.ReadRegion(tile.key.level, r.x, r.y, r.w, r.h, buffer.data(), tile.stride);
        } catch (const std::exception& e) {
            tile.error = {LoadError::TooLarge, ToString(tile.key) + ": " + e.what()};
        }
        if (stopping_) {
            ++dropped_;
            requests_.Settle(tile.key, false);
            return;
        }
        if (!tile.ok() && tGaveUp) {
            // Given up because the view moved on: not a failure, so that
            // the tile is read when it is wanted again.
            ++dropped_;
            requests_.Settle(tile.key, false);
            continue;
        }
        if (tile.ok()) {
            ++loaded_;
            tile.pixels = std::move(buffer);
        } else {
            ++failed_;
            if (tile.error.message.empty())
                tile.error.message = "cannot read " + ToString(tile.key);
        }
        finished_.Push(std::move(tile));
    }
}

bool TileWorkers::Pop(FinishedTile* out)
{
    if (!finished_.TryPop(out))
        return false;
    requests_.Settle(out->key, !out->ok());
    return true;
}

TileWorkers::Stats TileWorkers::stats() const
{
    Stats s;
    s.reads = reads_;
    s.loaded = loaded_;
    s.failed = failed_;
    s.dropped = dropped_;
    return s;
}

} // namespace qview
