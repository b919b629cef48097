/*
 * Keeps a pyramid of tiles in a folder as one data file and an index that says where each tile
 * lies. The writer takes the full-size rows from the top, gathers them into strips one tile high,
 * appends each strip's tiles to the data file and halves the strip into the next level's, so one
 * pass makes all the levels. A reader on its own handle can use the rows written so far, because
 * each level's row count is raised only once their bytes are in the file. The last row ends the
 * store by itself: the data file is closed first, then the index is put in place. A folder without
 * an index counts as holding no store.
 */
#include "tile_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "pyramid.h"

namespace qview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kData = "tiles.bin";
constexpr const char* kIndex = "index.bin";
// The index is written under this name and then renamed, so kIndex names either a whole index or
// nothing.
constexpr const char* kIndexPartial = "index.tmp";
// An index is about 12 bytes a tile: this is a store of some 5 million tiles
// (a terapixel image), beyond any the viewer opens. Past it the file is not read at all.
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t(64) << 20;

// Paths travel as UTF-8 strings here. On Windows an fs::path made from a plain std::string would
// be read in the system's own narrow encoding instead.
fs::path U8(const std::string& utf8)
{
    return fs::u8path(utf8);
}

std::string Join(const std::string& folder, const char* name)
{
    return (U8(folder) / name).u8string();
}

#if defined(_WIN32)
// Plain fseek takes a long, which has 32 bits on Windows and so cannot reach past 2 GiB.
bool SeekTo(std::FILE* f, std::uint64_t pos)
{
    if (pos > std::uint64_t(std::numeric_limits<long long>::max()))
        return false;
    return _fseeki64(f, static_cast<long long>(pos), SEEK_SET) == 0;
}
#else
// Positioned reads need no lock: the tile workers read side by side.
bool ReadAt(int fd, std::uint64_t pos, std::uint8_t* to, std::size_t bytes)
{
    // pread may give fewer bytes than asked, so it goes on until all are there. An end of file
    // before that is a failure, and then `to` may be partly filled.
    while (bytes > 0) {
        if (pos > std::uint64_t(std::numeric_limits<off_t>::max()))
            return false;
        const ssize_t got = ::pread(fd, to, bytes, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        to += got;
        pos += std::uint64_t(got);
        bytes -= std::size_t(got);
    }
    return true;
}
#endif

// Reads go straight to the caller's rows: stdio's buffer would be thrown
// away by the seek before nearly every read anyway.
std::FILE* OpenForReading(const std::string& path)
{
    std::FILE* f = OpenFile(path, "rb");
    if (f)
        std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Filled from the last digit back, so the result has 16 digits with zeros in front: 0x2f gives
// fourteen zeros and then "2f".
std::string Hex(std::uint64_t v)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4)
        s[std::size_t(i)] = kDigits[v & 15];
    return s;
}

// Writes the pieces one after another at the file's end: gathered by the
// system where it can (no copy here), else copied together first.
bool WritePieces(std::FILE* f, const std::vector<StorePiece>& pieces,
                 std::vector<std::uint8_t>* scratch)
{
#if defined(_WIN32)
    std::size_t all = 0;
    for (const StorePiece& p : pieces)
        all += p.bytes;
    scratch->resize(all);
    std::uint8_t* to = scratch->data();
    for (const StorePiece& p : pieces) {
        std::memcpy(to, p.data, p.bytes);
        to += p.bytes;
    }
    return std::fwrite(scratch->data(), 1, all, f) == all;
#else
    (void)scratch;
    // writev goes round stdio to the descriptor, so nothing may wait in f's buffer or it would
    // land out of order. The data the pieces point to must stay unchanged until this returns.
    const int fd = fileno(f);
    constexpr std::size_t kBatch = 512; // below every system's IOV_MAX
    iovec io[kBatch];
    std::size_t next = 0;
    while (next < pieces.size()) {
        const std::size_t count = std::min(kBatch, pieces.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            io[i].iov_base = const_cast<std::uint8_t*>(pieces[next + i].data);
            io[i].iov_len = pieces[next + i].bytes;
        }
        iovec* at = io;
        std::size_t left = count;
        while (left > 0) {
            const ssize_t got = ::writev(fd, at, int(left));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            // A short write: on from the first byte not written.
            std::size_t done = std::size_t(got);
            // Whole pieces are skipped first, then the one cut in the middle is shortened. With
            // three pieces of 2048 bytes and 5000 written, two are skipped, 904 bytes of the third
            // are done and the next call starts there with 1144 left.
            while (left > 0 && done >= at->iov_len) {
                done -= at->iov_len;
                ++at;
                --left;
            }
            if (left > 0) {
                at->iov_base = static_cast<std::uint8_t*>(at->iov_base) + done;
                at->iov_len -= done;
            }
        }
        next += count;
    }
    return true;
#endif
}

} // namespace

