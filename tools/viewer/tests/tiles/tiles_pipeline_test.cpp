// The stages between a tile source and drawing, without OpenGL: which tiles
// a view wants and in what order they are read, the workers that read them,
// and the textures kept within their budget, with coarser tiles standing in
// for missing ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drawing/view.h"
#include "sources/tile_source.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_residency.h"
#include "tiles/tile_workers.h"

namespace {

using qview::AreaRect;
using qview::FinishedTile;
using qview::LevelSize;
using qview::Point;
using qview::TileGrid;
using qview::TileKey;
using qview::TilePiece;
using qview::TileRequests;
using qview::TileResidency;
using qview::TileWorkers;
constexpr unsigned int kSide = qview::kTileSide;
// A full tile of 512 x 512 pixels at 4 bytes each takes exactly 1 MiB, so the budgets below can be
// read as numbers of full tiles.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Level sizes halving down to one tile, rounding down or up.
std::vector<LevelSize> Halving(unsigned int w, unsigned int h, bool roundUp = false)
{
    std::vector<LevelSize> s{{w, h}};
    // Goes on while either side is longer than a tile, so the last level is always a single tile,
    // and an image that fits one tile gets one level.
    while (s.back().width > kSide || s.back().height > kSide) {
        const LevelSize p = s.back();
        // The floor of 1 matters only when rounding down: a side of 1 would become 0 while the
        // other still has to shrink. Rounding up keeps 1 at (1 + 1) / 2 = 1.
        s.push_back(roundUp ? LevelSize{(p.width + 1) / 2, (p.height + 1) / 2}
                            : LevelSize{std::max(p.width / 2, 1u), std::max(p.height / 2, 1u)});
    }
    return s;
}

std::vector<Point> Box(double x0, double y0, double x1, double y1)
{
    // The corners go round the rectangle, so that neighbours in the list, and last to first, are
    // its edges; a crossed order would not outline the box.
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// Every pixel says where it is: level, tile column and row, and its place
// in the tile (modulo 64), so that a tile read into the wrong place, or a
// buffer reused before its upload, shows.
std::uint32_t Code(unsigned int n, unsigned int x, unsigned int y)
{
    // From the low bits: 4 for the level, 8 each for column and row, 6 each for x and y within 64,
    // which fills all 32. Pixel (600, 10) of level 0 gives column 1, row 0, x 24 and y 10. Levels
    // from 16 up would spill into the column bits, and columns or rows wrap at 256. FakeTextures
    // undoes this packing, so both must change together.
    return n | ((x / kSide) & 255) << 4 | ((y / kSide) & 255) << 12 | (x % 64) << 20 |
           (y % 64) << 26;
}

std::uint32_t PixelAt(const std::uint8_t* rows, std::size_t stride, unsigned int x, unsigned int y)
{
    std::uint32_t v;
    // Copied rather than read through a cast pointer, because a byte buffer promises neither the
    // alignment nor the type of a 32-bit value. The stride is in bytes, x in pixels.
    std::memcpy(&v, rows + y * stride + std::size_t(x) * 4, 4);
    return v;
}

// Waits (without timing anything) for what other threads are to bring
// about; false after a generous while, so that a fault fails the test
// instead of hanging it.
template <typename F> bool Eventually(F done)
{
    // At least 20 seconds in all, as each sleep lasts a millisecond or more. The predicate may do
    // work of its own, such as running a frame or adding up uploads; it is called on the waiting
    // thread and not again once it has returned true.
    for (int i = 0; i < 20000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// A tile source that computes its pixels with Code and keeps a record of its reads. Workers call
// ReadRegion from their own threads while the test looks at the record, so everything that changes
// is guarded by one mutex, and the getters return copies. A test can hold reads at the gate to
// freeze the workers at a known point, or make chosen tiles fail.
class FakeSource : public qview::TileSource {
  public:
    explicit FakeSource(std::vector<LevelSize> sizes) : sizes_(std::move(sizes)) {}

    unsigned int levels() const override { return unsigned(sizes_.size()); }
    LevelSize level(unsigned int n) const override { return sizes_[n]; }

    // Runs on several threads at once. Only the bookkeeping and the wait at the gate hold the
    // lock; the pixels are written outside it, so that reads really do overlap.
    qview::LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                                 unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const TileKey key{n, x / kSide, y / kSide};
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Each request must be a whole tile or one cut short by the level's edge. These are
            // EXPECTs because an ASSERT cannot be used in a function that returns a value.
            EXPECT_TRUE(x % kSide == 0 && y % kSide == 0 && n < sizes_.size() &&
                        x + w <= sizes_[n].width && y + h <= sizes_[n].height && w <= kSide &&
                        h <= kSide && stride >= std::size_t(w) * 4)
                << qview::ToString(key);
            // Recorded before the wait, so that order() and blocked() already show a read that is
            // still held at the gate.
            order_.push_back(key);
            ++reads_[key];
            ++blocked_;
            changed_.notify_all();
            // With the gate open this returns at once without letting go of the lock, so the count
            // raised above is never seen from outside. With it closed the lock is released while
            // waiting, which lets the test read blocked() and open the gate.
            changed_.wait(lock, [this] { return !gated_; });
            --blocked_;
            // Looked up after the gate, so a tile marked while its read is held still fails. The
            // buffer is left unwritten then.
            if (failing_.count(key))
                return {qview::LoadError::Unreadable,
                        "fake: no pixels for " + qview::ToString(key)};
        }
        for (unsigned int j = 0; j < h; ++j)
            for (unsigned int i = 0; i < w; ++i) {
                // Coded from the position in the whole level, not in the tile, so that pixels of
                // one tile cannot pass for those of its neighbour.
                const std::uint32_t v = Code(n, x + i, y + j);
                std::memcpy(dst + j * stride + std::size_t(i) * 4, &v, 4);
            }
        return {};
    }

    // Nothing takes a tile out of the set again, so it fails on every later read as well.
    void Fail(const TileKey& k)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(k);
    }
    // Reads wait at the gate while it is closed, once recorded.
    void Gate(bool closed)
    {
        // The flag changes under the lock the readers wait with; otherwise a reader could test it,
        // miss the notification and sleep on.
        std::lock_guard<std::mutex> lock(mutex_);
        gated_ = closed;
        changed_.notify_all();
    }
    std::size_t blocked() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocked_;
    }
    std::vector<TileKey> order() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    std::map<TileKey, int> reads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }

  private:
    // Never changed after construction, so levels() and level() read it without the lock.
    const std::vector<LevelSize> sizes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<TileKey> failing_;
    std::vector<TileKey> order_;
    std::map<TileKey, int> reads_;
    std::size_t blocked_ = 0;
    bool gated_ = false;
};

