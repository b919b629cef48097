// The tile store: every level read back as the in-memory pyramid builds it,
// whatever the bands and however a region cuts the tiles; rows readable as
// they are written; a store reused only for the same file and only when it
// was finished; damaged stores refused without a crash; the temporary
// folder gone with its owner; threads reading at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "decoder.h"
#include "pyramid.h"
#include "tile_store.h"

namespace {

namespace fs = std::filesystem;
using qview::kTileSide;
using qview::LoadError;
using qview::LoadResult;
using qview::TileSource;
using qview::TileStoreKey;
using qview::TileStoreWriter;

// Rows run from the top without padding, so a row is exactly w * 4 bytes, and the calls below that
// are fed from a Plane pass that as their stride.
struct Plane {
    unsigned int w = 0, h = 0;
    std::vector<std::uint8_t> px; // BGRA
    std::uint8_t* at(unsigned int x, unsigned int y)
    {
        // Widened before the multiplication, so that the offset is not computed in 32 bits.
        // Nothing checks x and y; the caller keeps them inside the image.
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
            // The low four bits hold x / 256 and the high four y / 256, which blue and green lose.
            // Pixel (1300, 700) gets blue 20, green 188 and red 0x25.
            q[2] = std::uint8_t((x >> 8) | (y >> 8) << 4);
            // An image one row high has h / 2 == 0 and so no opaque half: the 1 x 1 source is a
            // single pixel of alpha 0.
            q[3] = y < h / 2 ? 255 : std::uint8_t((x * 13 + y * 7) % 256);
            // Cells begin at even coordinates. At 1500 x 1100 the lower half starts at row 550,
            // where y / 2 is 275, so x / 2 == 4 gives the first cell: columns 8 and 9 of rows 550
            // and 551. Blue, green and red keep their values under alpha 0, so a reduction that
            // ignored alpha would let them bleed through.
            if (y >= h / 2 && (x / 2 + y / 2) % 9 == 0)
                q[3] = 0;
        }
    return p;
}

// The levels as the viewer's in-memory pyramid builds them from the same
// image.
std::vector<Plane> PyramidLevels(const Plane& src)
{
    // Filled with blank planes of the right sizes before the pyramid runs, because the callback
    // writes into out[level] by index.
    std::vector<Plane> out;
    for (const qview::Level& l : qview::Pyramid::Sizes(src.w, src.h))
        out.push_back(
            {l.width, l.height, std::vector<std::uint8_t>(std::size_t(l.width) * l.height * 4)});
    qview::Pyramid p;
    p.CreateDetached(src.w, src.h,
                     [&](unsigned int level, unsigned int row, unsigned int col,
                         const std::uint8_t* px, int stride) {
                         Plane& d = out[level];
                         // Tile coordinates become pixel coordinates, and the tiles on the right
                         // and bottom edges are cut to the level. In a level 1500 wide, column 2
                         // starts at 1024 and has 476 pixels.
                         const unsigned int x0 = col * kTileSide, y0 = row * kTileSide;
                         const unsigned int w = std::min(kTileSide, d.w - x0);
                         const unsigned int h = std::min(kTileSide, d.h - y0);
                         for (unsigned int y = 0; y < h; ++y)
                             std::copy(px + std::size_t(y) * stride,
                                       px + std::size_t(y) * stride + w * 4, d.at(x0, y0 + y));
                         return true;
                     });
    // The reference is fed in bands of one tile's height whatever bands the store under test gets,
    // so a result that depended on the band height would differ from it.
    for (unsigned int y = 0; y < src.h; y += kTileSide)
        p.AddBand(src.at(0, y), std::size_t(src.w) * 4, y, std::min(kTileSide, src.h - y));
    return out;
}

// Path, size in bytes and modification time. The tests hand it straight to the store, so no such
// file has to exist; KeyForFile is tried on a real file further down.
const TileStoreKey kKey{"/pictures/harbour.png", 123456789, 1700000000123456789};

// Owns a temporary folder for one test or one case. Declare it before the writers and sources that
// use it: locals are destroyed in reverse order, so their files are closed by the time the folder
// is removed, which Windows needs.
class TempFolder {
  public:
    TempFolder()
    {
        const LoadResult r = qview::TempStoreFolder::Create(&owner_);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // is recorded here and owner_ may stay null.
        EXPECT_EQ(r.error, LoadError::None) << r.message;
    }
    std::string path() const { return owner_ ? owner_->path() : std::string("missing"); }
    // UTF-8 in and out, whatever the system's code page. The name may hold a slash, as in
    // "good/index.bin".
    std::string sub(const char* name) const { return (fs::u8path(path()) / name).u8string(); }