// Absolute and normalised, so that two spellings of one path give one key; this is done on the
// text alone, so a symbolic link keeps a key of its own. `out` is touched only on success.
LoadResult KeyForFile(const std::string& utf8Path, TileStoreKey* out)
{
    std::error_code ec;
    const fs::path p = fs::absolute(U8(utf8Path), ec).lexically_normal();
    if (ec)
        return Fail(LoadError::Missing, utf8Path, "no such file");
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st))
        return Fail(LoadError::Missing, utf8Path, "no such file");
    if (!fs::is_regular_file(st))
        return Fail(LoadError::Unreadable, utf8Path, "not a file");
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec)
        return Fail(LoadError::Unreadable, utf8Path, "cannot read its size");
    const fs::file_time_type when = fs::last_write_time(p, ec);
    if (ec)
        return Fail(LoadError::Unreadable, utf8Path, "cannot read its modification time");
    out->path = p.u8string();
    out->size = size;
    // Raw ticks of the file clock, whose epoch and unit are the standard library's choice: good
    // for telling whether the time changed, not for showing a date.
    out->mtime = std::int64_t(when.time_since_epoch().count());
    return {};
}

// Named after the path alone, not the size or time, so a changed file comes back to the same
// folder. OpenTileStore then finds the difference by the key in the index, and a new store
// replaces the old one.
std::string CacheFolderFor(const std::string& cacheDir, const TileStoreKey& key)
{
    const std::uint64_t h =
        IndexChecksum(reinterpret_cast<const std::uint8_t*>(key.path.data()), key.path.size());
    return (U8(cacheDir) / ("store-" + Hex(h))).u8string();
}

// --- reading ---

TileStore::TileStore(std::string dataPath, std::vector<LevelSize> levels)
    : dataPath_(std::move(dataPath)), levels_(std::move(levels)),
      rows_(new std::atomic<unsigned int>[levels_.size()])
{
    // The table gets its full size here and the writer only fills entries in place, so readers on
    // other threads never see it move. rows_ is sized from levels_, since the parameter is already
    // moved from, so levels_ must be declared before it.
    tiles_.resize(levels_.size());
    for (std::size_t n = 0; n < levels_.size(); ++n) {
        rows_[n].store(0);
        tiles_[n].resize(std::size_t(TileCount(levels_[n].width)) * TileCount(levels_[n].height));
    }
}

TileStore::~TileStore()
{
    if (file_)
        std::fclose(file_);
}