std::uint64_t Pow2Bytes(unsigned int w, unsigned int h)
{
    // Each side is rounded up on its own: 300 x 512 counts as 512 x 512, or 1 MiB. Worked out here
    // separately from qview::TileTextureBytes, so that comparing liveBytes with the residency's
    // own sum checks one against the other.
    unsigned int tw = 1, th = 1;
    while (tw < w)
        tw *= 2;
    while (th < h)
        th *= 2;
    return std::uint64_t(tw) * th * 4;
}

// Textures as counts: which tile each handle holds (read back from its
// pixels), what was made and destroyed, the bytes alive.
struct FakeTextures {
    // Holds a handle only between its create and its destroy, which is how a second destroy is
    // noticed.
    std::map<unsigned int, TileKey> live;
    std::vector<TileKey> created, destroyed;
    std::set<TileKey> refuse;
    std::uint64_t liveBytes = 0;
    // Entries stay after a destroy; this does no harm, since handles are not used twice.
    std::map<unsigned int, std::uint64_t> bytes;
    // Starts at 1 because create returns 0 for a texture that could not be made.
    unsigned int next = 1;
    double* clock = nullptr; // advanced by `cost` per texture made
    double cost = 0;

    // The functions hold a pointer to this object, so it must stay where it is and outlive every
    // call made through them. The members are looked up at each call, so `clock`, `cost` and
    // `refuse` can still be set after the functions are handed out.
    qview::TextureOps ops()
    {
        qview::TextureOps o;
        o.create = [this](const std::uint8_t* px, std::size_t stride, unsigned int w,
                          unsigned int h) -> unsigned int {
            // Time passes before anything else, so a refused texture costs as much as one that is
            // made.
            if (clock)
                *clock += cost;
            // create is given no key, so the first pixel tells which tile this is, and the other
            // pixels are then checked against that.
            const std::uint32_t first = PixelAt(px, stride, 0, 0);
            const TileKey key{first & 15, (first >> 4) & 255, (first >> 12) & 255};
            const unsigned int x0 = key.col * kSide, y0 = key.row * kSide;
            // A sample, as checking every pixel would be slow: 263 of the 262144 pixels of a full
            // tile. Since 997 is no multiple of the tile's width, the samples wander over the
            // columns.
            for (unsigned int s = 0; s < w * h; s += 997) {
                const unsigned int i = s % w, j = s / w;
                EXPECT_EQ(PixelAt(px, stride, i, j), Code(key.level, x0 + i, y0 + j));
            }
            // The steps seldom end on the last pixel, so it is checked by itself; a tile filled
            // only in part or with a wrong size shows here.
            EXPECT_EQ(PixelAt(px, stride, w - 1, h - 1), Code(key.level, x0 + w - 1, y0 + h - 1));
            // Refused only after the pixels were checked, so a refused tile must also have been
            // read correctly.
            if (refuse.count(key))
                return 0;
            created.push_back(key);
            live[next] = key;
            bytes[next] = Pow2Bytes(w, h);
            liveBytes += bytes[next];
            return next++;
        };
        o.destroy = [this](unsigned int handle) {
            EXPECT_EQ(live.count(handle), 1u) << "destroyed twice or never made";
            destroyed.push_back(live[handle]);
            live.erase(handle);
            liveBytes -= bytes[handle];
        };
        return o;
    }
};

// A finished tile as a worker hands it over, for the residency alone.
FinishedTile Read(FakeSource& source, const TileGrid& grid, const TileKey& k,
                  qview::BufferPool& pool)
{
    // Done on the calling thread. The tile keeps its buffer from the pool until the residency has
    // taken it, so the pool needs as many buffers as the test holds tiles at a time.
    FinishedTile t;
    t.key = k;
    const qview::TileRect r = grid.bounds(k);
    t.width = r.w;
    t.height = r.h;
    t.stride = std::size_t(r.w) * 4;
    EXPECT_TRUE(pool.TryAcquire(&t.pixels));
    t.error = source.ReadRegion(k.level, r.x, r.y, r.w, r.h, t.pixels.data(), t.stride);
    return t;
}

double Area(const AreaRect& a)
{
    return (a.x1 - a.x0) * (a.y1 - a.y0);
}

