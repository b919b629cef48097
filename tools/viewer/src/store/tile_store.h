// A tiled pyramid on local disk for files that can only be streamed once top
// to bottom: written while the file decodes, then read back a region at a
// time like any other TileSource, so that such an image needs no more memory
// than a tiled one.
//
// A store is a folder with two files. tiles.bin holds every tile of every
// level as raw BGRA, appended in the order the tiles are finished (level 0's
// row of tiles, and the coarser tiles it completes): one file, so one open
// handle per store however many levels, and no decoding on the way back.
// index.bin says where each tile lies and what file the store was made
// from; it is written last, under another name and then renamed, so a
// store whose writer never finished (killed, disk full) has no index and is
// never taken for a complete one.
//
// A cache folder may be shared, and its store names are easy to guess, so
// nothing in it is followed or trusted: a store folder must be a real
// folder of this user (made 0700), every file is opened without following a
// link and made anew (O_EXCL) rather than truncated, so that a reader of the
// old one keeps its pixels. A lock file makes one writer at a time: a second
// viewer reads a complete store, or builds its own elsewhere.
#ifndef QUORL_VIEW_TILE_STORE_H
#define QUORL_VIEW_TILE_STORE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sources/decoder.h"
#include "sources/image.h"
#include "sources/tile_source.h"
#include "store/tile_store_index.h"

namespace qview {

// The key of the file at `utf8Path` as it is now (its size, times, identity
// and a hash of its first and last bytes).
LoadResult KeyForFile(const std::string& utf8Path, TileStoreKey* out);

// The folder under `cacheDir` that holds the store for the file of `key`:
// named after the path alone, so that a changed file's store is rebuilt in
// the place of the stale one instead of beside it.
std::string CacheFolderFor(const std::string& cacheDir, const TileStoreKey& key);

// The pixels of a store, complete or still being written. Reading a row the
// writer has not reached yet fails; rowsWritten says how far each level is.
class TileStore : public TileSource {
  public:
    ~TileStore() override;
    unsigned int levels() const override { return unsigned(levels_.size()); }
    LevelSize level(unsigned int n) const override
    {
        return n < levels_.size() ? levels_[n] : LevelSize{};
    }
    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override;

    // Rows of level n, from the top, that can be read now (whole rows of
    // tiles, or all of them).
    unsigned int rowsWritten(unsigned int n) const
    {
        return n < levels_.size() ? rows_[n].load(std::memory_order_acquire) : 0;
    }
    bool complete() const { return complete_.load(std::memory_order_acquire); }
    // Every pixel is opaque: known once the store is complete (false until then).
    bool opaque() const override { return opaque_.load(std::memory_order_acquire); }

  private:
    friend class TileStoreWriter;
    friend LoadResult OpenTileStore(const std::string&, const TileStoreKey&,
                                    std::unique_ptr<TileSource>*);
    TileStore(std::string dataPath, std::vector<LevelSize> levels);

    std::string dataPath_;
    std::vector<LevelSize> levels_;
    // Filled in by the writer before the rows holding them are published.
    std::vector<std::vector<TileEntry>> tiles_;
    std::unique_ptr<std::atomic<unsigned int>[]> rows_;
    std::atomic<bool> complete_{false};
    std::atomic<bool> opaque_{false};
    // One handle for every reading thread: positioned reads where there are
    // (pread), else seek and read under the lock (Windows), a tile being one
    // or a few calls either way.
    std::FILE* file_ = nullptr;
#if defined(_WIN32)
    std::mutex mutex_;
    std::uint64_t filePos_ = 0;
#endif
};

// Writes the store for one image of width x height, taking level 0's rows in
// order in bands of any height. It holds one row of tiles per level (the
// rows still being filled), nothing more: memory grows with the width, not
// with the image.
// Bytes to be written, somewhere in memory.
struct StorePiece {
    const std::uint8_t* data;
    std::size_t bytes;
};

class TileStoreWriter {
  public:
    // Starts a store in `folder` (made if missing, private), first removing
    // the index of any store already there so that it is incomplete until
    // this one ends. `kept`: the store outlives this process (a cache
    // folder), so its data is synced before the index seals it, and a store
    // left unfinished is removed, on a signal too. Fails with Missing when
    // the folder is not one to write in (another viewer is writing it, or
    // it is not this user's own folder): the caller builds its store
    // elsewhere. Unwritable: the folder cannot be made or written, or the
    // disk has not the room for the whole store.
    static LoadResult Create(const std::string& folder, const TileStoreKey& key, unsigned int width,
                             unsigned int height, std::unique_ptr<TileStoreWriter>* out,
                             bool kept = true);
    // An unfinished store's data goes with its writer.
    ~TileStoreWriter();
    TileStoreWriter(const TileStoreWriter&) = delete;
    TileStoreWriter& operator=(const TileStoreWriter&) = delete;

