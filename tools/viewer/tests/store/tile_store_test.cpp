// The tile store: every level read back as the in-memory pyramid builds it,
// whatever the bands and however a region cuts the tiles; rows readable as
// they are written; a store reused only for the same file and only when it
// was finished; damaged stores refused without a crash; the temporary
// folder gone with its owner; threads reading at once. And against a
// hostile or shared folder: links planted at its names never followed, one
// writer at a time, write failures (a full or read-only disk, a size limit)
// that name the store and leave no data behind, stores removed on a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drawing/pyramid.h"
#include "sources/decoder.h"
#include "store/tile_store.h"
#include "temp_folder.h"

#if !defined(_WIN32)
#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using qcheck::TempFolder;
using qview::kTileSide;
using qview::LoadError;
using qview::LoadResult;
using qview::TileSource;
using qview::TileStoreKey;
using qview::TileStoreWriter;

struct Plane {
    unsigned int w = 0, h = 0;
    std::vector<std::uint8_t> px; // BGRA
    std::uint8_t* at(unsigned int x, unsigned int y)
    {
        return px.data() + (std::size_t(y) * w + x) * 4;
    }
    const std::uint8_t* at(unsigned int x, unsigned int y) const
    {
        return px.data() + (std::size_t(y) * w + x) * 4;
    }
};

// Coordinates in blue, green and red (every pixel distinct up to 4096 x
// 4096), alpha opaque in the top half and varied below it, with whole
// transparent 2 x 2 cells, so that each of the reduction's cases shows.
Plane Source(unsigned int w, unsigned int h)
{
    Plane p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x) {
            std::uint8_t* q = p.at(x, y);
            q[0] = std::uint8_t(x);
            q[1] = std::uint8_t(y);
            q[2] = std::uint8_t((x >> 8) | (y >> 8) << 4);
            q[3] = y < h / 2 ? 255 : std::uint8_t((x * 13 + y * 7) % 256);
            if (y >= h / 2 && (x / 2 + y / 2) % 9 == 0)
                q[3] = 0;
        }
    return p;
}

// The levels as the viewer's in-memory pyramid builds them from the same
// image.
std::vector<Plane> PyramidLevels(const Plane& src)
{
    std::vector<Plane> out;
    for (const qview::Level& l : qview::Pyramid::Sizes(src.w, src.h))
        out.push_back(
            {l.width, l.height, std::vector<std::uint8_t>(std::size_t(l.width) * l.height * 4)});
    qview::Pyramid p;
    p.CreateDetached(src.w, src.h,
                     [&](unsigned int level, unsigned int row, unsigned int col,
                         const std::uint8_t* px, int stride) {
                         Plane& d = out[level];
                         const unsigned int x0 = col * kTileSide, y0 = row * kTileSide;
                         const unsigned int w = std::min(kTileSide, d.w - x0);
                         const unsigned int h = std::min(kTileSide, d.h - y0);
                         for (unsigned int y = 0; y < h; ++y)
                             std::copy(px + std::size_t(y) * stride,
                                       px + std::size_t(y) * stride + w * 4, d.at(x0, y0 + y));
                         return true;
                     });
    for (unsigned int y = 0; y < src.h; y += kTileSide)
        p.AddBand(src.at(0, y), std::size_t(src.w) * 4, y, std::min(kTileSide, src.h - y));
    return out;
}

const TileStoreKey kKey{"/pictures/harbour.png", 123456789, 1700000000123456789};

// Writes `src` into a store in `folder`, `band` rows at a time, stopping
// after `rows` rows (all of them unless told). Returns the writer.
std::unique_ptr<TileStoreWriter> Write(const std::string& folder, const Plane& src,
                                       unsigned int band, unsigned int rows = ~0u,
                                       const TileStoreKey& key = kKey)
{
    std::unique_ptr<TileStoreWriter> w;
    const LoadResult r = TileStoreWriter::Create(folder, key, src.w, src.h, &w);
    EXPECT_EQ(r.error, LoadError::None) << r.message;
    if (!w)
        return w;
    rows = std::min(rows, src.h);
    for (unsigned int y = 0; y < rows; y += band) {
        const LoadResult b =
            w->AddRows(src.at(0, y), std::size_t(src.w) * 4, std::min(band, rows - y));
        EXPECT_EQ(b.error, LoadError::None) << b.message;
    }
    return w;
}

bool Complete(const std::unique_ptr<TileStoreWriter>& w)
{
    return w && w->complete();
}

std::unique_ptr<TileSource> Open(const std::string& folder, const TileStoreKey& key = kKey,
                                 LoadResult* result = nullptr)
{
    std::unique_ptr<TileSource> s;
    const LoadResult r = qview::OpenTileStore(folder, key, &s);
    if (result)
        *result = r;
    else
        EXPECT_EQ(r.error, LoadError::None) << r.message;
    return s;
}