// The pieces drawn for `wanted` come from one coarser level (or are the tile
// itself), lie inside it, do not overlap, and fill it; each piece's texels
// are the part of its tile over that area.
void ExpectCovers(const TileGrid& grid, TileResidency& res, const TileKey& wanted,
                  const std::vector<TilePiece>& pieces)
{
    // A failed ASSERT leaves only this function, and the calling test goes on. It guards pieces[0]
    // below.
    ASSERT_FALSE(pieces.empty()) << qview::ToString(wanted);
    const AreaRect a = grid.area(wanted);
    double total = 0;
    for (const TilePiece& p : pieces) {
        EXPECT_EQ(p.key.level, pieces[0].key.level);
        // Either the tile itself or something coarser; another tile of the same level or a finer
        // one would be wrong.
        EXPECT_TRUE(p.key.level > wanted.level || p.key == wanted);
        EXPECT_NE(p.handle, 0u);
        EXPECT_TRUE(res.resident(p.key));
        EXPECT_GE(p.area.x0, a.x0 - 1e-9);
        EXPECT_GE(p.area.y0, a.y0 - 1e-9);
        EXPECT_LE(p.area.x1, a.x1 + 1e-9);
        EXPECT_LE(p.area.y1, a.y1 + 1e-9);
        // The tile's area in level 0 units over its size in texels gives the units one texel
        // spans, on each axis by itself. A level 1 tile of 512 texels over 1024 units gives 2;
        // where a level was rounded up the factor is a little less, as with 1025 / 513.
        const AreaRect b = grid.area(p.key);
        const qview::TileRect t = grid.bounds(p.key);
        const double sx = (b.x1 - b.x0) / t.w, sy = (b.y1 - b.y0) / t.h;
        EXPECT_NEAR(b.x0 + p.texels.x0 * sx, p.area.x0, 1e-6);
        EXPECT_NEAR(b.x0 + p.texels.x1 * sx, p.area.x1, 1e-6);
        EXPECT_NEAR(b.y0 + p.texels.y0 * sy, p.area.y0, 1e-6);
        EXPECT_NEAR(b.y0 + p.texels.y1 * sy, p.area.y1, 1e-6);
        EXPECT_GE(p.texels.x0, -1e-9);
        EXPECT_LE(p.texels.x1, t.w + 1e-9);
        total += Area(p.area);
    }
    // All pieces lie inside the tile, so a gap makes the sum too small and an overlap makes it too
    // large. The tolerance grows with the area, as does the rounding error.
    EXPECT_NEAR(total, Area(a), 1e-6 * Area(a)) << qview::ToString(wanted);
}

// The whole chain as a frame drives it: upload what is finished, draw the
// wanted tiles (or their stand-ins), ask for what is still missing.
struct Pipeline {
    Pipeline(std::vector<LevelSize> sizes, std::uint64_t budget, unsigned int threads)
        : source(std::move(sizes)), grid(TileGrid::Of(source)), requests(grid),
          residency(grid, budget, textures.ops()),
          workers(std::make_unique<TileWorkers>(source, requests, threads))
    {
    }
    // The worker threads use the source and the requests, so they are ended before either of those
    // is destroyed.
    ~Pipeline() { workers.reset(); }

    // Runs on the test's thread, as do all texture calls, so FakeTextures needs no lock.
    void Frame(const std::vector<Point>& visible, Point centre, unsigned int finest)
    {
        // A limit of 1e9 seconds is as good as none: everything finished is taken. It comes first
        // so that Missing below already counts these tiles as resident and does not ask for them
        // again.
        residency.Upload(*workers, 1e9);
        wanted = qview::WantedTiles(grid, visible, finest);
        for (const TileKey& k : wanted)
            if (k.level == finest)
                residency.Cover(k);
        // Pinned tiles are asked for wherever the view is. One that the view wants too is then
        // listed twice, which Replace puts right.
        std::vector<TileKey> asked = wanted;
        for (const TileKey& k : residency.PinnedTiles())
            asked.push_back(k);
        // Replaces the list of the frame before, so tiles not yet taken by a worker and no longer
        // missing here are dropped.
        requests.Replace(residency.Missing(asked), centre);
    }
    bool Quiet() const
    {
        // Waiting, being read, read but not uploaded: the counts are looked at in the order a tile
        // passes through them. Only Frame takes finished tiles away, so one that comes in after
        // the upload keeps this false until another frame has run.
        return requests.pending() == 0 && requests.inFlight() == 0 && workers->finished() == 0;
    }
    // Frames until every wanted tile is in (or failed for good).
    bool Settle(const std::vector<Point>& visible, Point centre, unsigned int finest)
    {
        return Eventually([&] {
            Frame(visible, centre, finest);
            return Quiet();
        });
    }

    // Members are built in the order declared here, whatever the constructor lists: the grid needs
    // the source, the residency needs the textures, and the workers start threads that use the
    // source and requests at once.
    FakeSource source;
    TileGrid grid;
    TileRequests requests;
    FakeTextures textures;
    TileResidency residency;
    std::unique_ptr<TileWorkers> workers;
    std::vector<TileKey> wanted;
};

// ---- Which tiles a view wants ----------------------------------------------------