    // The next `count` rows of level 0, `stride` bytes apart. Writes every
    // tile they finish, on every level; the band holding the last row also
    // writes the index, and the store is complete. After an error (a write
    // failed, more rows than the image has) every later call fails too.
    LoadResult AddRows(const std::uint8_t* rows, std::size_t stride, unsigned int count);

    // All of `src` (an image of this store's size, not read from yet), a few
    // rows at a time straight into the row of tiles being filled: what a
    // background thread runs while the view shows the store filling. Ends
    // with the source's own error if it fails half-way, or an error when
    // `stop` turns true (the user opened another file); the store is then
    // incomplete.
    LoadResult ReadAll(BandSource& src, const std::atomic<bool>* stop = nullptr);

    // The store being written, for a view that shows the image as it comes.
    const std::shared_ptr<TileStore>& store() const { return store_; }
    bool complete() const { return store_->complete(); }

  private:
    TileStoreWriter() = default;
    // Level 0's strip has `rows` more rows: writes what they finish.
    LoadResult Added(unsigned int rows);
    std::uint8_t* Level0Rows();
    // The strip of `level` (its rows in `data`, `stride` apart) is full.
    LoadResult WriteStrip(std::size_t level, const std::uint8_t* data, std::size_t stride);
    LoadResult Finish();
    LoadResult Failed(const std::string& why);
    // A write failed with errno `err`: the store's data file and the reason.
    LoadResult WriteFailed(const std::string& what, int err);
    // Fails when the disk no longer has room for the rest of the store.
    LoadResult CheckRoom();

    struct Strip {
        std::vector<std::uint8_t> rows; // made on first use, kept
        unsigned int y = 0, filled = 0;
    };
    std::string folder_;
    TileStoreIndex index_;
    std::vector<Strip> strips_;
    std::vector<StorePiece> pieces_;   // a strip's tile rows in file order
    std::vector<std::uint8_t> gather_; // where they are copied together to be written
    bool allOpaque_ = true;            // of the level-0 rows written so far
    std::shared_ptr<TileStore> store_;
    std::FILE* file_ = nullptr;
    std::uint64_t written_ = 0;
    std::uint64_t total_ = 0;     // the whole store's data
    std::uint64_t nextCheck_ = 0; // written_ at which free space is looked at again
    bool kept_ = true;
    int dirFd_ = -1, lockFd_ = -1; // the folder (POSIX), and the lock held on it
    int signalSlot_ = -1;
    LoadResult error_;
};

// The complete store in `folder`, if it was made from the file of `expected`
// with this viewer's store version. Fails (nothing in `out`) when there is
// none or it is incomplete (Missing), and when it is for another file or
// another version of it, or damaged (Corrupt): the caller builds it anew.
LoadResult OpenTileStore(const std::string& folder, const TileStoreKey& expected,
                         std::unique_ptr<TileSource>* out);

// A fresh private folder under the system's temporary folder, removed with
// everything in it when this goes, or when SIGINT or SIGTERM ends the
// process (see RemoveStoresOnSignal). Stores in it must be closed first
// (Windows keeps an open file's folder). A process that crashes leaves the
// folder behind; its store has a name no later run looks for, so it is only
// disk space until the system clears its temporary files.
class TempStoreFolder {
  public:
    static LoadResult Create(std::unique_ptr<TempStoreFolder>* out);
    ~TempStoreFolder();
    TempStoreFolder(const TempStoreFolder&) = delete;
    TempStoreFolder& operator=(const TempStoreFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    explicit TempStoreFolder(std::string path);
    std::string path_;
    int signalSlot_ = -1;
};

// From now on SIGINT and SIGTERM first remove every temporary store folder
// and every unfinished kept store (only unlink and rmdir in the handler, on
// paths registered beforehand), then end the process by the same signal, as
// the shell expects; SIGXFSZ is ignored, so that a write past a file size
// limit fails like one to a full disk. POSIX only; elsewhere nothing.
void RemoveStoresOnSignal();

} // namespace qview

#endif