// The first pixel of level `n` that differs from `want` when the level is
// read in regions whose edges fall at 0, dx, dx + 512, ... (and the same
// down), into rows wider than asked for; "" when none. A byte written past
// a region's width shows too.
std::string Compare(TileSource& t, unsigned int n, const Plane& want, unsigned int dx,
                    unsigned int dy)
{
    const std::size_t stride = (kTileSide + 3) * 4;
    std::vector<std::uint8_t> buf(stride * kTileSide);
    const auto edges = [](unsigned int side, unsigned int d) {
        std::vector<unsigned int> e{0};
        for (unsigned int v = d % kTileSide ? d % kTileSide : kTileSide; v < side; v += kTileSide)
            e.push_back(v);
        e.push_back(side);
        return e;
    };
    const std::vector<unsigned int> xs = edges(want.w, dx), ys = edges(want.h, dy);
    for (std::size_t j = 0; j + 1 < ys.size(); ++j)
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            const unsigned int x = xs[i], y = ys[j], w = xs[i + 1] - x, h = ys[j + 1] - y;
            std::fill(buf.begin(), buf.end(), std::uint8_t(0xA5));
            const LoadResult r = t.ReadRegion(n, x, y, w, h, buf.data(), stride);
            const std::string at = "level " + std::to_string(n) + " region " + std::to_string(x) +
                                   "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                                   std::to_string(h);
            if (r.error != LoadError::None)
                return at + ": " + r.message;
            for (unsigned int yy = 0; yy < h; ++yy) {
                const std::uint8_t* row = buf.data() + yy * stride;
                if (!std::equal(row, row + w * 4, want.at(x, y + yy)))
                    return at + ": row " + std::to_string(y + yy) + " differs";
                if (w < kTileSide + 3 && row[w * 4] != 0xA5)
                    return at + ": written past the region";
            }
        }
    return "";
}

TEST(TileStore, EveryLevelIsThePyramidsHoweverTheBandsCome)
{
    struct Case {
        unsigned int w, h;
        std::vector<unsigned int> bands;
    };
    // 1500 x 1100: three levels, edge tiles on each; 700 x 1537: a last
    // strip of one row (odd) on level 0; 513 x 7: a level below one tile.
    const std::vector<Case> cases = {{1500, 1100, {512, 64, 100, 1100}},
                                     {700, 1537, {512, 333}},
                                     {513, 7, {1, 3, 7}},
                                     {1, 1, {1}}};
    for (const Case& c : cases) {
        const Plane src = Source(c.w, c.h);
        const std::vector<Plane> want = PyramidLevels(src);
        for (unsigned int band : c.bands) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in bands of " +
                         std::to_string(band));
            TempFolder dir;
            auto writer = Write(dir.path(), src, band);
            ASSERT_TRUE(writer && writer->complete());
            auto reopened = Open(dir.path());
            ASSERT_TRUE(reopened);
            ASSERT_EQ(reopened->levels(), want.size());
            for (unsigned int n = 0; n < want.size(); ++n) {
                EXPECT_EQ(reopened->level(n).width, want[n].w);
                EXPECT_EQ(reopened->level(n).height, want[n].h);
                EXPECT_EQ(Compare(*reopened, n, want[n], 0, 0), "");
                EXPECT_EQ(Compare(*reopened, n, want[n], 300, 197), "");
                EXPECT_EQ(Compare(*writer->store(), n, want[n], 1, 511), "");
            }
        }
    }
}

// A decoder's rows in order, failing at row `failAt` like a file cut short,
// and turning `stop` true once `stopAt` rows are out.
class Bands : public qview::BandSource {
  public:
    Bands(const Plane& p, unsigned int failAt = ~0u, unsigned int stopAt = ~0u,
          std::atomic<bool>* stop = nullptr)
        : p_(p), failAt_(failAt), stopAt_(stopAt), stop_(stop)
    {
    }
    unsigned int width() const override { return p_.w; }
    unsigned int height() const override { return p_.h; }
    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override
    {
        EXPECT_EQ(y, next_) << "rows asked for out of order";
        if (y + rows > failAt_)
            return {LoadError::Corrupt, "'harbour.png': cut short"};
        for (unsigned int r = 0; r < rows; ++r)
            std::copy(p_.at(0, y + r), p_.at(0, y + r) + std::size_t(p_.w) * 4, dst + r * stride);
        next_ = y + rows;
        if (stop_ && next_ >= stopAt_)
            *stop_ = true;
        return {};
    }

  private:
    const Plane& p_;
    unsigned int failAt_, stopAt_, next_ = 0;
    std::atomic<bool>* stop_;
};

TEST(TileStore, ReadFromADecoderToTheEndOrUntilItFails)
{
    const Plane src = Source(1500, 1100);
    const std::vector<Plane> want = PyramidLevels(src);
    {
        TempFolder dir;
        std::unique_ptr<TileStoreWriter> w;
        ASSERT_EQ(TileStoreWriter::Create(dir.path(), kKey, src.w, src.h, &w).error,
                  LoadError::None);
        Bands bands(src);
        const LoadResult r = w->ReadAll(bands);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
        auto s = Open(dir.path());
        ASSERT_TRUE(s);
        for (unsigned int n = 0; n < want.size(); ++n)
            EXPECT_EQ(Compare(*s, n, want[n], 300, 197), "");
    }
    struct Case {
        const char* name;
        unsigned int failAt, stopAt;
        LoadError error;
        unsigned int written;
    };
    const std::vector<Case> cases = {
        {"file cut at row 700", 700, ~0u, LoadError::Corrupt, 512},
        {"file cut in its last row", 1099, ~0u, LoadError::Corrupt, 1024},
        {"stopped after 600 rows", ~0u, 600, LoadError::Unreadable, 512}};
    for (const Case& c : cases) {
        TempFolder dir;
        std::unique_ptr<TileStoreWriter> w;
        ASSERT_EQ(TileStoreWriter::Create(dir.path(), kKey, src.w, src.h, &w).error,
                  LoadError::None);
        std::atomic<bool> stop{false};
        Bands bands(src, c.failAt, c.stopAt, &stop);
        const LoadResult r = w->ReadAll(bands, &stop);
        EXPECT_EQ(r.error, c.error) << c.name << ": " << r.message;
        EXPECT_FALSE(w->complete()) << c.name;
        // What was written before stays readable for the view.
        EXPECT_EQ(w->store()->rowsWritten(0), c.written) << c.name;
        LoadResult opened;
        EXPECT_FALSE(Open(dir.path(), kKey, &opened)) << c.name;
    }
    // A source of another size is refused before a row is read.
    TempFolder dir;
    std::unique_ptr<TileStoreWriter> w;
    ASSERT_EQ(TileStoreWriter::Create(dir.path(), kKey, src.w, src.h + 1, &w).error,
              LoadError::None);
    Bands bands(src, 0);
    EXPECT_NE(w->ReadAll(bands).error, LoadError::None);
}