LoadResult TileStore::ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride)
{
    // Made only for a failure: a read that works is a few microseconds.
    const auto where = [&] {
        return " (level " + std::to_string(n) + ", " + std::to_string(x) + "," + std::to_string(y) +
               " " + std::to_string(w) + "x" + std::to_string(h) + ")";
    };
    // Summed in 64 bits: in 32 bits, x = 4294967295 with w = 2 would wrap to 1 and pass. Once this
    // holds, the 32-bit sums further down cannot wrap.
    if (n >= levels_.size() || std::uint64_t(x) + w > levels_[n].width ||
        std::uint64_t(y) + h > levels_[n].height)
        return Fail(LoadError::Unreadable, dataPath_, "region outside the image" + where());
    if (w == 0 || h == 0)
        return {};
    // The writer sets a strip's table entries and writes its bytes before it raises the count, so
    // the rows below it can be read while later strips are still being written.
    if (y + h > rowsWritten(n))
        return Fail(LoadError::Unreadable, dataPath_, "region not written yet" + where());

    const unsigned int width = levels_[n].width, cols = TileCount(width);
    if (!file_)
        return Fail(LoadError::Unreadable, dataPath_, "cannot open");
#if defined(_WIN32)
    // All readers share one handle with one position here, so a seek and its read must not be
    // parted by another thread's; filePos_ is kept under the same lock.
    std::lock_guard<std::mutex> lock(mutex_);
#endif
    // Straight into dst, one read per row of a tile the region cuts, or one
    // for the whole tile when the rows lie in dst as they lie on disk.
    const auto read = [&](std::uint64_t pos, std::uint8_t* to, std::size_t bytes) {
#if defined(_WIN32)
        // A read that starts where the last one ended needs no seek. After a failure the position
        // is unknown, so filePos_ gets a value that makes the next read seek.
        if (pos != filePos_ && !SeekTo(file_, pos)) {
            filePos_ = std::numeric_limits<std::uint64_t>::max();
            return false;
        }
        const std::size_t got = std::fread(to, 1, bytes, file_);
        filePos_ = got == bytes ? pos + bytes : std::numeric_limits<std::uint64_t>::max();
        return got == bytes;
#else
        return ReadAt(fileno(file_), pos, to, bytes);
#endif
    };
    for (unsigned int tr = y / kTileSide; tr * kTileSide < y + h; ++tr) {
        const unsigned int ty = tr * kTileSide;
        const unsigned int r0 = std::max(y, ty), r1 = std::min(y + h, ty + kTileSide);
        for (unsigned int tc = x / kTileSide; tc * kTileSide < x + w; ++tc) {
            // The last column's tile is only as wide as the level leaves it, and its rows on disk
            // are tw pixels apart without padding.
            const unsigned int tx = tc * kTileSide, tw = std::min(kTileSide, width - tx);
            const unsigned int c0 = std::max(x, tx), c1 = std::min(x + w, tx + kTileSide);
            // The offset has to come from the table: strips of different levels alternate in the
            // file, in the order they became full.
            const TileEntry& tile = tiles_[n][std::size_t(tr) * cols + tc];
            const std::size_t rowBytes = std::size_t(c1 - c0) * 4;
            std::uint8_t* to = dst + std::size_t(r0 - y) * stride + std::size_t(c0 - x) * 4;
            // For x = 500, w = 100 in a level 1000 wide, the first tile gives 12 pixels from byte
            // 2000 of its row. The second, 488 wide, gives 88 pixels from its row's start, placed
            // 48 bytes into dst's row, and its rows are 1952 bytes apart on disk.
            const std::uint64_t first = tile.offset + (std::uint64_t(r0 - ty) * tw + (c0 - tx)) * 4;
            // Only the full width is needed, not the full height: 100 rows of a 512-wide tile into
            // a stride of 2048 are one read of 204800 bytes.
            if (c1 - c0 == tw && stride == rowBytes) {
                if (!read(first, to, rowBytes * (r1 - r0)))
                    return Fail(LoadError::Corrupt, dataPath_, "store data cut short" + where());
                continue;
            }
            for (unsigned int r = r0; r < r1; ++r, to += stride)
                if (!read(first + std::uint64_t(r - r0) * tw * 4, to, rowBytes))
                    return Fail(LoadError::Corrupt, dataPath_, "store data cut short" + where());
        }
    }
    return {};
}

// Missing means that there is no finished store, Corrupt that there is one that cannot serve for
// `expected`. `out` stays null unless all checks pass. The tiles' bytes are not read here, only
// the data file's size is compared.
LoadResult OpenTileStore(const std::string& folder, const TileStoreKey& expected,
                         std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string indexPath = Join(folder, kIndex), dataPath = Join(folder, kData);
    std::error_code ec;
    const std::uintmax_t indexBytes = fs::file_size(U8(indexPath), ec);
    if (ec)
        return Fail(LoadError::Missing, folder, "no complete tile store");
    if (indexBytes > kMaxIndexBytes)
        return Fail(LoadError::Corrupt, indexPath, "index too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(indexBytes));
    std::FILE* f = OpenFile(indexPath, "rb");
    if (!f)
        return Fail(LoadError::Missing, folder, "no complete tile store");
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size())
        return Fail(LoadError::Corrupt, indexPath, "index cut short");

    TileStoreIndex index;
    std::string why;
    if (!ParseIndex(bytes.data(), bytes.size(), &index, &why))
        return Fail(LoadError::Corrupt, indexPath, why);
    if (!(index.key == expected))
        return Fail(LoadError::Corrupt, folder, "store made from another file or version of it");
    const std::uintmax_t dataBytes = fs::file_size(U8(dataPath), ec);
    if (ec || dataBytes != index.dataBytes)
        return Fail(LoadError::Corrupt, dataPath, "store data is not the size its index gives");

    std::unique_ptr<TileStore> store(new TileStore(dataPath, index.levels));
    store->tiles_ = std::move(index.tiles);
    store->file_ = OpenForReading(dataPath);
    if (!store->file_)
        return Fail(LoadError::Unreadable, dataPath, "cannot open");
    // A finished store has all its rows; with the counts left at 0, ReadRegion would refuse each
    // region as not written yet.
    for (std::size_t n = 0; n < store->levels_.size(); ++n)
        store->rows_[n].store(store->levels_[n].height);
    store->opaque_.store(index.opaque);
    store->complete_.store(true);
    *out = std::move(store);
    return {};
}

