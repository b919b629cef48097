// Threads that read the wanted tiles from a TileSource, best first, into
// buffers that are used again and again (on the machines this runs on,
// fresh memory costs more than the read), and hand each finished tile to a
// queue the GL thread empties when it has time to upload.
#ifndef QUORL_VIEW_TILE_WORKERS_H
#define QUORL_VIEW_TILE_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sources/image.h"
#include "sources/tile_source.h"
#include "tiles/tile_requests.h"

namespace qview {

class BufferPool;

// One buffer of a pool, given back to it when this goes (from any thread,
// also after the pool itself is gone).
class TileBuffer {
  public:
    TileBuffer() = default;
    TileBuffer(TileBuffer&&) noexcept = default;
    TileBuffer& operator=(TileBuffer&& other) noexcept;
    TileBuffer(const TileBuffer&) = delete;
    TileBuffer& operator=(const TileBuffer&) = delete;
    ~TileBuffer() { Release(); }

    std::uint8_t* data() { return bytes_ ? bytes_->data() : nullptr; }
    const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    explicit operator bool() const { return bytes_ != nullptr; }
    void Release();

  private:
    friend class BufferPool;
    struct Shared;
    std::shared_ptr<Shared> pool_;
    std::unique_ptr<std::vector<std::uint8_t>> bytes_;
};

// At most `maxBuffers` buffers of `bytes` each, made the first time they
// are needed and kept for the next use.
class BufferPool {
  public:
    BufferPool(std::size_t bytes, std::size_t maxBuffers);
    ~BufferPool() { Close(); }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // Waits while every buffer is out; false once closed.
    bool Acquire(TileBuffer* out);
    bool TryAcquire(TileBuffer* out);
    // Wakes every Acquire, for good; buffers given back later are freed.
    void Close();

    std::size_t allocations() const; // buffers made so far
    std::size_t outstanding() const; // buffers out now

  private:
    bool Hand(TileBuffer* out); // the lock held
    std::shared_ptr<TileBuffer::Shared> shared_;
};

// A tile read, or why it could not be.
struct FinishedTile {
    TileKey key;
    std::uint64_t generation = 0; // of the request list it was taken from
    unsigned int width = 0, height = 0;
    TileBuffer pixels; // BGRA rows `stride` bytes apart; empty on failure
    std::size_t stride = 0;
    LoadResult error;
    bool ok() const { return error.error == LoadError::None; }
};

// Finished tiles from the workers to the GL thread, oldest first.
class FinishedQueue {
  public:
    void Push(FinishedTile&& tile);
    bool TryPop(FinishedTile* out);
    std::size_t size() const;
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::deque<FinishedTile> tiles_;
};

// Whether the calling thread is a worker whose TileWorkers has been told to
// stop, for a source whose regions take many file reads to ask between
// them: a read in progress is dropped anyway, and Stop should not wait for
// all of it. False on any other thread.
bool WorkerStopping();

// Whether the calling worker should give up the tile it reads: stopping,
// or the view no longer wants it. For a source whose reads wait on others
// (a server) and can be abandoned part way.
bool WorkerTileUnwanted();
// Said by a source on a worker whose read it abandoned for that reason:
// its failure is no failure of the tile, which is asked for again whenever
// it is wanted again (the view may be back by the time the read returns).
void WorkerGaveUp();
// The same question about the tile the calling worker reads now, to be
// asked from any thread (a transfer thread about to send its request);
// always false off a worker.
std::function<bool()> WorkerTileUnwantedLater();

class TileWorkers {
  public:
    struct Stats {
        std::uint64_t reads = 0, loaded = 0, failed = 0, dropped = 0;
    };

    // `threads` workers (at least 1) reading from `source` what `requests`
    // asks for; both must outlive this. maxBuffers 0: enough for every
    // worker to read while a few frames' worth of tiles wait for upload.
    TileWorkers(TileSource& source, TileRequests& requests, unsigned int threads,
                std::size_t maxBuffers = 0);
    // Stop, then waits for each worker to finish the read in hand.
    ~TileWorkers();
    TileWorkers(const TileWorkers&) = delete;
    TileWorkers& operator=(const TileWorkers&) = delete;

    // Closes the requests (nothing pending is read any more) and the
    // buffers; a read in progress completes (or ends early where its source
    // asks WorkerStopping) and is dropped. Does not wait.
    void Stop();

    // The oldest finished tile, for the GL thread; its request is settled
    // (a failure for good, so that it is never read again).
    bool Pop(FinishedTile* out);

    Stats stats() const;
    const BufferPool& pool() const { return pool_; }
    std::size_t finished() const { return finished_.size(); }

  private:
    void Run();

    TileSource& source_;
    TileRequests& requests_;
    const TileGrid grid_;
    BufferPool pool_;
    FinishedQueue finished_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> reads_{0}, loaded_{0}, failed_{0}, dropped_{0};
    std::vector<std::thread> threads_;
};

} // namespace qview

#endif