// Whether every pixel was opaque goes into the index, so that a store read
// back from the cache is drawn as its file would be: one pixel anywhere,
// the last row's last one too, makes it translucent.
TEST(TileStore, OpacityIsKeptInTheIndex)
{
    struct Case {
        unsigned int x, y; // the translucent pixel; x == ~0u: none
        bool opaque;
    };
    const Case cases[] = {{~0u, 0, true}, {1499, 1099, false}, {0, 0, false}, {700, 600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("translucent at " + std::to_string(c.x) + "," + std::to_string(c.y));
        Plane src = Source(1500, 1100);
        for (std::size_t i = 3; i < src.px.size(); i += 4)
            src.px[i] = 255;
        if (c.x != ~0u)
            src.at(c.x, c.y)[3] = 254;
        TempFolder dir;
        auto writer = Write(dir.path(), src, 100);
        ASSERT_TRUE(Complete(writer));
        EXPECT_EQ(writer->store()->opaque(), c.opaque);
        auto reopened = Open(dir.path());
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->opaque(), c.opaque);
    }
}

TEST(TileStore, RowsAreReadableAsSoonAsTheirTilesAreWritten)
{
    TempFolder dir;
    const Plane src = Source(1500, 1100);
    const std::vector<Plane> want = PyramidLevels(src);
    std::unique_ptr<TileStoreWriter> w;
    ASSERT_EQ(TileStoreWriter::Create(dir.path(), kKey, src.w, src.h, &w).error, LoadError::None);
    auto& store = *w->store();
    std::vector<std::uint8_t> buf(kTileSide * 4);
    for (unsigned int y = 0; y < src.h; y += 100) {
        const unsigned int rows = std::min(100u, src.h - y);
        ASSERT_EQ(w->AddRows(src.at(0, y), std::size_t(src.w) * 4, rows).error, LoadError::None);
        // A level's rows come a row of tiles at a time; the next level's when
        // two of them are in, or the finer level is done.
        unsigned int expect = (y + rows) / kTileSide * kTileSide;
        for (unsigned int n = 0; n < want.size(); ++n) {
            if (n > 0)
                expect = expect == want[n - 1].h ? want[n].h : expect / 2 / kTileSide * kTileSide;
            else if (y + rows == src.h)
                expect = src.h;
            SCOPED_TRACE("level " + std::to_string(n) + " after row " + std::to_string(y + rows));
            ASSERT_EQ(store.rowsWritten(n), expect);
            if (expect > 0) {
                const unsigned int last = expect - 1, x = want[n].w - 3;
                ASSERT_EQ(store.ReadRegion(n, x, last, 3, 1, buf.data(), buf.size()).error,
                          LoadError::None);
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 12, want[n].at(x, last)));
            }
            if (expect < want[n].h) {
                EXPECT_NE(store.ReadRegion(n, 0, expect, 1, 1, buf.data(), buf.size()).error,
                          LoadError::None);
            }
        }
        EXPECT_EQ(w->complete(), y + rows == src.h);
    }
}