// --- writing ---

LoadResult TileStoreWriter::Create(const std::string& folder, const TileStoreKey& key,
                                   unsigned int width, unsigned int height,
                                   std::unique_ptr<TileStoreWriter>* out)
{
    out->reset();
    // The upper limit leaves room in 32 bits for sums such as a tile's top row plus kTileSide.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return Fail(LoadError::TooLarge, folder, "no tile store for an image of this size");
    std::error_code ec;
    fs::create_directories(U8(folder), ec);
    if (ec)
        return Fail(LoadError::Unreadable, folder, "cannot make the folder: " + ec.message());
    // The old index first: from here on the folder holds no complete store.
    fs::remove(U8(Join(folder, kIndex)), ec);
    if (ec)
        return Fail(LoadError::Unreadable, folder, "cannot remove the old store: " + ec.message());
    // The result does not matter: Finish opens this name for writing from empty anyway.
    fs::remove(U8(Join(folder, kIndexPartial)), ec);

    std::unique_ptr<TileStoreWriter> w(new TileStoreWriter);
    w->folder_ = folder;
    const std::string dataPath = Join(folder, kData);
    w->file_ = OpenFile(dataPath, "wb");
    if (!w->file_)
        return Fail(LoadError::Unreadable, dataPath, "cannot write");
    // Every write is a whole strip of tiles, and on POSIX goes to the
    // descriptor itself: stdio must hold nothing back.
    std::setvbuf(w->file_, nullptr, _IONBF, 0);
    std::vector<LevelSize> levels;
    for (const Level& l : Pyramid::Sizes(width, height))
        levels.push_back({l.width, l.height});
    w->index_.key = key;
    w->index_.width = width;
    w->index_.height = height;
    w->index_.levels = levels;
    w->strips_.resize(levels.size());
    w->store_.reset(new TileStore(dataPath, std::move(levels)));
    // After the writer's open, which makes the file and empties it. A separate handle keeps a
    // reader's seek from moving the place where the writer appends.
    w->store_->file_ = OpenForReading(dataPath);
    if (!w->store_->file_)
        return Fail(LoadError::Unreadable, dataPath, "cannot open");
    *out = std::move(w);
    return {};
}

// If the rows never reached the end, the data file stays behind without an index, and
// OpenTileStore reports it as missing.
TileStoreWriter::~TileStoreWriter()
{
    if (file_)
        std::fclose(file_);
}

// The failure is kept: AddRows and ReadAll return it at once from then on, so a store with a gap
// cannot be carried on to the end.
LoadResult TileStoreWriter::Failed(const std::string& why)
{
    error_ = Fail(LoadError::Unreadable, folder_, why);
    return error_;
}

// Where the next level-0 row goes. The buffer is made at the first use, so a caller who hands over
// whole strips does without it; the first strip is the tallest, so it need not grow later.
std::uint8_t* TileStoreWriter::Level0Rows()
{
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    if (s.rows.empty())
        s.rows.resize(std::size_t(full.width) * 4 * std::min(kTileSide, full.height));
    return s.rows.data() + std::size_t(s.filled) * full.width * 4;
}

// Counts rows already placed at Level0Rows(). A strip is full at kTileSide rows or at the image's
// end: a height of 1100 makes strips of 512, 512 and 76.
LoadResult TileStoreWriter::Added(unsigned int rows)
{
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    s.filled += rows;
    if (s.filled == std::min(kTileSide, full.height - s.y)) {
        const LoadResult r = WriteStrip(0, s.rows.data(), std::size_t(full.width) * 4);
        if (r.error != LoadError::None)
            return r;
    }
    return s.y == full.height ? Finish() : LoadResult{};
}