TEST(TileRequests, CoveringTilesAreThoseThePolygonOverlaps)
{
    const std::vector<LevelSize> square = Halving(2048, 2048);     // 4 x 4, 2 x 2, 1
    // Level 1 has 513 texels over 1025 units, so its second tile begins at 512 * 1025 / 513, about
    // 1023.002. A box from 1023.5 to 1024 lies wholly in that tile; with a plain factor of 2 the
    // tile would begin at 1024 and the box would fall in the first.
    const std::vector<LevelSize> odd = {{1025, 1025}, {513, 513}}; // rounded up
    struct Case {
        const char* what;
        std::vector<LevelSize> sizes;
        std::vector<Point> visible;
        unsigned int level;
        std::vector<TileKey> tiles;
    };
    // Tiles of level 0 are 512 wide, so y = 1900 falls in row 3. The turned square reaches 400
    // from its centre (768, 768) along the axes. Its box touches 3 x 3 tiles, but the nearest
    // point of a corner tile, such as (512, 512), is 256 + 256 = 512 away counted along both axes,
    // more than 400, which leaves the cross of five.
    const Case cases[] = {
        {"one tile exactly: its neighbours only touch",
         square,
         Box(0, 0, 512, 512),
         0,
         {{0, 0, 0}}},
        {"across a tile edge", square, Box(500, 10, 530, 20), 0, {{0, 0, 0}, {0, 1, 0}}},
        {"beyond the image: clipped to it",
         square,
         Box(-300, 1900, 5000, 9000),
         0,
         {{0, 0, 3}, {0, 1, 3}, {0, 2, 3}, {0, 3, 3}}},
        {"outside the image", square, Box(2100, 0, 2500, 400), 0, {}},
        {"a turned view leaves out the corners of its box",
         square,
         {{368, 768}, {768, 368}, {1168, 768}, {768, 1168}},
         0,
         {{0, 1, 0}, {0, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 1, 2}}},
        {"a coarser level's tiles span more of level 0",
         square,
         Box(0, 0, 1100, 10),
         1,
         {{1, 0, 0}, {1, 1, 0}}},
        {"the coarsest", square, Box(1000, 1000, 1001, 1001), 2, {{2, 0, 0}}},
        {"a rounded-up level is stretched over level 0",
         odd,
         Box(1023.5, 0, 1024, 1),
         1,
         {{1, 1, 0}}},
        {"a line is no polygon", square, {{0, 0}, {2048, 2048}}, 0, {}},
        {"no such level", square, Box(0, 0, 2048, 2048), 3, {}},
    };
    for (const Case& c : cases) {
        const std::vector<TileKey> got =
            qview::CoveringTiles(TileGrid(c.sizes), c.visible, c.level);
        // Compared as sets, since no order is asked of CoveringTiles here. A set would hide a tile
        // listed twice, so the length is checked as well.
        EXPECT_EQ(std::set<TileKey>(got.begin(), got.end()),
                  std::set<TileKey>(c.tiles.begin(), c.tiles.end()))
            << c.what;
        EXPECT_EQ(got.size(), c.tiles.size()) << c.what << ": listed twice";
    }

    // Every level from the finest asked for down, coarsest first.
    const TileGrid grid(square);
    // Here the order counts, so the lists themselves are compared. The box is 600 wide: two
    // columns at level 0, but one tile at level 1, where a tile spans 1024.
    const std::vector<TileKey> wanted = qview::WantedTiles(grid, Box(0, 0, 600, 100), 0);
    const std::vector<TileKey> expected = {{2, 0, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(wanted, expected);
}

TEST(TileRequests, TheVisiblePolygonIsWhereTheFrameCornersFall)
{
    struct Case {
        double zoom, angle, cx, cy;
        int orientation;
    };
    const Case cases[] = {
        {1.0, 0.0, 400, 300, 1}, {0.37, 30.0, 120, 700, 1}, {2.5, -75.0, 0, 0, 6},
        {0.01, 180.0, 5, 5, 2},  {1.3, 12.0, 333, 111, 7},
    };
    const unsigned int w = 5000, h = 3000;
    for (const Case& c : cases) {
        qview::View v;
        v.zoom = c.zoom;
        v.angle = c.angle;
        v.cx = c.cx;
        v.cy = c.cy;
        v.orientation = c.orientation;
        const std::vector<Point> poly = qview::VisiblePolygon(v, w, h, 800, 600);
        // The corners must come in the frame's own order, from the top left round to the bottom
        // left, as each is compared with the frame corner of the same index.
        ASSERT_EQ(poly.size(), 4u);
        const Point frame[4] = {{0, 0}, {800, 0}, {800, 600}, {0, 600}};
        for (int i = 0; i < 4; ++i) {
            double fx, fy;
            qview::FramePoint(v, w, h, poly[i].x, poly[i].y, &fx, &fy);
            EXPECT_NEAR(fx, frame[i].x, 1e-6) << c.angle << " corner " << i;
            EXPECT_NEAR(fy, frame[i].y, 1e-6) << c.angle << " corner " << i;
        }
    }
    // The whole image shown one pixel per unit, frame and image alike.
    qview::View v;
    v.cx = 400;
    v.cy = 300;
    const std::vector<Point> poly = qview::VisiblePolygon(v, 800, 600, 800, 600);
    // 800 x 600 takes two columns and two rows of 512.
    EXPECT_EQ(qview::CoveringTiles(TileGrid(Halving(800, 600)), poly, 0).size(), 4u);
}

TEST(TileRequests, ReplaceKeepsOnlyTheNewTilesOnceEachAndNothingInFlight)
{
    TileRequests r(TileGrid(Halving(2048, 2048)));
    // Returns the generation, which counts the calls to Replace. TryTake passes it on with each
    // tile, so that a tile can be traced to the list that asked for it.
    EXPECT_EQ(r.Replace({{0, 0, 0}, {0, 1, 0}, {0, 0, 0}, {0, 9, 9}, {7, 0, 0}}, {0, 0}), 1u);
    EXPECT_EQ(r.pending(), 2u) << "a duplicate and two keys outside the grid";
    TileKey k;
    std::uint64_t g = 0;
    ASSERT_TRUE(r.TryTake(&k, &g));
    // Both tiles are of level 0, so the distance to the centre (0, 0) decides.
    EXPECT_EQ(k, (TileKey{0, 0, 0}));
    EXPECT_EQ(g, 1u);

    // The tile in flight is not asked for again; what was not taken is gone.
    EXPECT_EQ(r.Replace({{0, 0, 0}, {1, 1, 1}}, {0, 0}), 2u);
    EXPECT_EQ(r.pending(), 1u);
    ASSERT_TRUE(r.TryTake(&k, &g));
    EXPECT_EQ(k, (TileKey{1, 1, 1}));
    // With nothing left to take it returns false at once instead of waiting.
    EXPECT_FALSE(r.TryTake(&k, &g));

    // Loaded and evicted: asked for again. Failed: never again.
    r.Settle({0, 0, 0}, false);
    // The second argument says whether the tile failed. Settling ends its time in flight either
    // way, but only a tile that did not fail can be asked for again.
    r.Settle({1, 1, 1}, true);
    r.Replace({{0, 0, 0}, {1, 1, 1}}, {0, 0});
    ASSERT_TRUE(r.TryTake(&k, &g));
    EXPECT_EQ(k, (TileKey{0, 0, 0}));
    EXPECT_FALSE(r.TryTake(&k, &g));
    EXPECT_TRUE(r.failed({1, 1, 1}));
}

// The tiles read ahead come after every wanted one, a coarser level among
// them too, and a key in both lists is asked for once, as a wanted one.
TEST(TileRequests, LaterTilesComeAfterEveryWantedOne)
{
    TileRequests r(TileGrid(Halving(2048, 2048))); // 4 x 4, 2 x 2, 1
    r.Replace({{0, 3, 3}, {0, 1, 1}}, {600, 600}, {{2, 0, 0}, {1, 1, 1}, {0, 1, 2}, {0, 1, 1}});
    // Two wanted and four later ones, less {0, 1, 1}, which is in both lists.
    EXPECT_EQ(r.pending(), 5u);
    // Among the wanted, {0, 1, 1} has its centre at (768, 768) and is nearer to (600, 600) than
    // {0, 3, 3}. The level 2 tile would come first if it were wanted, but as a later one it waits
    // behind both.
    const TileKey want[] = {{0, 1, 1}, {0, 3, 3}, {2, 0, 0}, {1, 1, 1}, {0, 1, 2}};
    for (const TileKey& w : want) {
        TileKey k;
        std::uint64_t g = 0;
        ASSERT_TRUE(r.TryTake(&k, &g));
        EXPECT_EQ(k, w);
    }
}

// ---- Workers ---------------------------------------------------------------------

TEST(TileWorkers, OneWorkerReadsCoarseLevelsFirstAndNearTheCentreFirst)
{
    const std::vector<LevelSize> sizes = Halving(4096, 4096); // 8 x 8, 4 x 4, 2 x 2, 1
    const TileGrid grid(sizes);
    const Point centre{2900, 1300};
    std::vector<TileKey> wanted = qview::WantedTiles(grid, Box(1500, 200, 4000, 2600), 0);
    std::mt19937 random(7);
    // Shuffled so that the order of the reads cannot simply be that of the list, which WantedTiles
    // gives coarsest first.
    std::shuffle(wanted.begin(), wanted.end(), random);

    FakeSource source(sizes);
    TileRequests requests(grid);
    // Nothing is popped in this test, so with fewer buffers the worker would stop before the last
    // tile. One worker keeps the order of reads the same as the order of taking.
    TileWorkers workers(source, requests, 1, wanted.size()); // a buffer for every tile
    requests.Replace(wanted, centre);
    ASSERT_TRUE(Eventually([&] { return workers.finished() == wanted.size(); }));

    const std::vector<TileKey> order = source.order();
    ASSERT_EQ(order.size(), wanted.size());
    // Measured from the middle of the tile in level 0 units, the same units as the centre,
    // whatever the level.
    const auto distance = [&](const TileKey& k) {
        const AreaRect a = grid.area(k);
        return std::hypot((a.x0 + a.x1) / 2 - centre.x, (a.y0 + a.y1) / 2 - centre.y);
    };
    EXPECT_EQ(order.front(), (TileKey{3, 0, 0}));
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_GE(order[i - 1].level, order[i].level) << "read " << i;
        if (order[i - 1].level == order[i].level) {
            // Tiles equally far away may come in either order.
            EXPECT_LE(distance(order[i - 1]), distance(order[i])) << "read " << i;
        }
    }
    // Of level 0, the tile under the centre comes first.
    const auto first0 =
        std::find_if(order.begin(), order.end(), [](const TileKey& k) { return k.level == 0; });
    ASSERT_NE(first0, order.end());
    // 2900 / 512 is 5.66 and 1300 / 512 is 2.54: column 5, row 2.
    EXPECT_EQ(*first0, (TileKey{0, 5, 2}));
}

TEST(TileWorkers, TilesTheViewLeftBehindAreNotRead)
{
    const std::vector<LevelSize> sizes = Halving(4096, 4096);
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    // Closed before the worker exists, so that not even the first read can slip through.
    source.Gate(true);
    TileRequests requests(grid);
    TileWorkers workers(source, requests, 1);

    // The two views share no tile: columns and rows 0 to 2 before, 5 to 7 after, nine tiles each.
    const std::vector<TileKey> before = qview::CoveringTiles(grid, Box(0, 0, 1500, 1500), 0);
    const std::vector<TileKey> after = qview::CoveringTiles(grid, Box(2600, 2600, 4096, 4096), 0);
    requests.Replace(before, {750, 750});
    // The worker must have its first tile in hand before the list is replaced; otherwise that tile
    // too would be dropped and the counts below would be one less.
    ASSERT_TRUE(Eventually([&] { return source.blocked() == 1; }));
    requests.Replace(after, {3300, 3300});
    source.Gate(false);
    ASSERT_TRUE(Eventually([&] { return workers.finished() == 1 + after.size(); }));

    // The one in hand when the view moved, then only the new view's tiles.
    const std::vector<TileKey> order = source.order();
    ASSERT_EQ(order.size(), 1 + after.size());
    // Its middle, (768, 768), is the nearest to (750, 750).
    EXPECT_EQ(order[0], (TileKey{0, 1, 1}));
    EXPECT_EQ(std::set<TileKey>(order.begin() + 1, order.end()),
              std::set<TileKey>(after.begin(), after.end()));
    FinishedTile t;
    // Finished tiles come out in the order they were read, so the first is the one asked for by
    // the first list.
    ASSERT_TRUE(workers.Pop(&t));
    EXPECT_EQ(t.generation, 1u);
    while (workers.Pop(&t))
        EXPECT_EQ(t.generation, 2u);
}

TEST(TileWorkers, EveryTileIsReadOnceWhileFramesAskAgainAndAgain)
{
    // Four workers, a view wandering back and forth over the same tiles.
    Pipeline p(Halving(6000, 4000), 512 * kMiB, 4);
    const std::vector<std::vector<Point>> views = {
        Box(0, 0, 3000, 2000), Box(1000, 500, 4500, 3000), Box(0, 0, 6000, 4000)};
    // The frames do not wait for the workers, so the same tile is asked for while it waits, while
    // it is read and while it lies finished.
    for (int round = 0; round < 3; ++round)
        for (const auto& v : views)
            for (int frame = 0; frame < 20; ++frame)
                p.Frame(v, {2000, 1500}, 0);
    ASSERT_TRUE(p.Settle(views.back(), {3000, 2000}, 0));
    for (const auto& entry : p.source.reads())
        EXPECT_EQ(entry.second, 1) << qview::ToString(entry.first);
    EXPECT_EQ(p.source.reads().size(), p.wanted.size()) << "the whole image at every level";
    EXPECT_EQ(p.residency.stats().uploads, p.wanted.size());
    EXPECT_EQ(p.residency.stats().evictions, 0u);
}

TEST(TileWorkers, BuffersAreUsedAgainAndBounded)
{
    const std::vector<LevelSize> sizes = Halving(8192, 4096);
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    TileRequests requests(grid);
    // One worker and two buffers for the 171 tiles of all levels, so that each buffer has to be
    // used many times.
    TileWorkers workers(source, requests, 1, 2);
    FakeTextures textures;
    TileResidency residency(grid, 1024 * kMiB, textures.ops());
    const std::vector<TileKey> all = qview::WantedTiles(grid, Box(0, 0, 8192, 4096), 0);
    requests.Replace(all, {0, 0});

    // Nothing taken off the queue: the worker stops for want of a buffer.
    ASSERT_TRUE(Eventually([&] { return workers.finished() == 2; }));
    // A finished tile keeps its buffer until it is uploaded, so both are out and the worker cannot
    // begin a third read.
    EXPECT_EQ(workers.pool().outstanding(), 2u);
    EXPECT_EQ(source.order().size(), 2u);

    std::size_t uploaded = 0;
    // Each pass gives buffers back and so lets the worker go on. The sum is kept outside because
    // one upload finds only a few tiles.
    ASSERT_TRUE(Eventually([&] {
        uploaded += residency.Upload(workers, 1e9);
        return uploaded == all.size();
    }));
    // Still the first two. FakeTextures checks the pixels of each upload, so a buffer filled again
    // too early would show there.
    EXPECT_EQ(workers.pool().allocations(), 2u);
    EXPECT_EQ(textures.created.size(), all.size()) << "each with its own pixels";
    EXPECT_EQ(workers.stats().loaded, all.size());
}

TEST(TileWorkers, StopLeavesPendingRequestsUnreadAndJoins)
{
    const std::vector<LevelSize> sizes = Halving(8192, 8192);
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    source.Gate(true);
    TileRequests requests(grid);
    auto workers = std::make_unique<TileWorkers>(source, requests, 3);
    requests.Replace(qview::WantedTiles(grid, Box(0, 0, 8192, 8192), 0), {0, 0});
    ASSERT_TRUE(Eventually([&] { return source.blocked() == 3; }));

    // Stopped before the gate opens, or the workers would go on to further tiles. All three are
    // held in a read here, so Stop has to return without waiting for them; the destructor waits.
    workers->Stop();
    source.Gate(false);
    workers.reset();
    EXPECT_EQ(source.order().size(), 3u) << "only the reads in hand";
    EXPECT_EQ(requests.pending(), 0u);
    EXPECT_EQ(requests.inFlight(), 0u);

    // Destroyed while reads are going on and many wait: it returns.
    FakeSource busy(sizes);
    TileRequests more(grid);
    {
        // The inner block destroys the workers at its end, with no call to Stop, while most of the
        // tiles are still waiting.
        TileWorkers w(busy, more, 4);
        more.Replace(qview::WantedTiles(grid, Box(0, 0, 8192, 8192), 0), {0, 0});
        ASSERT_TRUE(Eventually([&] { return busy.order().size() >= 4; }));
    }
    const std::size_t reads = busy.order().size();
    EXPECT_LE(reads, 4u + 16u) << "no more than the buffers: nothing took the tiles read";
}

// ---- Residency -------------------------------------------------------------------

TEST(TileResidency, TextureBytesFollowThePowerOfTwoRule)
{
    struct Case {
        unsigned int w, h;
        std::uint64_t bytes;
    };
    // Each side goes up to its own power of two: 257 x 3 becomes 512 x 4, while 256 stays as it is
    // and 129 becomes 256.
    const Case cases[] = {
        {512, 512, kMiB},          {1, 1, 4}, {300, 512, kMiB}, {257, 3, 512 * 4 * 4},
        {256, 129, 256 * 256 * 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qview::TileTextureBytes(c.w, c.h), c.bytes) << c.w << " x " << c.h;
}

TEST(TileResidency, PinnedLevelsAreTheFewTileOnesThatFitHalfTheBudget)
{
    struct Case {
        const char* what;
        std::vector<LevelSize> sizes;
        std::uint64_t budget;
        unsigned int pinnedFrom;
    };
    const std::vector<LevelSize> huge = Halving(100000, 100000); // ..., 16, 4 and 1 tiles
    // The last levels of the huge image take 1 and 4 MiB, 5 together. Half of 256 holds both, and
    // the next level's 16 tiles would fit too but are too many to pin. Half of 8 holds the first
    // only, and half of 1 none. In the last case the coarsest level is pinned although it has 16
    // tiles, as its 16 MiB fit into 32.
    const Case cases[] = {
        {"the one-tile and the four-tile levels", huge, 256 * kMiB, unsigned(huge.size()) - 2},
        {"only the coarsest fits half the budget", huge, 8 * kMiB, unsigned(huge.size()) - 1},
        {"nothing fits", huge, kMiB, unsigned(huge.size())},
        {"a coarsest level of many tiles", {{4096, 4096}, {2048, 2048}}, 64 * kMiB, 1},
    };
    for (const Case& c : cases) {
        FakeTextures t;
        TileResidency r(TileGrid(c.sizes), c.budget, t.ops());
        EXPECT_EQ(r.pinnedFrom(), c.pinnedFrom) << c.what;
    }
}

TEST(TileResidency, TheTileDrawnLongestAgoMakesRoomAndPinnedOnesStay)
{
    // Levels of 4 x 4, 2 x 2 and 1 tile, every tile 1 MiB; the last two
    // levels (5 MiB) pinned, and room for 5 more.
    const std::vector<LevelSize> sizes = Halving(2048, 2048);
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    qview::BufferPool pool(std::size_t(kSide) * kSide * 4, 4);
    FakeTextures t;
    // Half of this is 5.25 MiB, enough to pin the 5. The odd half MiB is too little for another
    // tile, so ten tiles fill the budget.
    TileResidency r(grid, 10 * kMiB + 512 * 1024, t.ops());
    ASSERT_EQ(r.pinnedFrom(), 1u);
    const TileKey pinned[] = {{2, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
    for (const TileKey& k : pinned)
        r.Add(Read(source, grid, k, pool));
    const TileKey a{0, 0, 0}, b{0, 1, 0}, c{0, 2, 0}, d{0, 3, 0}, e{0, 0, 1}, f{0, 1, 1},
        g{0, 2, 1};
    for (const TileKey& k : {a, b, c, d, e})
        r.Add(Read(source, grid, k, pool));
    // lookup counts as drawing. Oldest first the order is now b, c, d, e, a, so f pushes out b;
    // after c is looked up, g pushes out d.
    EXPECT_NE(r.lookup(a), 0u);
    r.Add(Read(source, grid, f, pool));
    EXPECT_NE(r.lookup(c), 0u);
    r.Add(Read(source, grid, g, pool));

    // Made oldest first, b and d went: a and c were drawn since.
    EXPECT_EQ(t.destroyed, (std::vector<TileKey>{b, d}));
    // These were added before all others and never drawn since, so by age alone they would have
    // gone first.
    for (const TileKey& k : pinned)
        EXPECT_TRUE(r.resident(k));
    for (const TileKey& k : {a, c, e, f, g})
        EXPECT_TRUE(r.resident(k));
    EXPECT_EQ(r.stats().bytes, 10 * kMiB);
    // The peak is no higher than ten tiles, so room is made before the new texture, not after it.
    EXPECT_EQ(r.stats().peakBytes, 10 * kMiB);
    EXPECT_EQ(r.stats().evictions, 2u);
    EXPECT_EQ(pool.outstanding(), 0u) << "every buffer back once uploaded";
}

TEST(TileResidency, UploadsStopWhenTheFramesTimeIsUsed)
{
    struct Case {
        double cost, budget;
        std::size_t first; // tiles the first call uploads (of 10)
    };
    // The time used is looked at before each upload. At 3 ms apiece a fourth would begin at 9 ms,
    // past the limit of 8.
    const Case cases[] = {
        {0.003, 0.008, 3}, // 0, 3 and 6 ms in: under 8
        {0.010, 0.008, 1}, // one at least, however slow
        {0.001, 0.0, 1},   // a frame with no time still uploads one
        {0.0, 0.008, 10},  // free uploads: everything waiting
    };
    const std::vector<LevelSize> sizes = Halving(2048, 2048);
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    for (const Case& c : cases) {
        // All ten tiles wait at the same time, each with its buffer.
        qview::BufferPool pool(std::size_t(kSide) * kSide * 4, 10);
        std::vector<FinishedTile> waiting;
        for (unsigned int i = 0; i < 10; ++i)
            waiting.push_back(Read(source, grid, {0, i % 4, i / 4}, pool));
        std::size_t taken = 0;
        // Takes the place of the workers' queue: false means nothing is waiting. The tile is moved
        // out, and its buffer with it.
        const auto next = [&](FinishedTile* out) {
            if (taken == waiting.size())
                return false;
            *out = std::move(waiting[taken++]);
            return true;
        };
        double now = 100;
        FakeTextures t;
        t.clock = &now;
        t.cost = c.cost;
        // The residency reads this clock instead of the real one. Only making a texture moves it,
        // so the counts do not depend on the machine's speed.
        TileResidency r(grid, 64 * kMiB, t.ops(), [&now] { return now; });
        EXPECT_EQ(r.Upload(next, c.budget), c.first) << c.cost << " s per upload";
        std::size_t total = c.first;
        // Further frames until one finds nothing. With 3 in the first, the rest come as 3, 3 and
        // 1, the last cut short by the queue and not by the time.
        while (std::size_t n = r.Upload(next, c.budget)) {
            EXPECT_EQ(n, std::min(c.first, 10 - total));
            total += n;
        }
        EXPECT_EQ(r.stats().uploads, 10u);
    }
}

TEST(TileResidency, TheNearestCompleteCoarserLevelStandsIn)
{
    // Rounded-up levels: level 1's tiles do not line up with level 0's, so
    // level 0's second column falls on two tiles of level 1.
    const std::vector<LevelSize> sizes = {{1025, 1025}, {513, 513}, {257, 257}};
    const TileGrid grid(sizes);
    FakeSource source(sizes);
    qview::BufferPool pool(std::size_t(kSide) * kSide * 4, 4);
    FakeTextures t;
    TileResidency r(grid, 64 * kMiB, t.ops());
    // It spans 512 to 1024 of level 0, but the first tile of level 1 ends at about 1023.002, so a
    // strip less than one unit wide belongs to {1, 1, 0}. Without that tile level 1 does not cover
    // it.
    const TileKey wanted{0, 1, 0};
    EXPECT_TRUE(r.Cover(wanted).empty()) << "nothing resident yet";

    r.Add(Read(source, grid, {2, 0, 0}, pool));
    r.Add(Read(source, grid, {1, 0, 0}, pool));
    std::vector<TilePiece> pieces = r.Cover(wanted);
    ExpectCovers(grid, r, wanted, pieces);
    EXPECT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].key, (TileKey{2, 0, 0})) << "level 1 is there only in part";

    r.Add(Read(source, grid, {1, 1, 0}, pool));
    pieces = r.Cover(wanted);
    ExpectCovers(grid, r, wanted, pieces);
    EXPECT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].key.level, 1u);

    r.Add(Read(source, grid, wanted, pool));
    pieces = r.Cover(wanted);
    ExpectCovers(grid, r, wanted, pieces);
    EXPECT_EQ(pieces[0].key, wanted);

    // Every tile of a larger pyramid, with a scattering of its finer tiles
    // resident: each missing one has a stand-in that covers it.
    const std::vector<LevelSize> big = Halving(5000, 3001, true);
    const TileGrid bigGrid(big);
    FakeSource bigSource(big);
    FakeTextures bt;
    TileResidency br(bigGrid, 256 * kMiB, bt.ops());
    // A fixed seed, and the generator's output is laid down by the standard, so the same tiles are
    // resident on every run.
    std::mt19937 random(3);
    std::vector<TileKey> missing;
    for (unsigned int n = 0; n < bigGrid.levels(); ++n)
        for (unsigned int row = 0; row < bigGrid.rows(n); ++row)
            for (unsigned int col = 0; col < bigGrid.columns(n); ++col) {
                const TileKey k{n, col, row};
                // The single coarsest tile is always resident, so every missing tile has at least
                // that to stand in for it.
                if (n + 1 == bigGrid.levels() || random() % 3 == 0)
                    br.Add(Read(bigSource, bigGrid, k, pool));
                else
                    missing.push_back(k);
            }
    // Keeps the loop below from passing because there was next to nothing to check.
    ASSERT_GT(missing.size(), 20u);
    for (const TileKey& k : missing)
        ExpectCovers(bigGrid, br, k, br.Cover(k));
}