TEST(TileStore, ReusedOnlyForTheSameFile)
{
    TempFolder dir;
    const Plane src = Source(600, 40);
    ASSERT_TRUE(Complete(Write(dir.path(), src, 64)));
    struct Case {
        const char* name;
        TileStoreKey key;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"same file", kKey, true},
        {"grown by a byte", {kKey.path, kKey.size + 1, kKey.mtime}, false},
        {"touched later", {kKey.path, kKey.size, kKey.mtime + 1}, false},
        {"touched earlier", {kKey.path, kKey.size, kKey.mtime - 1}, false},
        {"another file", {kKey.path + "x", kKey.size, kKey.mtime}, false},
        {"another inode", {kKey.path, kKey.size, kKey.mtime, 0, 1}, false},
        {"status changed", {kKey.path, kKey.size, kKey.mtime, 0, 0, 1}, false},
        {"other first or last bytes", {kKey.path, kKey.size, kKey.mtime, 0, 0, 0, 1}, false},
    };
    for (const Case& c : cases) {
        LoadResult r;
        auto s = Open(dir.path(), c.key, &r);
        EXPECT_EQ(r.error == LoadError::None, c.accepted) << c.name << ": " << r.message;
        EXPECT_EQ(s != nullptr, c.accepted) << c.name;
    }

    // The key follows the file on disk.
    const std::string file = dir.sub("picture.png");
    const auto put = [&](const char* text) {
        std::FILE* f = qview::OpenFile(file, "wb");
        ASSERT_TRUE(f);
        std::fputs(text, f);
        std::fclose(f);
    };
    put("12345");
    TileStoreKey a, b, c;
    ASSERT_EQ(qview::KeyForFile(file, &a).error, LoadError::None);
    EXPECT_EQ(a.size, 5u);
    put("123456");
    ASSERT_EQ(qview::KeyForFile(file, &b).error, LoadError::None);
    EXPECT_EQ(b.size, 6u);
    fs::last_write_time(fs::u8path(file),
                        fs::last_write_time(fs::u8path(file)) + std::chrono::hours(1));
    ASSERT_EQ(qview::KeyForFile(file, &c).error, LoadError::None);
    EXPECT_NE(c.mtime, b.mtime);
    // Rewritten in place with the same size and time put back: the bytes
    // (and the status change time) tell.
    const auto time = fs::last_write_time(fs::u8path(file));
    put("654321");
    fs::last_write_time(fs::u8path(file), time);
    TileStoreKey d;
    ASSERT_EQ(qview::KeyForFile(file, &d).error, LoadError::None);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.mtime, c.mtime);
    EXPECT_NE(d.sample, c.sample);
    EXPECT_FALSE(d == c);
    TileStoreKey again;
    ASSERT_EQ(qview::KeyForFile(file, &again).error, LoadError::None);
    EXPECT_TRUE(again == d) << "the same file must keep its key";
    EXPECT_EQ(qview::KeyForFile(dir.sub("none.png"), &c).error, LoadError::Missing);
    EXPECT_EQ(qview::CacheFolderFor(dir.path(), a), qview::CacheFolderFor(dir.path(), c));
    EXPECT_NE(qview::CacheFolderFor(dir.path(), a), qview::CacheFolderFor(dir.path(), kKey));
}

TEST(TileStore, AStoreCutShortIsNeverTakenForComplete)
{
    const Plane src = Source(700, 1100);
    for (unsigned int rows : {0u, 512u, 1024u, 1099u}) {
        SCOPED_TRACE("cut after row " + std::to_string(rows));
        TempFolder dir;
        // Over a complete store of the same file: the new writer must
        // unmake it before it writes a tile.
        ASSERT_TRUE(Complete(Write(dir.path(), src, 512)));
        {
            auto w = Write(dir.path(), src, 64, rows);
            ASSERT_TRUE(w);
            EXPECT_FALSE(w->complete());
            EXPECT_EQ(w->store()->rowsWritten(0), rows / kTileSide * kTileSide);
        }
        LoadResult r;
        EXPECT_FALSE(Open(dir.path(), kKey, &r));
        EXPECT_EQ(r.error, LoadError::Missing) << r.message;
        EXPECT_FALSE(fs::exists(fs::u8path(dir.sub("tiles.bin")))) << "unfinished data kept";
    }

    // Rows past the image's last are refused, and so is all after them.
    TempFolder dir;
    auto w = Write(dir.path(), src, 512, 1000);
    ASSERT_TRUE(w);
    const std::size_t stride = std::size_t(src.w) * 4;
    EXPECT_NE(w->AddRows(src.at(0, 0), stride, 101).error, LoadError::None);
    EXPECT_NE(w->AddRows(src.at(0, 0), stride, 100).error, LoadError::None);
    EXPECT_FALSE(w->complete());
    auto done = Write(dir.sub("b"), src, 1100);
    ASSERT_TRUE(Complete(done));
    EXPECT_NE(done->AddRows(src.at(0, 0), stride, 1).error, LoadError::None);
}

// A store's two files as bytes, to damage and write back.
struct Files {
    std::vector<std::uint8_t> index, data;
};