LoadResult TileStoreWriter::AddRows(const std::uint8_t* rows, std::size_t stride,
                                    unsigned int count)
{
    if (error_.error != LoadError::None)
        return error_;
    // Must come before strips_[0] is used, as Finish empties strips_.
    if (store_->complete())
        return Failed("more rows than the image has");
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    if (count > full.height - (s.y + s.filled))
        return Failed("more rows than the image has");
    const std::size_t rowBytes = std::size_t(full.width) * 4;
    while (count > 0) {
        // With a height of 1100, a call with 600 rows writes 512 straight away and copies 88. A
        // second with 500 copies 424, which fills that strip, and writes the last 76 straight from
        // the caller's rows, which ends the store.
        const unsigned int take =
            std::min(count, std::min(kTileSide, full.height - s.y) - s.filled);
        if (s.filled == 0 && take == std::min(kTileSide, full.height - s.y)) {
            // A whole row of tiles: written from the caller's rows as they are.
            s.filled = take;
            LoadResult r = WriteStrip(0, rows, stride);
            if (r.error == LoadError::None && s.y == full.height)
                r = Finish();
            if (r.error != LoadError::None)
                return r;
            rows += stride * take;
            count -= take;
            continue;
        }
        std::uint8_t* to = Level0Rows();
        for (unsigned int r = 0; r < take; ++r, rows += stride)
            std::memcpy(to + std::size_t(r) * rowBytes, rows, rowBytes);
        count -= take;
        const LoadResult r = Added(take);
        if (r.error != LoadError::None)
            return r;
    }
    return {};
}

// Starts from an untouched writer only. A stop is kept as a failure like any other, so the reading
// cannot be resumed on this writer.
LoadResult TileStoreWriter::ReadAll(BandSource& src, const std::atomic<bool>* stop)
{
    if (error_.error != LoadError::None)
        return error_;
    if (store_->complete())
        return Failed("more rows than the image has");
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    if (src.width() != full.width || src.height() != full.height || s.y + s.filled != 0)
        return Failed("the source is not the image this store was started for");
    // A streamed decoder's own step (libvips hands out 64-row chunks).
    constexpr unsigned int kRows = 64;
    while (!store_->complete()) {
        if (stop && stop->load(std::memory_order_relaxed))
            return Failed("stopped before the image was read to the end");
        const unsigned int take =
            std::min(kRows, std::min(kTileSide, full.height - s.y) - s.filled);
        // Decoded straight into the strip's buffer; `take` ends at the strip's end, so the rows
        // fit.
        const LoadResult r =
            src.ReadRows(s.y + s.filled, take, Level0Rows(), std::size_t(full.width) * 4);
        if (r.error != LoadError::None) {
            error_ = r;
            return r;
        }
        const LoadResult w = Added(take);
        if (w.error != LoadError::None)
            return w;
    }
    return {};
}