TEST(TileResidency, AFailedTileIsReportedOnceAndItsStandInDrawn)
{
    struct Case {
        const char* what;
        bool readFails; // else the texture cannot be made
    };
    for (const Case c : {Case{"the read fails", true}, Case{"the texture is refused", false}}) {
        Pipeline p(Halving(3000, 2000), 256 * kMiB, 2);
        const TileKey bad{0, 2, 1};
        if (c.readFails)
            p.source.Fail(bad);
        else
            p.textures.refuse.insert(bad);
        const std::vector<Point> view = Box(0, 0, 3000, 2000);
        // Settling is itself part of the test: the bad tile never becomes resident, so if it were
        // still counted as missing the pipeline would ask for it without end.
        ASSERT_TRUE(p.Settle(view, {1500, 1000}, 0)) << c.what;
        // A tile tried again on a later frame would show as a second read or a second failure.
        for (int frame = 0; frame < 30; ++frame)
            p.Frame(view, {1500, 1000}, 0);
        EXPECT_TRUE(p.Quiet()) << c.what;
        EXPECT_EQ(p.source.reads().at(bad), 1) << c.what;
        ASSERT_EQ(p.residency.failures().size(), 1u) << c.what;
        if (c.readFails) {
            EXPECT_NE(p.residency.failures()[0].find("fake: no pixels for level 0 tile (2, 1)"),
                      std::string::npos);
        }
        EXPECT_TRUE(p.residency.failed(bad));
        // The requests learn of a failed read only. When the texture is refused the read itself
        // went well, and it is the residency's own mark that keeps the tile from being asked for
        // again.
        EXPECT_EQ(p.requests.failed(bad), c.readFails) << "never to be asked for again";
        const std::vector<TilePiece> pieces = p.residency.Cover(bad);
        ExpectCovers(p.grid, p.residency, bad, pieces);
        EXPECT_EQ(pieces[0].key.level, 1u) << c.what;
    }
}