std::vector<std::uint8_t> Slurp(const std::string& path)
{
    std::vector<std::uint8_t> out;
    std::FILE* f = qview::OpenFile(path, "rb");
    if (!f)
        return out;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void Spill(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* f = qview::OpenFile(path, "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// The index re-encoded after a change to its contents, its checksum right:
// damage only the consistency checks can find.
std::function<void(Files&)> Recode(std::function<void(qview::TileStoreIndex&)> change)
{
    return [change](Files& f) {
        qview::TileStoreIndex idx;
        std::string why;
        ASSERT_TRUE(qview::ParseIndex(f.index.data(), f.index.size(), &idx, &why)) << why;
        change(idx);
        f.index = qview::EncodeIndex(idx);
    };
}

// Raw bytes changed, then the checksum made right again.
std::function<void(Files&)> Patch(std::size_t at, std::uint8_t value)
{
    return [at, value](Files& f) {
        f.index[at] = value;
        const std::size_t body = f.index.size() - 8;
        const std::uint64_t sum = qview::IndexChecksum(f.index.data(), body);
        for (int i = 0; i < 8; ++i)
            f.index[body + std::size_t(i)] = std::uint8_t(sum >> (8 * i));
    };
}

TEST(TileStore, DamagedStoresAreRefused)
{
    TempFolder dir;
    // Three levels of 3 x 3, 2 x 2 and 1 tiles.
    const Plane src = Source(1100, 1030);
    ASSERT_TRUE(Complete(Write(dir.sub("good"), src, 512)));
    const Files good{Slurp(dir.sub("good/index.bin")), Slurp(dir.sub("good/tiles.bin"))};
    ASSERT_GT(good.index.size(), 100u);
    const std::size_t pathAt = 8 + 4 + 4, sizesAt = pathAt + kKey.path.size() + 48;

    struct Case {
        const char* name;
        std::function<void(Files&)> damage;
    };
    const std::vector<Case> cases = {
        {"index empty", [](Files& f) { f.index.clear(); }},
        {"index cut in its header", [](Files& f) { f.index.resize(12); }},
        {"index cut half-way", [](Files& f) { f.index.resize(f.index.size() / 2); }},
        {"index without its checksum", [](Files& f) { f.index.resize(f.index.size() - 8); }},
        {"index a byte longer", [](Files& f) { f.index.push_back(0); }},
        {"index magic flipped", [](Files& f) { f.index[1] ^= 0x20; }},
        {"index key flipped", [&](Files& f) { f.index[pathAt + 3] ^= 1; }},
        {"index tile offset flipped", [](Files& f) { f.index[f.index.size() - 30] ^= 0x80; }},
        {"index checksum flipped", [](Files& f) { f.index.back() ^= 1; }},
        {"another store version", Patch(8, 99)},
        {"path longer than the index", Patch(pathAt - 2, 0x7F)},
        {"width zero", Patch(sizesAt, 0)},
        {"width beyond any level", Patch(sizesAt + 3, 0xFF)},
        {"huge image in a small index", Recode([](qview::TileStoreIndex& i) {
             i.width = i.height = 0x7FFFFFF0u;
             i.levels.clear();
             for (const qview::Level& l : qview::Pyramid::Sizes(i.width, i.height))
                 i.levels.push_back({l.width, l.height});
             i.tiles.clear();
         })},
        {"a level missing", Recode([](qview::TileStoreIndex& i) {
             i.levels.pop_back();
             i.tiles.pop_back();
         })},
        {"a level of the wrong size",
         Recode([](qview::TileStoreIndex& i) { i.levels[1].width += 1; })},
        {"a tile too few", Recode([](qview::TileStoreIndex& i) { i.tiles[0].pop_back(); })},
        {"a tile of the wrong size",
         Recode([](qview::TileStoreIndex& i) { i.tiles[0][2].bytes -= 4; })},
        {"a tile past the end",
         Recode([](qview::TileStoreIndex& i) { i.tiles[1][0].offset = i.dataBytes; })},
        {"a tile wrapping around",
         Recode([](qview::TileStoreIndex& i) { i.tiles[1][0].offset = ~std::uint64_t(0) - 100; })},
        {"two tiles in one place",
         Recode([](qview::TileStoreIndex& i) { i.tiles[0][1].offset = i.tiles[0][0].offset; })},
        {"data larger than the tiles", Recode([](qview::TileStoreIndex& i) { i.dataBytes += 4; })},
        {"data cut by a byte", [](Files& f) { f.data.pop_back(); }},
        {"data a byte longer", [](Files& f) { f.data.push_back(0); }},
        {"data empty", [](Files& f) { f.data.clear(); }},
    };
    for (const Case& c : cases) {
        Files f = good;
        c.damage(f);
        const std::string folder = dir.sub(c.name);
        fs::create_directory(fs::u8path(folder));
        Spill(folder + "/index.bin", f.index);
        Spill(folder + "/tiles.bin", f.data);
        LoadResult r;
        EXPECT_FALSE(Open(folder, kKey, &r)) << c.name;
        EXPECT_EQ(r.error, LoadError::Corrupt) << c.name << ": " << r.message;
        EXPECT_FALSE(r.message.empty()) << c.name;
    }
    // The undamaged copy is taken, so that each case fails for its damage.
    const std::string copy = dir.sub("copy");
    fs::create_directory(fs::u8path(copy));
    Spill(copy + "/index.bin", good.index);
    Spill(copy + "/tiles.bin", good.data);
    EXPECT_TRUE(Open(copy));
}

TEST(TileStore, EveryCutAndEveryFlippedByteOfAnIndexIsRefused)
{
    TempFolder dir;
    ASSERT_TRUE(Complete(Write(dir.path(), Source(1030, 600), 512)));
    const std::vector<std::uint8_t> good = Slurp(dir.sub("index.bin"));
    qview::TileStoreIndex idx;
    ASSERT_TRUE(qview::ParseIndex(good.data(), good.size(), &idx, nullptr));
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(qview::ParseIndex(good.data(), n, &idx, nullptr)) << "cut at " << n;
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::vector<std::uint8_t> bad = good;
        bad[at] ^= 0x10;
        EXPECT_FALSE(qview::ParseIndex(bad.data(), bad.size(), &idx, nullptr)) << "byte " << at;
    }
}

TEST(TileStore, DataLostAfterOpeningIsAnErrorNotACrash)
{
    TempFolder dir;
    const Plane src = Source(1100, 600);
    ASSERT_TRUE(Complete(Write(dir.path(), src, 512)));
    auto s = Open(dir.path());
    ASSERT_TRUE(s);
    std::error_code ec;
    fs::resize_file(fs::u8path(dir.sub("tiles.bin")), 1000, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::uint8_t> buf(kTileSide * kTileSide * 4);
    EXPECT_EQ(s->ReadRegion(0, 300, 50, 512, 512, buf.data(), kTileSide * 4).error,
              LoadError::Corrupt);
    // Outside the level: refused before any read.
    EXPECT_NE(s->ReadRegion(0, 1000, 0, 101, 1, buf.data(), kTileSide * 4).error, LoadError::None);
    EXPECT_NE(s->ReadRegion(0, 0, 599, 1, 2, buf.data(), kTileSide * 4).error, LoadError::None);
    EXPECT_NE(s->ReadRegion(s->levels(), 0, 0, 1, 1, buf.data(), kTileSide * 4).error,
              LoadError::None);
}

TEST(TileStore, TheTemporaryFolderGoesWithItsOwner)
{
    std::string kept;
    {
        std::unique_ptr<qview::TempStoreFolder> a, b;
        ASSERT_EQ(qview::TempStoreFolder::Create(&a).error, LoadError::None);
        ASSERT_EQ(qview::TempStoreFolder::Create(&b).error, LoadError::None);
        EXPECT_NE(a->path(), b->path());
        kept = a->path();
        // A name outside any ANSI code page: every file opens through the
        // viewer's wide-name path on Windows.
        const std::string store =
            (fs::u8path(kept) / fs::u8path("st\xc3\xb6re-\xe6\x97\xa5\xe6\x9c\xac")).u8string();
        ASSERT_TRUE(Complete(Write(store, Source(600, 30), 30)));
        EXPECT_TRUE(Open(store));
        EXPECT_TRUE(fs::exists(fs::u8path(store) / "index.bin"));
    }
    EXPECT_FALSE(fs::exists(fs::u8path(kept)));
}

TEST(TileStore, ThreadsReadingAtOnceGetTheirPixels)
{
    TempFolder dir;
    const Plane src = Source(1500, 1100);
    const std::vector<Plane> want = PyramidLevels(src);
    std::unique_ptr<TileStoreWriter> w;
    ASSERT_EQ(TileStoreWriter::Create(dir.path(), kKey, src.w, src.h, &w).error, LoadError::None);

    // Each thread its own regions, most of them across tile edges.
    struct Region {
        unsigned int n, x, y, w, h;
    };
    constexpr unsigned int kThreads = 4, kRegions = 40;
    std::vector<std::vector<Region>> work(kThreads);
    for (unsigned int t = 0; t < kThreads; ++t)
        for (unsigned int i = 0; i < kRegions; ++i) {
            const unsigned int n = (t + i) % unsigned(want.size()), k = t * 97 + i * 61;
            const unsigned int rw = std::min(want[n].w, 1 + k % kTileSide);
            const unsigned int rh = std::min(want[n].h, 1 + (k * 7) % kTileSide);
            work[t].push_back(
                {n, (k * 13) % (want[n].w - rw + 1), (k * 29) % (want[n].h - rh + 1), rw, rh});
        }
    const auto check = [&](TileSource& s, const Region& r, std::vector<std::uint8_t>& buf) {
        if (s.ReadRegion(r.n, r.x, r.y, r.w, r.h, buf.data(), r.w * 4).error != LoadError::None)
            return false;
        for (unsigned int y = 0; y < r.h; ++y)
            if (!std::equal(buf.data() + y * r.w * 4, buf.data() + (y + 1) * r.w * 4,
                            want[r.n].at(r.x, r.y + y)))
                return false;
        return true;
    };

    // While the store is written: each region as soon as its rows are in.
    std::atomic<bool> writing{true};
    std::atomic<unsigned int> wrong{0};
    const auto readers = [&](TileSource& s, std::function<bool(const Region&)> ready) {
        std::vector<std::thread> pool;
        for (unsigned int t = 0; t < kThreads; ++t)
            pool.emplace_back([&, t] {
                std::vector<std::uint8_t> buf(kTileSide * kTileSide * 4);
                for (const Region& r : work[t]) {
                    while (!ready(r) && writing.load())
                        std::this_thread::yield();
                    if (!check(s, r, buf))
                        ++wrong;
                }
            });
        return pool;
    };
    auto live = w->store();
    std::vector<std::thread> pool =
        readers(*live, [&](const Region& r) { return live->rowsWritten(r.n) >= r.y + r.h; });
    for (unsigned int y = 0; y < src.h; y += 64)
        w->AddRows(src.at(0, y), std::size_t(src.w) * 4, std::min(64u, src.h - y));
    writing = false;
    for (std::thread& t : pool)
        t.join();
    EXPECT_TRUE(w->complete());
    EXPECT_EQ(wrong.load(), 0u);

    // And the reopened store, all threads at once.
    auto s = Open(dir.path());
    ASSERT_TRUE(s);
    pool = readers(*s, [](const Region&) { return true; });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(wrong.load(), 0u);
}

#if !defined(_WIN32)
std::string ReadText(const std::string& path)
{
    const std::vector<std::uint8_t> b = Slurp(path);
    return std::string(b.begin(), b.end());
}

void WriteText(const std::string& path, const std::string& text)
{
    Spill(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TEST(TileStore, LinksPlantedAtItsNamesAreNeverFollowed)
{
    TempFolder dir;
    const Plane src = Source(600, 300);
    const std::string victim = dir.sub("victim");
    struct Case {
        const char* name; // what the link stands in for
        bool folder;      // the store folder itself
    };
    const Case cases[] = {{"tiles.bin", false},
                          {"index.tmp", false},
                          {"index.bin", false},
                          {"lock", false},
                          {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder ? "the store folder" : c.name);
        WriteText(victim, "keep me");
        fs::create_directories(fs::u8path(dir.sub("victim-folder")));
        const std::string store = dir.sub("store");
        fs::remove_all(fs::u8path(store));
        if (c.folder) {
            fs::create_directory_symlink(fs::u8path(dir.sub("victim-folder")), fs::u8path(store));
        } else {
            fs::create_directory(fs::u8path(store));
            fs::create_symlink(fs::u8path(victim), fs::u8path(store) / c.name);
        }
        std::unique_ptr<TileStoreWriter> w;
        const LoadResult r = TileStoreWriter::Create(store, kKey, src.w, src.h, &w);
        if (c.folder) {
            // Not this user's folder to write in: the caller builds elsewhere.
            EXPECT_EQ(r.error, LoadError::Missing) << r.message;
            EXPECT_TRUE(fs::is_empty(fs::u8path(dir.sub("victim-folder"))));
            LoadResult opened;
            EXPECT_FALSE(Open(store, kKey, &opened));
        } else {
            ASSERT_EQ(r.error, LoadError::None) << r.message;
            for (unsigned int y = 0; y < src.h; y += 100)
                ASSERT_EQ(w->AddRows(src.at(0, y), std::size_t(src.w) * 4, 100).error,
                          LoadError::None);
            ASSERT_TRUE(w->complete());
            EXPECT_TRUE(Open(store));
            EXPECT_FALSE(fs::is_symlink(fs::u8path(store) / "tiles.bin"));
        }
        EXPECT_EQ(ReadText(victim), "keep me");
    }

    // A folder of another user, or one others may write in, is not read
    // from; a writer makes its own folder private.
    const std::string store = dir.sub("theirs");
    ASSERT_TRUE(Complete(Write(store, src, 300)));
    ASSERT_TRUE(Open(store));
    ASSERT_EQ(::chmod(store.c_str(), 0777), 0);
    LoadResult r;
    EXPECT_FALSE(Open(store, kKey, &r));
    EXPECT_EQ(r.error, LoadError::Missing) << r.message;
    ASSERT_TRUE(Complete(Write(store, src, 300)));
    struct stat st;
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (::geteuid() == 0 && ::chown(store.c_str(), 4242, 4242) == 0) {
        EXPECT_FALSE(Open(store, kKey, &r));
        std::unique_ptr<TileStoreWriter> w;
        EXPECT_EQ(TileStoreWriter::Create(store, kKey, src.w, src.h, &w).error, LoadError::Missing);
    }
    std::unique_ptr<qview::TempStoreFolder> temp;
    ASSERT_EQ(qview::TempStoreFolder::Create(&temp).error, LoadError::None);
    ASSERT_EQ(::stat(temp->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TileStore, OneWriterAtATimeAndReadersKeepTheirPixels)
{
    TempFolder dir;
    const Plane a = Source(1100, 600);
    Plane b = a;
    for (std::uint8_t& v : b.px)
        v = std::uint8_t(~v);
    const std::vector<Plane> wantA = PyramidLevels(a), wantB = PyramidLevels(b);
    const std::string store = dir.sub("store");
    ASSERT_TRUE(Complete(Write(store, a, 512)));
    auto old = Open(store);
    ASSERT_TRUE(old);

    // A second writer while one writes: refused, the first one's store whole.
    auto first = Write(store, b, 512, 512);
    ASSERT_TRUE(first);
    std::unique_ptr<TileStoreWriter> second;
    EXPECT_EQ(TileStoreWriter::Create(store, kKey, b.w, b.h, &second).error, LoadError::Missing);
    LoadResult r;
    EXPECT_FALSE(Open(store, kKey, &r)) << "read while it is written";
    EXPECT_EQ(r.error, LoadError::Missing) << r.message;
    // Threads racing for the same folder: one writes, the others are told.
    std::atomic<int> got{0}, refused{0};
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < 4; ++t)
            pool.emplace_back([&] {
                std::unique_ptr<TileStoreWriter> w;
                (TileStoreWriter::Create(store, kKey, b.w, b.h, &w).error == LoadError::Missing
                     ? refused
                     : got)++;
            });
        for (std::thread& t : pool)
            t.join();
    }
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(refused.load(), 4);
    ASSERT_EQ(first->AddRows(b.at(0, 512), std::size_t(b.w) * 4, b.h - 512).error, LoadError::None);
    ASSERT_TRUE(first->complete());
    first.reset();

    // The store opened before keeps its own pixels; a new open gets the new.
    for (unsigned int n = 0; n < wantA.size(); ++n)
        EXPECT_EQ(Compare(*old, n, wantA[n], 0, 0), "");
    auto now = Open(store);
    ASSERT_TRUE(now);
    for (unsigned int n = 0; n < wantB.size(); ++n)
        EXPECT_EQ(Compare(*now, n, wantB[n], 0, 0), "");
}

// Runs `body` in a child process (bounded by `fileLimit` bytes a file when
// not 0, SIGXFSZ ignored so that a write past it fails instead): what it
// returns, "" when all was well.
std::string InChild(const std::function<std::string()>& body, rlim_t fileLimit = 0)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (fileLimit) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        const std::string out = body();
        if (::write(pipeFds[1], out.data(), out.size()) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
        out.append(buf, std::size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (the child ended with status " + std::to_string(status) + ")";
    return out;
}

// A tmpfs of `size` at `dir`, in a mount namespace of the calling (child)
// process alone: nothing is left mounted whatever happens. False with why
// when the system does not allow it. (A change of propagation ignores the
// source and the type; they are named all the same, where valgrind reads
// them as strings.)
bool PrivateTmpfs(const std::string& dir, const std::string& options, std::string* why)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr))
        return *why = std::string("no mount namespace: ") + std::strerror(errno), false;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return *why = std::string("cannot mount a tmpfs: ") + std::strerror(errno), false;
    return true;
}

// What a failed store write must give: exit status 1 (Unwritable), its data
// file and the system's reason named, the partial data gone.
std::string ExpectWriteFailure(const LoadResult& r, const std::string& store, const char* reason)
{
    std::string out;
    if (r.error != LoadError::Unwritable)
        out += "error " + std::to_string(int(r.error)) + " for '" + r.message + "'; ";
    if (r.message.find(store) == std::string::npos || r.message.find(reason) == std::string::npos)
        out += "message '" + r.message + "' does not name " + store + " and " + reason + "; ";
    return out;
}

std::string Leftover(const std::string& store)
{
    return fs::exists(fs::u8path(store) / "tiles.bin") ? "tiles.bin kept; " : "";
}

// Writes `src` into `store` until the writer fails: its error.
LoadResult WriteUntilFailure(const std::string& store, const Plane& src,
                             const std::function<void()>& afterCreate = {})
{
    std::unique_ptr<TileStoreWriter> w;
    LoadResult r = TileStoreWriter::Create(store, kKey, src.w, src.h, &w);
    if (afterCreate && r.error == LoadError::None)
        afterCreate();
    for (unsigned int y = 0; r.error == LoadError::None && y < src.h; y += 256)
        r = w->AddRows(src.at(0, y), std::size_t(src.w) * 4, std::min(256u, src.h - y));
    if (r.error == LoadError::None)
        r.message = "the store was written whole";
    return r;
}

TEST(TileStore, WriteFailuresNameTheStoreAndLeaveNoData)
{
    TempFolder dir;
    const Plane big = Source(2000, 1500);  // 16 MiB of tiles with its levels
    const Plane small = Source(1100, 700); // 4 MiB
    struct Case {
        const char* name;
        const char* mount; // tmpfs options, or none
        rlim_t fileLimit;
        const Plane* src;
        bool fillAfterCreate; // the disk fills from elsewhere while it writes
        const char* reason;
    };
    const Case cases[] = {
        {"a file size limit", nullptr, 1 << 20, &small, false, "File too large"},
        {"too little room from the start", "size=8m", 0, &big, false, "no room on the disk"},
        {"room gone while writing", "size=8m", 0, &small, true, "no room on the disk"},
        {"a read-only disk", "size=8m,ro", 0, &small, false, "Read-only file system"},
    };
    for (const Case& c : cases) {
        const std::string mnt = dir.sub(c.name);
        fs::create_directory(fs::u8path(mnt));
        const std::string store = mnt + "/store";
        const std::string result = InChild(
            [&]() -> std::string {
                std::string why;
                if (c.mount && !PrivateTmpfs(mnt, c.mount, &why))
                    return "skip: " + why;
                const LoadResult r = WriteUntilFailure(store, *c.src, [&] {
                    if (c.fillAfterCreate)
                        Spill(mnt + "/other", std::vector<std::uint8_t>(5 << 20));
                });
                return ExpectWriteFailure(r, store, c.reason) + Leftover(store);
            },
            c.fileLimit);
        if (result.rfind("skip: ", 0) == 0) {
            std::printf("[  SKIPPED ] %s: could not run: %s\n", c.name, result.c_str() + 6);
            continue;
        }
        EXPECT_EQ(result, "") << c.name;
    }
    // A cache folder under a file: no privilege needed to see it refused.
    WriteText(dir.sub("a-file"), "x");
    const std::string under = dir.sub("a-file") + "/store";
    const LoadResult r = WriteUntilFailure(under, small);
    EXPECT_EQ(ExpectWriteFailure(r, dir.sub("a-file"), "Not a directory"), "");
}

TEST(TileStore, ASignalRemovesTheStoresBeingWritten)
{
    TempFolder dir;
    const Plane src = Source(1100, 1100);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string kept = dir.sub("kept"), paths = dir.sub("paths");
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            qview::RemoveStoresOnSignal();
            std::unique_ptr<qview::TempStoreFolder> temp;
            qview::TempStoreFolder::Create(&temp);
            auto a = Write(temp->path(), src, 512, 512);
            auto b = Write(kept, src, 512, 512);
            const std::string said = temp->path() + "\n";
            if (!a || !b || ::write(pipeFds[1], said.data(), said.size()) < 0)
                ::_exit(3);
            ::close(pipeFds[1]);
            ::raise(sig);
            ::_exit(4); // not reached when the handler ends the process
        }
        ::close(pipeFds[1]);
        std::string temp;
        char buf[512];
        for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
            temp.append(buf, std::size_t(n));
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        ASSERT_FALSE(temp.empty());
        temp.pop_back();
        EXPECT_FALSE(fs::exists(fs::u8path(temp))) << temp;
        EXPECT_FALSE(fs::exists(fs::u8path(kept) / "tiles.bin"));
        // And the folder is fit for the next run.
        EXPECT_TRUE(Complete(Write(kept, src, 512)));
        fs::remove_all(fs::u8path(temp));
    }
}
#endif

} // namespace
