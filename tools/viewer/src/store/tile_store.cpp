#include "store/tile_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include "drawing/pyramid.h"

namespace qview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kData = "tiles.bin";
constexpr const char* kIndex = "index.bin";
constexpr const char* kIndexPartial = "index.tmp";
constexpr const char* kLock = "lock";
// Of the file a key is made from: its first and its last bytes are hashed.
constexpr std::size_t kSampleBytes = 64 * 1024;
// An index is about 12 bytes a tile: this is a store of some 5 million tiles
// (a terapixel image), beyond any the viewer opens. Past it the file is not read at all.
constexpr std::uint64_t kMaxIndexBytes = std::uint64_t(64) << 20;

fs::path U8(const std::string& utf8)
{
    return fs::u8path(utf8);
}

std::string Join(const std::string& folder, const char* name)
{
    return (U8(folder) / name).u8string();
}

bool SeekTo(std::FILE* f, std::uint64_t pos)
{
#if defined(_WIN32)
    if (pos > std::uint64_t(std::numeric_limits<long long>::max()))
        return false;
    return _fseeki64(f, static_cast<long long>(pos), SEEK_SET) == 0;
#else
    if (pos > std::uint64_t(std::numeric_limits<off_t>::max()))
        return false;
    return ::fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

#if !defined(_WIN32)
// Positioned reads need no lock: the tile workers read side by side.
bool ReadAt(int fd, std::uint64_t pos, std::uint8_t* to, std::size_t bytes)
{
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

#if defined(_WIN32)
// Reads go straight to the caller's rows: stdio's buffer would be thrown
// away by the seek before nearly every read anyway.
std::FILE* OpenForReading(const std::string& path)
{
    std::FILE* f = OpenFile(path, "rb");
    if (f)
        std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}
#endif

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

std::string Reason(int err)
{
    return std::system_category().message(err);
}

std::string MiBText(std::uint64_t bytes)
{
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

#if !defined(_WIN32)
// --- signals ---

// What the handler removes: a slot is filled while it is 1 and armed (2)
// only when whole, so the handler never reads a path being written.
struct SignalSlot {
    std::atomic<int> state{0}; // 0 free, 1 being filled, 2 armed
    bool folder = false;       // the folder goes too (a temporary one)
    char path[4096] = {};
};
SignalSlot gSlots[16];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

int RegisterForSignal(const std::string& folder, bool removeFolder)
{
    if (folder.size() + 16 >= sizeof gSlots[0].path)
        return -1;
    for (int i = 0; i < int(sizeof gSlots / sizeof gSlots[0]); ++i) {
        int free = 0;
        if (!gSlots[i].state.compare_exchange_strong(free, 1))
            continue;
        std::memcpy(gSlots[i].path, folder.c_str(), folder.size() + 1);
        gSlots[i].folder = removeFolder;
        gSlots[i].state.store(2);
        return i;
    }
    return -1; // more stores than slots: that one stays behind on a signal
}

void Unregister(int slot)
{
    if (slot >= 0)
        gSlots[slot].state.store(0);
}

// Async-signal-safe throughout: unlink, rmdir, signal and raise, and the
// paths put together by hand.
void RemoveOnSignal(int sig)
{
    const int saved = errno;
    static const char* const kNames[] = {kData, kIndexPartial, kIndex, kLock};
    for (SignalSlot& slot : gSlots) {
        if (slot.state.load() != 2)
            continue;
        char path[sizeof slot.path + 16];
        std::size_t n = 0;
        while (slot.path[n] && n < sizeof slot.path)
            path[n] = slot.path[n], ++n;
        path[n++] = '/';
        // A kept store's own index and lock stay: the index was removed
        // before its data was written, and a lock is never removed under a
        // viewer that may hold it.
        for (const char* name : kNames) {
            if (!slot.folder && (name == kIndex || name == kLock))
                continue;
            std::size_t k = 0;
            for (; name[k]; ++k)
                path[n + k] = name[k];
            path[n + k] = 0;
            ::unlink(path);
        }
        if (slot.folder)
            ::rmdir(slot.path);
    }
    std::signal(sig, SIG_DFL);
    ::raise(sig); // delivered once this returns: the process ends by it
    errno = saved;
}

// --- folders and files that are not followed ---

// `folder` opened without following a link, and only if it is a folder of
// this user that no one else can write in (a writer makes it so). Missing
// when it is not one to use.
LoadResult OpenOwnFolder(const std::string& folder, bool writing, int* out)
{
    *out = -1;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Fail(LoadError::Missing, folder,
                    errno == ENOENT ? "no complete tile store"
                                    : "not a folder to keep a tile store in: " + Reason(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Fail(LoadError::Missing, folder, "not this user's own folder");
    }
    bool othersWrite = (st.st_mode & 022) != 0;
    if ((st.st_mode & 077) != 0 && writing && ::fchmod(fd, 0700) == 0)
        othersWrite = false;
    if (othersWrite) {
        ::close(fd);
        return Fail(LoadError::Missing, folder, "a folder others can write in");
    }
    *out = fd;
    return {};
}

// A regular file in the folder, never through a link.
int OpenIn(int dir, const char* name, int flags)
{
    const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool RemoveIn(int dir, const char* name)
{
    return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
}

// The folder's lock without waiting: -1 with `busy` when another viewer
// holds it against us, -1 alone when there can be none (a read-only folder,
// which no one writes in either).
int TakeLock(int dir, bool exclusive, bool* busy)
{
    *busy = false;
    int fd = OpenIn(dir, kLock, O_RDWR | O_CREAT);
    // A link in its place locks nothing, so no one holds it: it goes.
    if (fd < 0 && errno == ELOOP && exclusive && ::unlinkat(dir, kLock, 0) == 0)
        fd = OpenIn(dir, kLock, O_RDWR | O_CREAT);
    if (fd < 0 && !exclusive)
        fd = OpenIn(dir, kLock, O_RDONLY);
    if (fd < 0)
        return -1;
    while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        *busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ReadWhole(int fd, std::uint8_t* to, std::size_t bytes)
{
    return ReadAt(fd, 0, to, bytes);
}

bool WriteWhole(int fd, const std::uint8_t* from, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t put = ::write(fd, from, bytes);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
        from += put;
        bytes -= std::size_t(put);
    }
    return true;
}

void CloseFd(int* fd)
{
    if (*fd >= 0)
        ::close(*fd);
    *fd = -1;
}
#endif

} // namespace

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
    out->mtime = std::int64_t(when.time_since_epoch().count());
    out->device = out->inode = 0;
    out->ctime = 0;
#if !defined(_WIN32)
    struct stat sb;
    if (::stat(out->path.c_str(), &sb) != 0)
        return Fail(LoadError::Unreadable, utf8Path, "cannot read its status: " + Reason(errno));
    out->device = std::uint64_t(sb.st_dev);
    out->inode = std::uint64_t(sb.st_ino);
    out->ctime = std::int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
#endif
    // Its first and last bytes: what a rewrite of the same size changes
    // first (a header, a trailer).
    std::FILE* f = OpenFile(out->path, "rb");
    if (!f)
        return Fail(LoadError::Unreadable, utf8Path, "cannot open");
    std::vector<std::uint8_t> sample(std::size_t(std::min<std::uintmax_t>(size, 2 * kSampleBytes)));
    const std::size_t head = std::min(sample.size(), kSampleBytes);
    bool read = std::fread(sample.data(), 1, head, f) == head;
    if (read && sample.size() > head) {
        const std::size_t tail = sample.size() - head;
        read = SeekTo(f, size - tail) && std::fread(sample.data() + head, 1, tail, f) == tail;
    }
    std::fclose(f);
    if (!read)
        return Fail(LoadError::Unreadable, utf8Path, "cannot read");
    out->sample = IndexChecksum(sample.data(), sample.size());
    return {};
}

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
    if (n >= levels_.size() || std::uint64_t(x) + w > levels_[n].width ||
        std::uint64_t(y) + h > levels_[n].height)
        return Fail(LoadError::Unreadable, dataPath_, "region outside the image" + where());
    if (w == 0 || h == 0)
        return {};
    if (y + h > rowsWritten(n))
        return Fail(LoadError::Unreadable, dataPath_, "region not written yet" + where());

    const unsigned int width = levels_[n].width, cols = TileCount(width);
    if (!file_)
        return Fail(LoadError::Unreadable, dataPath_, "cannot open");
#if defined(_WIN32)
    std::lock_guard<std::mutex> lock(mutex_);
#endif
    // Straight into dst, one read per row of a tile the region cuts, or one
    // for the whole tile when the rows lie in dst as they lie on disk.
    const auto read = [&](std::uint64_t pos, std::uint8_t* to, std::size_t bytes) {
#if defined(_WIN32)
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
            const unsigned int tx = tc * kTileSide, tw = std::min(kTileSide, width - tx);
            const unsigned int c0 = std::max(x, tx), c1 = std::min(x + w, tx + kTileSide);
            const TileEntry& tile = tiles_[n][std::size_t(tr) * cols + tc];
            const std::size_t rowBytes = std::size_t(c1 - c0) * 4;
            std::uint8_t* to = dst + std::size_t(r0 - y) * stride + std::size_t(c0 - x) * 4;
            const std::uint64_t first = tile.offset + (std::uint64_t(r0 - ty) * tw + (c0 - tx)) * 4;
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

#if defined(_WIN32)
namespace {

// The folder's lock as a share mode, without waiting: a writer holds the lock
// file open denying everyone else, a reader holds it while it opens the store
// denying writers. -1 with `busy` when another viewer holds it against us; -1
// alone for a reader when there is no lock file (no writer ever made one).
int TakeLockFile(const std::string& folder, bool exclusive, bool* busy)
{
    *busy = false;
    int fd = -1;
    const int flags = _O_BINARY | _O_NOINHERIT | (exclusive ? _O_RDWR | _O_CREAT : _O_RDONLY);
    const errno_t e = _wsopen_s(&fd, U8(Join(folder, kLock)).wstring().c_str(), flags,
                                exclusive ? _SH_DENYRW : _SH_DENYWR, _S_IREAD | _S_IWRITE);
    if (e != 0) {
        *busy = e == EACCES;
        errno = e;
        return -1;
    }
    return fd;
}

void CloseLockFile(int* fd)
{
    if (*fd >= 0)
        _close(*fd);
    *fd = -1;
}

} // namespace
#endif

LoadResult OpenTileStore(const std::string& folder, const TileStoreKey& expected,
                         std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string indexPath = Join(folder, kIndex), dataPath = Join(folder, kData);
    std::vector<std::uint8_t> bytes;
    std::FILE* data = nullptr;
    std::uint64_t dataBytes = 0;
    TileStoreIndex index;
#if defined(_WIN32)
    bool busy = false;
    int lock = TakeLockFile(folder, false, &busy);
    if (busy)
        return Fail(LoadError::Missing, folder,
                    "the tile store is being written by another viewer");
    // Held while the two files are opened, as on POSIX.
    struct Unlock {
        int* fd;
        ~Unlock() { CloseLockFile(fd); }
    } unlock{&lock};
    std::error_code ec;
    const std::uintmax_t indexBytes = fs::file_size(U8(indexPath), ec);
    if (ec)
        return Fail(LoadError::Missing, folder, "no complete tile store");
    if (indexBytes > kMaxIndexBytes)
        return Fail(LoadError::Corrupt, indexPath, "index too large");
    bytes.resize(static_cast<std::size_t>(indexBytes));
    std::FILE* f = OpenFile(indexPath, "rb");
    if (!f)
        return Fail(LoadError::Missing, folder, "no complete tile store");
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (got != bytes.size())
        return Fail(LoadError::Corrupt, indexPath, "index cut short");
    dataBytes = fs::file_size(U8(dataPath), ec);
    if (ec)
        dataBytes = ~std::uint64_t(0);
#else
    int dir = -1;
    LoadResult r = OpenOwnFolder(folder, false, &dir);
    if (r.error != LoadError::None)
        return r;
    // Held while the two files are opened, so that no writer replaces one
    // between them; not after: a writer makes new files, and the handles
    // opened here keep reading these.
    bool busy = false;
    int lock = TakeLock(dir, false, &busy);
    if (busy) {
        ::close(dir);
        return Fail(LoadError::Missing, folder,
                    "the tile store is being written by another viewer");
    }
    const auto done = [&](LoadResult result) {
        CloseFd(&lock);
        CloseFd(&dir);
        return result;
    };
    int fd = OpenIn(dir, kIndex, O_RDONLY);
    if (fd < 0)
        return done(Fail(LoadError::Missing, folder, "no complete tile store"));
    struct stat st;
    if (::fstat(fd, &st) != 0 || std::uint64_t(st.st_size) > kMaxIndexBytes) {
        ::close(fd);
        return done(Fail(LoadError::Corrupt, indexPath, "index too large"));
    }
    bytes.resize(std::size_t(st.st_size));
    const bool whole = ReadWhole(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (!whole)
        return done(Fail(LoadError::Corrupt, indexPath, "index cut short"));
    fd = OpenIn(dir, kData, O_RDONLY);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !(data = ::fdopen(fd, "rb"))) {
        if (fd >= 0)
            ::close(fd);
        return done(Fail(LoadError::Corrupt, dataPath, "store data missing"));
    }
    std::setvbuf(data, nullptr, _IONBF, 0);
    dataBytes = std::uint64_t(st.st_size);
    done({});
#endif
    const auto refuse = [&](LoadResult result) {
        if (data)
            std::fclose(data);
        return result;
    };
    std::string why;
    if (!ParseIndex(bytes.data(), bytes.size(), &index, &why))
        return refuse(Fail(LoadError::Corrupt, indexPath, why));
    if (!(index.key == expected))
        return refuse(
            Fail(LoadError::Corrupt, folder, "store made from another file or version of it"));
    // Shorter: a writer that was killed, or a data file cut since; either
    // way the store is made again, never shown with blank tiles.
    if (dataBytes != index.dataBytes)
        return refuse(
            Fail(LoadError::Corrupt, dataPath, "store data is not the size its index gives"));

    std::unique_ptr<TileStore> store(new TileStore(dataPath, index.levels));
    store->tiles_ = std::move(index.tiles);
#if defined(_WIN32)
    data = OpenForReading(dataPath);
    if (!data)
        return Fail(LoadError::Unreadable, dataPath, "cannot open");
#endif
    store->file_ = data;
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
                                   std::unique_ptr<TileStoreWriter>* out, bool kept)
{
    out->reset();
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return Fail(LoadError::TooLarge, folder, "no tile store for an image of this size");
    std::unique_ptr<TileStoreWriter> w(new TileStoreWriter);
    w->folder_ = folder;
    w->kept_ = kept;
    const std::string dataPath = Join(folder, kData);
    LoadResult r;
    std::error_code ec;
    const fs::path parent = U8(folder).parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    if (ec)
        return Fail(LoadError::Unwritable, parent.u8string(),
                    "cannot make the folder: " + ec.message());
#if defined(_WIN32)
    fs::create_directories(U8(folder), ec);
    if (ec)
        return Fail(LoadError::Unwritable, folder, "cannot make the folder: " + ec.message());
    bool busy = false;
    w->lockFd_ = TakeLockFile(folder, true, &busy);
    if (w->lockFd_ < 0)
        return busy ? Fail(LoadError::Missing, folder,
                           "the tile store is being written by another viewer")
                    : Fail(LoadError::Unwritable, Join(folder, kLock),
                           "cannot lock the tile store: " + Reason(errno));
    // The old index first: from here on the folder holds no complete store.
    fs::remove(U8(Join(folder, kIndex)), ec);
    if (ec)
        return Fail(LoadError::Unwritable, folder, "cannot remove the old store: " + ec.message());
    fs::remove(U8(Join(folder, kIndexPartial)), ec);
    // Windows removes no file that is open: old data that cannot go is being
    // read by another viewer, and writing over it would change its pixels.
    fs::remove(U8(dataPath), ec);
    if (ec)
        return Fail(LoadError::Missing, folder, "the tile store is being read by another viewer");
    w->file_ = OpenFile(dataPath, "wb");
    if (!w->file_)
        return Fail(LoadError::Unwritable, dataPath, "cannot write");
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(LoadError::Unwritable, folder, "cannot make the folder: " + Reason(errno));
    r = OpenOwnFolder(folder, true, &w->dirFd_);
    if (r.error != LoadError::None)
        return r;
    bool busy = false;
    w->lockFd_ = TakeLock(w->dirFd_, true, &busy);
    if (w->lockFd_ < 0)
        return busy ? Fail(LoadError::Missing, folder,
                           "the tile store is being written by another viewer")
                    : Fail(LoadError::Unwritable, Join(folder, kLock),
                           "cannot lock the tile store: " + Reason(errno));
    // The old index first: from here on the folder holds no complete store.
    // Its data is unlinked, not truncated: a viewer still reading it keeps
    // its pixels, and a link planted in its place goes, not what it names.
    if (!RemoveIn(w->dirFd_, kIndex) || !RemoveIn(w->dirFd_, kIndexPartial) ||
        !RemoveIn(w->dirFd_, kData))
        return Fail(LoadError::Unwritable, folder, "cannot remove the old store: " + Reason(errno));
#endif
    std::vector<LevelSize> levels;
    for (const Level& l : Pyramid::Sizes(width, height)) {
        levels.push_back({l.width, l.height});
        w->total_ += std::uint64_t(l.width) * l.height * 4;
    }
    r = w->CheckRoom();
    if (r.error != LoadError::None)
        return r;
#if !defined(_WIN32)
    const int fd =
        ::openat(w->dirFd_, kData, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || !(w->file_ = ::fdopen(fd, "wb"))) {
        const int err = errno;
        if (fd >= 0)
            ::close(fd);
        return Fail(LoadError::Unwritable, dataPath, "cannot write: " + Reason(err));
    }
#endif
#if !defined(_WIN32)
    if (kept)
        w->signalSlot_ = RegisterForSignal(folder, false);
#endif
    // Every write is a whole strip of tiles, and on POSIX goes to the
    // descriptor itself: stdio must hold nothing back.
    std::setvbuf(w->file_, nullptr, _IONBF, 0);
    w->index_.key = key;
    w->index_.width = width;
    w->index_.height = height;
    w->index_.levels = levels;
    w->strips_.resize(levels.size());
    w->store_.reset(new TileStore(dataPath, std::move(levels)));
#if defined(_WIN32)
    w->store_->file_ = OpenForReading(dataPath);
#else
    const int rd = OpenIn(w->dirFd_, kData, O_RDONLY);
    struct stat a, b;
    if (rd >= 0 && ::fstat(rd, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev)
        w->store_->file_ = ::fdopen(rd, "rb");
    else if (rd >= 0)
        ::close(rd);
    if (w->store_->file_)
        std::setvbuf(w->store_->file_, nullptr, _IONBF, 0);
#endif
    if (!w->store_->file_)
        return Fail(LoadError::Unreadable, dataPath, "cannot open");
    *out = std::move(w);
    return {};
}

TileStoreWriter::~TileStoreWriter()
{
    if (file_)
        std::fclose(file_);
    // Unfinished: of no use to anyone, and perhaps gigabytes.
    if (!store_ || !store_->complete()) {
#if defined(_WIN32)
        // Windows removes no file that is open: the store's own reader goes
        // first, unless someone still reads through it.
        const bool data = store_ != nullptr;
        if (store_.use_count() == 1)
            store_.reset();
        std::error_code ec;
        if (data && lockFd_ >= 0)
            fs::remove(U8(Join(folder_, kData)), ec);
        if (lockFd_ >= 0)
            fs::remove(U8(Join(folder_, kIndexPartial)), ec);
#else
        // Only while the lock is held: the files are this writer's.
        if (lockFd_ >= 0) {
            RemoveIn(dirFd_, kData);
            RemoveIn(dirFd_, kIndexPartial);
        }
#endif
    }
#if defined(_WIN32)
    CloseLockFile(&lockFd_);
#else
    Unregister(signalSlot_);
    CloseFd(&lockFd_);
    CloseFd(&dirFd_);
#endif
}

LoadResult TileStoreWriter::Failed(const std::string& why)
{
    error_ = Fail(LoadError::Unreadable, folder_, why);
    return error_;
}

LoadResult TileStoreWriter::WriteFailed(const std::string& what, int err)
{
    error_ = Fail(LoadError::Unwritable, Join(folder_, kData), what + ": " + Reason(err));
    return error_;
}

LoadResult TileStoreWriter::CheckRoom()
{
    std::error_code ec;
    const fs::space_info room = fs::space(U8(folder_), ec);
    if (ec)
        return {}; // the system cannot say: the writes will
    const std::uint64_t left = total_ - written_;
    if (room.available < left) {
        error_ =
            Fail(LoadError::Unwritable, Join(folder_, kData),
                 "no room on the disk for the tile store: " + MiBText(left) +
                     (written_ ? " more" : "") + " needed, " + MiBText(room.available) + " free");
        return error_;
    }
    // Looked at again once half the room to spare is used: often when the
    // disk is nearly full (others write to it too), seldom when it is not.
    nextCheck_ = written_ + (room.available - left) / 2;
    return {};
}

std::uint8_t* TileStoreWriter::Level0Rows()
{
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    if (s.rows.empty())
        s.rows.resize(std::size_t(full.width) * 4 * std::min(kTileSide, full.height));
    return s.rows.data() + std::size_t(s.filled) * full.width * 4;
}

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
    if (store_->complete())
        return Failed("more rows than the image has");
    const LevelSize& full = index_.levels[0];
    Strip& s = strips_[0];
    if (count > full.height - (s.y + s.filled))
        return Failed("more rows than the image has");
    const std::size_t rowBytes = std::size_t(full.width) * 4;
    while (count > 0) {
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
        TileEntry& t = store_->tiles_[n][std::size_t(row) * cols + col];
        t.offset = at;
        t.bytes = std::uint32_t(rowBytes * s.filled);
        at += t.bytes;
        const std::uint8_t* p = data + std::size_t(col) * kTileSide * 4;
        for (unsigned int r = 0; r < s.filled; ++r, p += stride)
            pieces_.push_back({p, rowBytes});
    }
    if (at > nextCheck_) {
        const LoadResult room = CheckRoom();
        if (room.error != LoadError::None)
            return room;
    }
    errno = 0;
    if (!WritePieces(file_, pieces_, &gather_))
        return WriteFailed("cannot write the tile store", errno ? errno : ENOSPC);
    written_ = at;
    // The file is unbuffered: the rows published here are in it already, for
    // the readers' own handle.
    const unsigned int rows = s.filled;
    s.y += rows;
    s.filled = 0;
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
    d.filled += (rows + 1) / 2;
    if (d.filled < std::min(kTileSide, next.height - d.y))
        return {};
    return WriteStrip(n + 1, d.rows.data(), nextStride);
}

LoadResult TileStoreWriter::Finish()
{
#if !defined(_WIN32)
    // A kept store's data on the disk before an index says it is there: a
    // crash after the rename must not leave a sealed index over a hole.
    if (kept_ && ::fdatasync(fileno(file_)) != 0)
        return WriteFailed("cannot write the tile store", errno);
#endif
    errno = 0;
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0)
        return WriteFailed("cannot write the tile store", errno ? errno : EIO);
    index_.tiles = store_->tiles_;
    index_.dataBytes = written_;
    index_.opaque = allOpaque_;
    const std::vector<std::uint8_t> bytes = EncodeIndex(index_);
    const std::string partial = Join(folder_, kIndexPartial), sealed = Join(folder_, kIndex);
#if defined(_WIN32)
    std::FILE* f = OpenFile(partial, "wb");
    if (!f)
        return WriteFailed("cannot write the store index", errno);
    const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !wrote)
        return WriteFailed("cannot write the store index", errno);
    std::error_code ec;
    fs::rename(U8(partial), U8(sealed), ec);
    if (ec)
        return Failed("cannot write the store index: " + ec.message());
#else
    const int fd =
        ::openat(dirFd_, kIndexPartial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return WriteFailed("cannot write the store index", errno);
    const bool wrote = WriteWhole(fd, bytes.data(), bytes.size()) && (!kept_ || ::fsync(fd) == 0);
    const int err = errno;
    if (::close(fd) != 0 || !wrote)
        return WriteFailed("cannot write the store index", wrote ? errno : err);
    // Off the signal's list first: a signal from here on leaves a whole store.
    Unregister(signalSlot_);
    signalSlot_ = -1;
    if (::renameat(dirFd_, kIndexPartial, dirFd_, kIndex) != 0)
        return WriteFailed("cannot write the store index", errno);
    if (kept_)
        ::fsync(dirFd_); // the rename itself; the store is whole either way
    (void)sealed;
#endif
    strips_.clear();
    strips_.shrink_to_fit();
    store_->opaque_.store(allOpaque_, std::memory_order_release);
    store_->complete_.store(true, std::memory_order_release);
    // Another viewer may read it now.
#if defined(_WIN32)
    CloseLockFile(&lockFd_);
#else
    CloseFd(&lockFd_);
#endif
    return {};
}

// --- temporary folders ---

LoadResult TempStoreFolder::Create(std::unique_ptr<TempStoreFolder>* out)
{
    out->reset();
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec)
        return {LoadError::Unwritable, "no temporary folder: " + ec.message()};
#if defined(_WIN32)
    std::random_device device;
    std::mt19937_64 random(
        (std::uint64_t(device()) << 32) ^ device() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path p = base / ("quorl-view-" + Hex(random()));
        if (fs::create_directory(p, ec)) {
            out->reset(new TempStoreFolder(p.u8string()));
            return {};
        }
    }
    return Fail(LoadError::Unwritable, base.u8string(), "cannot make a temporary folder");
#else
    // Made 0700 under a name no one else can have taken first.
    std::string name = (base / "quorl-view-XXXXXX").string();
    if (!::mkdtemp(name.data()))
        return Fail(LoadError::Unwritable, base.u8string(),
                    "cannot make a temporary folder: " + Reason(errno));
    out->reset(new TempStoreFolder(name));
    return {};
#endif
}

TempStoreFolder::TempStoreFolder(std::string path) : path_(std::move(path))
{
#if !defined(_WIN32)
    signalSlot_ = RegisterForSignal(path_, true);
#endif
}

TempStoreFolder::~TempStoreFolder()
{
#if !defined(_WIN32)
    Unregister(signalSlot_);
#endif
    std::error_code ec;
    fs::remove_all(U8(path_), ec);
}

void RemoveStoresOnSignal()
{
#if !defined(_WIN32)
    // A file size limit (ulimit -f) is then a write that fails, reported
    // like a full disk, not a kill that leaves the store behind.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction now;
        // A signal the shell had ignored (nohup, a background job) stays so.
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
            continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = RemoveOnSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &act, nullptr);
    }
#endif
}

} // namespace qview