TEST(TileResidency, ARandomWalkNeverExceedsTheBudgetNorEvictsPinnedTiles)
{
    const unsigned int w = 20000, h = 15000;
    const std::uint64_t budget = 40 * kMiB;
    Pipeline p(Halving(w, h), budget, 3);
    const unsigned int levels = p.grid.levels();
    const unsigned int pinnedFrom = p.residency.pinnedFrom();
    // At least one level must be pinned, or the checks on pinned tiles would have nothing to look
    // at.
    ASSERT_LT(pinnedFrom, levels);

    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    qview::View v;
    v.cx = 200;
    v.cy = 150;
    // Called after every frame, not just once the view has settled, so that going over the budget
    // for a moment while tiles come in is caught too.
    const auto check = [&](int step) {
        EXPECT_LE(p.residency.stats().bytes, budget) << "step " << step;
        EXPECT_LE(p.textures.liveBytes, budget) << "step " << step;
        EXPECT_EQ(p.textures.liveBytes, p.residency.stats().bytes) << "step " << step;
        for (const TileKey& k : p.textures.destroyed)
            ASSERT_LT(k.level, pinnedFrom) << "step " << step << ": " << qview::ToString(k);
    };
    for (int step = 0; step < 25; ++step) {
        // From 1 down to 1/128, where the whole image, about 156 x 117 pixels, fits into the 400 x
        // 300 frame; the walk thus goes through fine and coarse levels.
        v.zoom = std::pow(2.0, -7.0 * unit(random));
        v.angle = 360.0 * unit(random);
        qview::LookAt(&v, w, h, unit(random) * w, unit(random) * h, 400, 300);
        const std::vector<Point> visible = qview::VisiblePolygon(v, w, h, 400, 300);
        const unsigned int finest = unsigned(qview::ChooseLevels(v.zoom, int(levels), true).finer);
        // Corners 0 and 2 lie opposite each other, so their midpoint is the middle of the view at
        // any angle.
        const Point centre{(visible[0].x + visible[2].x) / 2, (visible[0].y + visible[2].y) / 2};
        const bool settled = Eventually([&] {
            p.Frame(visible, centre, finest);
            check(step);
            return p.Quiet();
        });
        ASSERT_TRUE(settled) << "step " << step;
        // The budget must hold what one view needs: each finest tile has to be covered by itself
        // or by a coarser level.
        for (const TileKey& k : p.wanted)
            if (k.level == finest)
                ExpectCovers(p.grid, p.residency, k, p.residency.Cover(k));
    }
    EXPECT_GT(p.residency.stats().evictions, 0u) << "the walk must outgrow the budget";
    EXPECT_EQ(p.residency.stats().refused, 0u);
    EXPECT_LE(p.residency.stats().peakBytes, budget);
    // Pinned tiles are asked for on every frame, so all of them must be in by now, even those that
    // no view touched.
    for (unsigned int n = pinnedFrom; n < levels; ++n)
        for (unsigned int row = 0; row < p.grid.rows(n); ++row)
            for (unsigned int col = 0; col < p.grid.columns(n); ++col)
                EXPECT_TRUE(p.residency.resident({n, col, row})) << "pinned level " << n;
}

} // namespace