  private:
    std::unique_ptr<qview::TempStoreFolder> owner_;
};

// Writes `src` into a store in `folder`, `band` rows at a time, stopping
// after `rows` rows (all of them unless told). Returns the writer.
std::unique_ptr<TileStoreWriter> Write(const std::string& folder, const Plane& src,
                                       unsigned int band, unsigned int rows = ~0u,
                                       const TileStoreKey& key = kKey)
{
    // `band` must be above zero or the loop below would not advance. A failure to add rows is
    // recorded but does not end the loop.
    std::unique_ptr<TileStoreWriter> w;
    const LoadResult r = TileStoreWriter::Create(folder, key, src.w, src.h, &w);
    EXPECT_EQ(r.error, LoadError::None) << r.message;
    // Null goes back to the caller, who has to check it before use; Complete does that too.
    if (!w)
        return w;
    // The default of ~0u becomes the image's height here. With 0 rows the loop is skipped, which
    // leaves a store begun but without a tile.
    rows = std::min(rows, src.h);
    for (unsigned int y = 0; y < rows; y += band) {
        // The last band is cut to what is left: 1100 rows in bands of 512 go in as 512, 512 and
        // 76.
        const LoadResult b =
            w->AddRows(src.at(0, y), std::size_t(src.w) * 4, std::min(band, rows - y));
        EXPECT_EQ(b.error, LoadError::None) << b.message;
    }
    return w;
}

bool Complete(const std::unique_ptr<TileStoreWriter>& w)
{
    // A writer that could not be created counts as not complete. When the argument is a temporary,
    // as in Complete(Write(...)), the writer is destroyed before the next statement, so what
    // follows works on a store nobody is writing.
    return w && w->complete();
}

std::unique_ptr<TileSource> Open(const std::string& folder, const TileStoreKey& key = kKey,
                                 LoadResult* result = nullptr)
{
    std::unique_ptr<TileSource> s;
    const LoadResult r = qview::OpenTileStore(folder, key, &s);
    // A caller that passes `result` expects a refusal or judges the outcome itself, so nothing is
    // checked here. Without it, an error fails the test and shows the message.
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
    // Three spare pixels at the end of a row give an overrun a place to show. Regions are at most
    // one tile wide and high, so the buffer holds the largest.
    const std::size_t stride = (kTileSide + 3) * 4;
    std::vector<std::uint8_t> buf(stride * kTileSide);
    const auto edges = [](unsigned int side, unsigned int d) {
        std::vector<unsigned int> e{0};
        // For a side of 1500, d = 300 gives 0, 300, 812, 1324, 1500, so the middle regions
        // straddle tile edges, while d = 0 gives 0, 512, 1024, 1500, the tiles themselves. The
        // strict comparison keeps the side from being listed twice, which would make an empty
        // region.
        for (unsigned int v = d % kTileSide ? d % kTileSide : kTileSide; v < side; v += kTileSide)
            e.push_back(v);
        e.push_back(side);
        return e;
    };
    const std::vector<unsigned int> xs = edges(want.w, dx), ys = edges(want.h, dy);
    for (std::size_t j = 0; j + 1 < ys.size(); ++j)
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            const unsigned int x = xs[i], y = ys[j], w = xs[i + 1] - x, h = ys[j + 1] - y;
            // Filled again for each region, so that pixels left from the last one cannot pass for
            // a correct read.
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
                // w is at most 512, so this byte lies in the row's spare pixels and must still
                // hold the fill value.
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
            // Names the size and the band in a failure, which the texts from Compare do not carry.
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in bands of " +
                         std::to_string(band));
            TempFolder dir;
            // The writer is kept alive while the store is opened a second time, so both views of
            // the same files are compared: the reopened one and the writer's own.
            auto writer = Write(dir.path(), src, band);
            ASSERT_TRUE(writer && writer->complete());
            auto reopened = Open(dir.path());
            ASSERT_TRUE(reopened);
            // Fatal, because the loop below uses the same index for both lists.
            ASSERT_EQ(reopened->levels(), want.size());
            for (unsigned int n = 0; n < want.size(); ++n) {
                EXPECT_EQ(reopened->level(n).width, want[n].w);
                EXPECT_EQ(reopened->level(n).height, want[n].h);
                EXPECT_EQ(Compare(*reopened, n, want[n], 0, 0), "");
                // Starts of 300 and 197 put tile edges inside the regions, so one read has to join
                // pixels from up to four tiles.
                EXPECT_EQ(Compare(*reopened, n, want[n], 300, 197), "");
                // The extreme cuts: a first column one pixel wide, then regions from 1 to 513 that
                // take a single column from the next tile; down the image, a first strip one row
                // short of a tile.
                EXPECT_EQ(Compare(*writer->store(), n, want[n], 1, 511), "");
            }
        }
    }
}