// Writes the s.filled rows at `data` as level n's next row of tiles, then passes them on halved.
// Only a level's last strip may be shorter than kTileSide, which keeps s.y on a tile boundary at
// each entry.
LoadResult TileStoreWriter::WriteStrip(std::size_t n, const std::uint8_t* data, std::size_t stride)
{
    const LevelSize& lv = index_.levels[n];
    Strip& s = strips_[n];
    const unsigned int cols = TileCount(lv.width), row = s.y / kTileSide;
    // Whether the image is opaque, for the index: level 0 decides.
    if (n == 0 && allOpaque_)
        allOpaque_ = AllOpaque(data, stride, lv.width, s.filled);
    // The strip's tiles one after another in one go: the file system does
    // far less work for large writes than for a write per tile row (a 3.2 GB
    // store written 4 KiB at a time took 5.7 s here, 1 MiB at a time 2.3 s,
    // and its removal 1.7 s against 0.4 s).
    pieces_.clear();
    std::uint64_t at = written_;
    for (unsigned int col = 0; col < cols; ++col) {
        const unsigned int tw = std::min(kTileSide, lv.width - col * kTileSide);
        const std::size_t rowBytes = std::size_t(tw) * 4;
        // Set before the rows are published, so a reader that sees the new count also finds the
        // entries.
        TileEntry& t = store_->tiles_[n][std::size_t(row) * cols + col];
        t.offset = at;
        t.bytes = std::uint32_t(rowBytes * s.filled);
        at += t.bytes;
        const std::uint8_t* p = data + std::size_t(col) * kTileSide * 4;
        for (unsigned int r = 0; r < s.filled; ++r, p += stride)
            pieces_.push_back({p, rowBytes});
    }
    if (!WritePieces(file_, pieces_, &gather_))
        return Failed("cannot write the tile store (disk full?)");
    written_ = at;
    // The file is unbuffered: the rows published here are in it already, for
    // the readers' own handle.
    const unsigned int rows = s.filled;
    s.y += rows;
    s.filled = 0;
    // The release makes the entries set above visible to a thread that acquires the new count.
    // Raised any earlier, it would let a reader ask for bytes not yet in the file.
    store_->rows_[n].store(s.y, std::memory_order_release);
    if (n + 1 >= strips_.size())
        return {};

    // A full strip is an even number of rows, so each reduces on its own:
    // the same rows the whole level would give.
    const LevelSize& next = index_.levels[n + 1];
    Strip& d = strips_[n + 1];
    const std::size_t nextStride = std::size_t(next.width) * 4;
    if (d.rows.empty())
        d.rows.resize(nextStride * std::min(kTileSide, next.height));
    Reduce2x2(data, stride, lv.width, rows, d.rows.data() + std::size_t(d.filled) * nextStride,
              nextStride);
    // Rounds up, so an odd last row still gives one: 1101 rows come as 512, 512 and 77 and add
    // 256, 256 and 39, which is 551 for the next level.
    d.filled += (rows + 1) / 2;
    if (d.filled < std::min(kTileSide, next.height - d.y))
        return {};
    // Goes up the levels as far as strips are full. The call sets d.filled back to 0, so the
    // buffer is used again for the next strip.
    return WriteStrip(n + 1, d.rows.data(), nextStride);
}

LoadResult TileStoreWriter::Finish()
{
    // Closed before the index exists, so that an error reported only at the close still prevents a
    // store that looks complete. file_ is cleared either way, or the destructor would close it
    // twice.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0)
        return Failed("cannot write the tile store (disk full?)");
    index_.tiles = store_->tiles_;
    index_.dataBytes = written_;
    index_.opaque = allOpaque_;
    const std::vector<std::uint8_t> bytes = EncodeIndex(index_);
    const std::string partial = Join(folder_, kIndexPartial);
    std::FILE* f = OpenFile(partial, "wb");
    if (!f)
        return Failed("cannot write the store index");
    const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The close comes first in the test so that it happens even after a short write; it may also
    // be what reports that buffered bytes did not fit.
    if (std::fclose(f) != 0 || !wrote)
        return Failed("cannot write the store index (disk full?)");
    std::error_code ec;
    fs::rename(U8(partial), U8(Join(folder_, kIndex)), ec);
    if (ec)
        return Failed("cannot write the store index: " + ec.message());
    // References to strips_[0] in the callers end here. They are not used again: AddRows has no
    // rows left, and ReadAll's loop asks complete() first.
    strips_.clear();
    strips_.shrink_to_fit();
    // Before complete_, so that a thread that acquires complete_ as true also sees the final
    // opacity.
    store_->opaque_.store(allOpaque_, std::memory_order_release);
    store_->complete_.store(true, std::memory_order_release);
    return {};
}

// --- temporary folders ---

LoadResult TempStoreFolder::Create(std::unique_ptr<TempStoreFolder>* out)
{
    out->reset();
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return {LoadError::Unreadable, "no temporary folder: " + ec.message()};
    std::random_device device;
    // The clock is mixed in because a random_device may give the same numbers in each run on some
    // platforms.
    std::mt19937_64 random(
        (std::uint64_t(device()) << 32) ^ device() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = base / ("quorl-view-" + Hex(random()));
        // True only when this call made the folder, so one that another process already has is not
        // taken over. A name in use and an error both lead to another try.
        if (fs::create_directory(p, ec)) {
            out->reset(new TempStoreFolder(p.u8string()));
            return {};
        }
    }
    return Fail(LoadError::Unreadable, base.u8string(), "cannot make a temporary folder");
}

TempStoreFolder::~TempStoreFolder()
{
    std::error_code ec;
    // With an error code, as a destructor must not throw; what cannot be removed stays behind.
    fs::remove_all(U8(path_), ec);
}

} // namespace qview