// A decoder's rows in order, failing at row `failAt` like a file cut short,
// and turning `stop` true once `stopAt` rows are out.
class Bands : public qview::BandSource {
  public:
    // With the defaults it neither fails nor stops. The plane is held by reference and must
    // outlive this object.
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
        // A source like this cannot go back, so a repeated or skipped row is a failure of the
        // caller even if the pixels would come out right.
        EXPECT_EQ(y, next_) << "rows asked for out of order";
        // A request that reaches past the good rows fails as a whole and copies nothing. With
        // failAt_ at 1099, a request ending at row 1100 is refused, since its last row is number
        // 1099.
        if (y + rows > failAt_)
            return {LoadError::Corrupt, "'harbour.png': cut short"};
        for (unsigned int r = 0; r < rows; ++r)
            std::copy(p_.at(0, y + r), p_.at(0, y + r) + std::size_t(p_.w) * 4, dst + r * stride);
        next_ = y + rows;
        // Raised after the rows are handed over, so this call still succeeds and it is left to the
        // caller to notice the flag.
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
        // `written` is what level 0 must still offer afterwards, in whole rows of tiles: 700 good
        // rows leave 512, and 1099 leave 1024. A stop is reported as Unreadable, which tells it
        // from a damaged file.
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
        // The source raises the same flag that ReadAll is given, so the stop falls at a known row
        // without a second thread or any timing.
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
    // The writer is made for 1101 rows while the source has 1100.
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
    // No translucent pixel, then the image's last pixel, its first, and one in the second row and
    // column of tiles.
    const Case cases[] = {{~0u, 0, true}, {1499, 1099, false}, {0, 0, false}, {700, 600, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("translucent at " + std::to_string(c.x) + "," + std::to_string(c.y));
        Plane src = Source(1500, 1100);
        // Alpha is the fourth byte of a pixel. The source's own varied alpha is wiped out so that
        // the one pixel set below decides the result.
        for (std::size_t i = 3; i < src.px.size(); i += 4)
            src.px[i] = 255;
        // 254 is the smallest step away from opaque, so a test with any tolerance would miss it.
        if (c.x != ~0u)
            src.at(c.x, c.y)[3] = 254;
        TempFolder dir;
        auto writer = Write(dir.path(), src, 100);
        ASSERT_TRUE(Complete(writer));
        // The flag has to be right in the writer's live store as well as after a trip through the
        // index.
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
    // The writer's own store, read while rows are still being added and without being opened
    // again.
    auto& store = *w->store();
    std::vector<std::uint8_t> buf(kTileSide * 4);
    // 100 does not divide 512, so the rows of tiles are completed in the middle of a band.
    for (unsigned int y = 0; y < src.h; y += 100) {
        const unsigned int rows = std::min(100u, src.h - y);
        ASSERT_EQ(w->AddRows(src.at(0, y), std::size_t(src.w) * 4, rows).error, LoadError::None);
        // A level's rows come a row of tiles at a time; the next level's when
        // two of them are in, or the finer level is done.
        unsigned int expect = (y + rows) / kTileSide * kTileSide;
        for (unsigned int n = 0; n < want.size(); ++n) {
            // After row 600, level 0 has 512 rows, and 512 / 2 / 512 is 0, so level 1 has none.
            // After row 1100 level 0 is done, which makes level 1 whole at 550 rows and then level
            // 2. `expect` carries the finer level's count from one turn to the next.
            if (n > 0)
                expect = expect == want[n - 1].h ? want[n].h : expect / 2 / kTileSide * kTileSide;
            else if (y + rows == src.h)
                expect = src.h;
            SCOPED_TRACE("level " + std::to_string(n) + " after row " + std::to_string(y + rows));
            ASSERT_EQ(store.rowsWritten(n), expect);
            if (expect > 0) {
                // The last three pixels of the last row on offer: the corner that would be wrong
                // if the count were raised before the tiles were written.
                const unsigned int last = expect - 1, x = want[n].w - 3;
                ASSERT_EQ(store.ReadRegion(n, x, last, 3, 1, buf.data(), buf.size()).error,
                          LoadError::None);
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 12, want[n].at(x, last)));
            }
            // The first row not yet on offer must give an error, not blank or stale pixels.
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
    // The band of 64 is taller than the image, so Write cuts it to 40 rows and the store is
    // finished in one call.
    ASSERT_TRUE(Complete(Write(dir.path(), src, 64)));
    struct Case {
        const char* name;
        TileStoreKey key;
        bool accepted;
    };
    // Each refused key differs in one field by the least amount. An earlier time is refused like a
    // later one: the match is for equality, not for age.
    const std::vector<Case> cases = {
        {"same file", kKey, true},
        {"grown by a byte", {kKey.path, kKey.size + 1, kKey.mtime}, false},
        {"touched later", {kKey.path, kKey.size, kKey.mtime + 1}, false},
        {"touched earlier", {kKey.path, kKey.size, kKey.mtime - 1}, false},
        {"another file", {kKey.path + "x", kKey.size, kKey.mtime}, false},
    };
    for (const Case& c : cases) {
        LoadResult r;
        auto s = Open(dir.path(), c.key, &r);
        EXPECT_EQ(r.error == LoadError::None, c.accepted) << c.name << ": " << r.message;
        EXPECT_EQ(s != nullptr, c.accepted) << c.name;
    }

    // The key follows the file on disk.
    const std::string file = dir.sub("picture.png");
    // Opened in binary, so the size is exactly the length of the text. A failed ASSERT leaves only
    // this lambda, not the test.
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
    // The time is moved by hand because two writes close together could get the same time stamp.
    // The size tells the first change apart, and this step the second.
    fs::last_write_time(fs::u8path(file),
                        fs::last_write_time(fs::u8path(file)) + std::chrono::hours(1));
    ASSERT_EQ(qview::KeyForFile(file, &c).error, LoadError::None);
    EXPECT_NE(c.mtime, b.mtime);
    EXPECT_EQ(qview::KeyForFile(dir.sub("none.png"), &c).error, LoadError::Missing);
    // The keys of one file share a folder although their sizes (5 and 6) and times differ, so a
    // changed file leads back to the folder of its old store, and the key inside decides whether
    // that is used. Another path leads to another folder.
    EXPECT_EQ(qview::CacheFolderFor(dir.path(), a), qview::CacheFolderFor(dir.path(), c));
    EXPECT_NE(qview::CacheFolderFor(dir.path(), a), qview::CacheFolderFor(dir.path(), kKey));
}

TEST(TileStore, AStoreCutShortIsNeverTakenForComplete)
{
    const Plane src = Source(700, 1100);
    // Nothing written, exactly one and two rows of tiles, and one row short of the end, where two
    // rows of tiles are whole and the third is still waiting.
    for (unsigned int rows : {0u, 512u, 1024u, 1099u}) {
        SCOPED_TRACE("cut after row " + std::to_string(rows));
        TempFolder dir;
        // Over a complete store of the same file: the new writer must
        // unmake it before it writes a tile.
        ASSERT_TRUE(Complete(Write(dir.path(), src, 512)));
        {
            // The block ends the writer's life before the store is opened, so its destructor is
            // tested too: it must not finish an incomplete store.
            auto w = Write(dir.path(), src, 64, rows);
            ASSERT_TRUE(w);
            EXPECT_FALSE(w->complete());
            EXPECT_EQ(w->store()->rowsWritten(0), rows / kTileSide * kTileSide);
        }
        LoadResult r;
        EXPECT_FALSE(Open(dir.path(), kKey, &r));
        // An unfinished store counts as no store at all, so the error is Missing and not Corrupt,
        // the one that damaged files get.
        EXPECT_EQ(r.error, LoadError::Missing) << r.message;
    }

    // Rows past the image's last are refused, and so is all after them.
    TempFolder dir;
    // Leaves 100 rows to come, after bands of 512 and 488.
    auto w = Write(dir.path(), src, 512, 1000);
    ASSERT_TRUE(w);
    const std::size_t stride = std::size_t(src.w) * 4;
    // One row too many. The pointer to row 0 is there only because 101 readable rows follow it.
    EXPECT_NE(w->AddRows(src.at(0, 0), stride, 101).error, LoadError::None);
    // These 100 rows would have fitted, but the refusal before them holds.
    EXPECT_NE(w->AddRows(src.at(0, 0), stride, 100).error, LoadError::None);
    EXPECT_FALSE(w->complete());
    // Given in a single band. The subfolder does not exist yet and is made along the way.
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
    // A file that cannot be opened gives an empty result, so the caller has to check the size
    // before relying on the bytes.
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
    // Opened in binary, so the bytes land unchanged, and an earlier file is replaced. No bytes
    // give an empty file, as the emptied cases need.
    std::FILE* f = qview::OpenFile(path, "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

// The index re-encoded after a change to its contents, its checksum right:
// damage only the consistency checks can find.
std::function<void(Files&)> Recode(std::function<void(qview::TileStoreIndex&)> change)
{
    // `change` is captured by value because the returned function is called long after the
    // argument is gone.
    return [change](Files& f) {
        qview::TileStoreIndex idx;
        std::string why;
        // The index must still be good at this point: only an index that parses can be changed by
        // its fields.
        ASSERT_TRUE(qview::ParseIndex(f.index.data(), f.index.size(), &idx, &why)) << why;
        change(idx);
        f.index = qview::EncodeIndex(idx);
    };
}

// Raw bytes changed, then the checksum made right again.
std::function<void(Files&)> Patch(std::size_t at, std::uint8_t value)
{
    // `at` has to lie before the last eight bytes, which are overwritten with the new checksum.
    return [at, value](Files& f) {
        f.index[at] = value;
        const std::size_t body = f.index.size() - 8;
        const std::uint64_t sum = qview::IndexChecksum(f.index.data(), body);
        // Lowest byte first, in the order the index keeps its checksum.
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
    // An unread file would be empty, and the damages below index into the bytes without checking.
    ASSERT_GT(good.index.size(), 100u);
    // The path starts at byte 16, after the version at byte 8 and the path's length at byte 12.
    // The 16 bytes after the path are the key's size and time. With this key's path of 21 bytes,
    // the image's sizes start at byte 53.
    const std::size_t pathAt = 8 + 4 + 4, sizesAt = pathAt + kKey.path.size() + 16;

    struct Case {
        const char* name;
        std::function<void(Files&)> damage;
    };
    // The plain byte changes to the index leave its checksum as it was. The Patch and Recode cases
    // make it match again, so that a check behind it has to do the refusing.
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
             // The level sizes agree with the image, so only the tiles are missing. Level 0 alone
             // would need 2^22 x 2^22 tiles, and room set aside for them before comparing with the
             // index's length could not be had.
             i.width = i.height = 0x7FFFFFF0u;
             i.levels.clear();
             for (const qview::Level& l : qview::Pyramid::Sizes(i.width, i.height))
                 i.levels.push_back({l.width, l.height});
             i.tiles.clear();
         })},
        {"a level missing", Recode([](qview::TileStoreIndex& i) {
             // The level goes together with its tile list, so the two still match and only the
             // number of levels is wrong for the image.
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
        // Each case damages its own copy, so no damage carries over to the next.
        Files f = good;
        c.damage(f);
        // The case's name is also its folder's name, so names must be unique and hold only
        // characters that file names allow.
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
    // Opened without a result, so a refusal here prints its reason.
    EXPECT_TRUE(Open(copy));
}

TEST(TileStore, EveryCutAndEveryFlippedByteOfAnIndexIsRefused)
{
    TempFolder dir;
    // Several tiles on more than one level, so the cuts and flips below reach tile records as well
    // as the header.
    ASSERT_TRUE(Complete(Write(dir.path(), Source(1030, 600), 512)));
    const std::vector<std::uint8_t> good = Slurp(dir.sub("index.bin"));
    qview::TileStoreIndex idx;
    ASSERT_TRUE(qview::ParseIndex(good.data(), good.size(), &idx, nullptr));
    // Starts at length 0, the empty index. The full length is left out because it is the good one.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(qview::ParseIndex(good.data(), n, &idx, nullptr)) << "cut at " << n;
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::vector<std::uint8_t> bad = good;
        // One bit per byte, in the checksum's own bytes too: either the contents or the stored sum
        // changes, and they no longer agree.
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
    // Cut behind the back of a source that has already passed the checks made on opening, so the
    // loss can only be found by the read itself.
    fs::resize_file(fs::u8path(dir.sub("tiles.bin")), 1000, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::uint8_t> buf(kTileSide * kTileSide * 4);
    // The region spans columns 300 to 811 and rows 50 to 561, around the corner where four tiles
    // meet, and asks for far more than the 1000 bytes left.
    EXPECT_EQ(s->ReadRegion(0, 300, 50, 512, 512, buf.data(), kTileSide * 4).error,
              LoadError::Corrupt);
    // Outside the level: refused before any read.
    EXPECT_NE(s->ReadRegion(0, 1000, 0, 101, 1, buf.data(), kTileSide * 4).error, LoadError::None);
    // One row past the bottom: 599 + 2 is 601 of 600. The line before is one column too wide in
    // the same way, and the next asks for the level after the last.
    EXPECT_NE(s->ReadRegion(0, 0, 599, 1, 2, buf.data(), kTileSide * 4).error, LoadError::None);
    EXPECT_NE(s->ReadRegion(s->levels(), 0, 0, 1, 1, buf.data(), kTileSide * 4).error,
              LoadError::None);
}

TEST(TileStore, TheTemporaryFolderGoesWithItsOwner)
{
    // Copied out of the block, because the owner that knows the path is gone when the folder is
    // looked for.
    std::string kept;
    {
        std::unique_ptr<qview::TempStoreFolder> a, b;
        ASSERT_EQ(qview::TempStoreFolder::Create(&a).error, LoadError::None);
        ASSERT_EQ(qview::TempStoreFolder::Create(&b).error, LoadError::None);
        // Two owners alive at once must not share a folder, or the first to go would take the
        // other's files.
        EXPECT_NE(a->path(), b->path());
        kept = a->path();
        // A name outside any ANSI code page: every file opens through the
        // viewer's wide-name path on Windows.
        const std::string store =
            (fs::u8path(kept) / fs::u8path("st\xc3\xb6re-\xe6\x97\xa5\xe6\x9c\xac")).u8string();
        // The store is a folder inside the temporary one, so removing that has to take a filled
        // subfolder along.
        ASSERT_TRUE(Complete(Write(store, Source(600, 30), 30)));
        // The source is a temporary and is closed by the end of this line, well before the
        // folder's owner goes.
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
            // The regions follow from t and i alone, so a failing run can be repeated. For t = 0
            // and i = 1, k is 61 and the level is 1 (750 x 550); the region is 62 x 428 at 104,47.
            const unsigned int n = (t + i) % unsigned(want.size()), k = t * 97 + i * 61;
            const unsigned int rw = std::min(want[n].w, 1 + k % kTileSide);
            const unsigned int rh = std::min(want[n].h, 1 + (k * 7) % kTileSide);
            // The start is taken modulo the room left plus one, so the region ends inside the
            // level, and a region as wide or high as the level starts at 0 instead of dividing by
            // zero.
            work[t].push_back(
                {n, (k * 13) % (want[n].w - rw + 1), (k * 29) % (want[n].h - rh + 1), rw, rh});
        }
    const auto check = [&](TileSource& s, const Region& r, std::vector<std::uint8_t>& buf) {
        // Rows are packed at the region's own width, so the largest region, 512 x 512, just fills
        // the buffer. An error and a wrong pixel both count as false.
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
    // Counted across the threads and looked at in the main thread after the joins. It is not reset
    // between the two rounds.
    std::atomic<unsigned int> wrong{0};
    const auto readers = [&](TileSource& s, std::function<bool(const Region&)> ready) {
        std::vector<std::thread> pool;
        for (unsigned int t = 0; t < kThreads; ++t)
            pool.emplace_back([&, t] {
                // One buffer per thread; shared, the threads would overwrite each other's pixels
                // before comparing them.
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
    // Eight bands of 64 complete a row of tiles, so the readers run in step with the writing. The
    // last band has 12 rows. Results are not looked at here: a refused band leaves the store
    // incomplete, which is checked below.
    for (unsigned int y = 0; y < src.h; y += 64)
        w->AddRows(src.at(0, y), std::size_t(src.w) * 4, std::min(64u, src.h - y));
    // Set after the last band and before the joins, so that a reader does not go on waiting for
    // rows that failed to come and hang the test.
    writing = false;
    for (std::thread& t : pool)
        t.join();
    EXPECT_TRUE(w->complete());
    EXPECT_EQ(wrong.load(), 0u);

    // And the reopened store, all threads at once.
    auto s = Open(dir.path());
    ASSERT_TRUE(s);
    // `writing` is false by now and the store is whole, so no region has to wait and the threads
    // read with nothing to hold them back.
    pool = readers(*s, [](const Region&) { return true; });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
