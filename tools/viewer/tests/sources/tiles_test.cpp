// Sources with random access, against files libvips writes here and now:
// every pixel of an image tells its own coordinates, so a region read from
// the wrong place, level, tile or overlap shows as a wrong value, and the
// files are lossless so that every pixel can be compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <tiffio.h>
#include <vips/vips.h>

#include "app/sources.h"
#include "sources/dzi.h"
#include "sources/tiles_vips.h"
#include "sources/vips_common.h"
#include "temp_folder.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_workers.h"

namespace {

namespace fs = std::filesystem;
using qview::LevelSize;
using qview::LoadError;
using qview::LoadResult;
using qview::TileSource;

constexpr int kW = 1500, kH = 1100;

// Red and green the low bits of x and y, blue their high bits, alpha a mix:
// no two pixels alike.
std::vector<std::uint8_t> CoordinatePixels(int w, int h, int bands)
{
    std::vector<std::uint8_t> px(std::size_t(w) * h * bands);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * bands;
            const std::uint8_t v[4] = {std::uint8_t(x), std::uint8_t(y),
                                       std::uint8_t(x >> 8 | (y >> 8) << 4),
                                       std::uint8_t(255 - ((x + 3 * y) & 127))};
            std::copy(v, v + bands, p);
        }
    return px;
}

VipsImage* FromPixels(const std::vector<std::uint8_t>& px, int w, int h, int bands)
{
    VipsImage* raw =
        vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    EXPECT_EQ(0, vips_copy(raw, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
    g_object_unref(raw);
    return out;
}

// The whole image as bytes in its own band order.
std::vector<std::uint8_t> Decode(VipsImage* image)
{
    std::size_t n = 0;
    void* p = image ? vips_image_write_to_memory(image, &n) : nullptr;
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
    g_free(p);
    return out;
}

std::vector<std::uint8_t> DecodeTiff(const std::string& path, const char* which, int index)
{
    VipsImage* image = nullptr;
    EXPECT_EQ(0, vips_tiffload(path.c_str(), &image, which, index, nullptr)) << path;
    std::vector<std::uint8_t> out = Decode(image);
    if (image)
        g_object_unref(image);
    return out;
}

// A full image to compare regions with: RGBA rows, `width` wide.
struct Reference {
    std::vector<std::uint8_t> rgba;
    unsigned int width = 0;
};

// Reads the region (rows a little wider than it, so that a stride taken for
// the width shows) and names the first pixel that differs from `ref`.
::testing::AssertionResult RegionMatches(TileSource& s, unsigned int n, const Reference& ref,
                                         unsigned int x, unsigned int y, unsigned int w,
                                         unsigned int h)
{
    const std::size_t stride = std::size_t(w) * 4 + 12;
    std::vector<std::uint8_t> got(stride * h, 0xA5);
    const LoadResult r = s.ReadRegion(n, x, y, w, h, got.data(), stride);
    if (r.error != LoadError::None)
        return ::testing::AssertionFailure() << r.message;
    for (unsigned int j = 0; j < h; ++j)
        for (unsigned int i = 0; i < w; ++i) {
            const std::uint8_t* g = got.data() + j * stride + i * 4;
            const std::uint8_t* e =
                ref.rgba.data() + ((std::size_t(y) + j) * ref.width + x + i) * 4;
            if (g[0] != e[2] || g[1] != e[1] || g[2] != e[0] || g[3] != e[3])
                return ::testing::AssertionFailure()
                       << "level " << n << " pixel " << x + i << "," << y + j << ": BGRA "
                       << int(g[0]) << " " << int(g[1]) << " " << int(g[2]) << " " << int(g[3])
                       << ", want " << int(e[2]) << " " << int(e[1]) << " " << int(e[0]) << " "
                       << int(e[3]);
        }
    return ::testing::AssertionSuccess();
}

// A region at the top left, one across tile borders at an odd place, and
// the bottom-right corner with whatever odd size the level leaves there.
std::vector<std::vector<unsigned int>> RegionsOf(LevelSize s)
{
    const unsigned int t = qview::kTileSide;
    const unsigned int ex = (s.width - 1) / t * t, ey = (s.height - 1) / t * t;
    const unsigned int mx = s.width / 3, my = s.height / 5;
    return {{0, 0, std::min(t, s.width), std::min(t, s.height)},
            {mx, my, std::min(t, s.width - mx), std::min(301u, s.height - my)},
            {ex, ey, s.width - ex, s.height - ey}};
}

// An extra stripped page of its own size at the end, as scanners put a
// label or thumbnail after the pyramid.
void AppendPage(const std::string& path, int w, int h)
{
    TIFF* t = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(nullptr, t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<std::uint8_t> px = CoordinatePixels(w, h, 3);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(1, TIFFWriteScanline(t, px.data() + std::size_t(y) * w * 3, y, 0));
    TIFFClose(t);
}

class Tiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qview::libvips::Start());
        temp_ = std::make_unique<qcheck::TempFolder>();
        dir_ = temp_->dir();
        const std::vector<std::uint8_t> px = CoordinatePixels(kW, kH, 4);
        full_.rgba = px;
        full_.width = kW;
        VipsImage* image = FromPixels(px, kW, kH, 4);
        ASSERT_EQ(0, vips_tiffsave(image, Path("pages.tif").c_str(), "tile", TRUE, "tile_width",
                                   256, "tile_height", 256, "pyramid", TRUE, "compression",
                                   VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
        AppendPage(Path("pages.tif"), 200, 100);
        // OpenSlide reads a generic TIFF's colour only: an opaque one.
        opaque_ = CoordinatePixels(kW, kH, 3);
        VipsImage* rgb = FromPixels(opaque_, kW, kH, 3);
        ASSERT_EQ(0, vips_tiffsave(rgb, Path("slide.tif").c_str(), "tile", TRUE, "tile_width", 256,
                                   "tile_height", 256, "pyramid", TRUE, "compression",
                                   VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
        g_object_unref(rgb);
        ASSERT_EQ(0,
                  vips_tiffsave(image, Path("subifd.tif").c_str(), "tile", TRUE, "tile_width", 128,
                                "tile_height", 128, "pyramid", TRUE, "subifd", TRUE, "bigtiff",
                                TRUE, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_NONE, nullptr));
        // A page the size of the first reduced level: a page, not a level.
        AppendPage(Path("subifd.tif"), kW / 2, kH / 2);
        for (const auto& dz : {std::make_pair("dz1", 1), std::make_pair("dz0", 0)})
            ASSERT_EQ(0, vips_dzsave(image, Path(dz.first).c_str(), "tile_size",
                                     dz.second ? 254 : 256, "overlap", dz.second, "suffix", ".png",
                                     "container", VIPS_FOREIGN_DZ_CONTAINER_FS, nullptr))
                << vips_error_buffer();
        g_object_unref(image);
    }
    static void TearDownTestSuite() { temp_.reset(); }
    static std::string Path(const std::string& name) { return (dir_ / name).string(); }

    static std::unique_ptr<TileSource> Open(const std::string& path)
    {
        std::unique_ptr<TileSource> s;
        const LoadResult r = qview::OpenTiledSource(path, &s);
        EXPECT_EQ(LoadError::None, r.error) << r.message;
        EXPECT_TRUE(s) << path << " has no random access";
        return s;
    }

    static std::unique_ptr<qcheck::TempFolder> temp_;
    static fs::path dir_;
    static Reference full_;
    static std::vector<std::uint8_t> opaque_;
};

std::unique_ptr<qcheck::TempFolder> Tiles::temp_;
fs::path Tiles::dir_;
Reference Tiles::full_;
std::vector<std::uint8_t> Tiles::opaque_;

// RGB as RGBA, opaque.
Reference WithAlpha(const std::vector<std::uint8_t>& rgb, unsigned int width)
{
    Reference r{std::vector<std::uint8_t>(rgb.size() / 3 * 4), width};
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        std::copy(rgb.begin() + i * 3, rgb.begin() + i * 3 + 3, r.rgba.begin() + i * 4);
        r.rgba[i * 4 + 3] = 255;
    }
    return r;
}

// Both TIFF layouts: levels are the pyramid's, not the extra page, and each
// level's pixels are those of a full decode of the same directory.
TEST_F(Tiles, TiffPyramidLevelsAndPixels)
{
    struct Case {
        const char* file;
        const char* which; // how the levels are addressed in libvips
        int first;
        unsigned int levels; // libvips stops below one tile: 256 and 128 here
    };
    for (const Case& c : {Case{"pages.tif", "page", 0, 4}, Case{"subifd.tif", "subifd", -1, 5}}) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<TileSource> s = Open(Path(c.file));
        ASSERT_TRUE(s);
        // Halved rounding down, as libvips writes them.
        ASSERT_EQ(c.levels, s->levels());
        for (unsigned int n = 0; n < s->levels(); ++n) {
            const LevelSize want{unsigned(kW) >> n, unsigned(kH) >> n};
            EXPECT_EQ(want.width, s->level(n).width);
            EXPECT_EQ(want.height, s->level(n).height);
            Reference ref{DecodeTiff(Path(c.file), c.which, c.first + int(n)), want.width};
            ASSERT_EQ(std::size_t(want.width) * want.height * 4, ref.rgba.size());
            for (const auto& r : RegionsOf(s->level(n)))
                EXPECT_TRUE(RegionMatches(*s, n, ref, r[0], r[1], r[2], r[3]));
        }
        EXPECT_EQ(1, s->orientation());
    }
}

// Several threads reading the same levels at once each get their own
// pixels right.
TEST_F(Tiles, ReadsFromManyThreads)
{
    const Reference level1{DecodeTiff(Path("pages.tif"), "page", 1), unsigned(kW / 2)};
    for (const char* name : {"pages.tif", "dz1.dzi"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<TileSource> s = Open(Path(name));
        ASSERT_TRUE(s);
        // The TIFF's second level is its own; the Deep Zoom one is checked
        // at full size only (its tiles are shared between threads there).
        const bool tiff = std::string(name) == "pages.tif";
        std::vector<std::thread> threads;
        std::vector<int> failures(4, 0);
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round)
                    for (unsigned int y = 0; y < unsigned(kH); y += 512)
                        for (unsigned int x = (t * 512) % kW; x < unsigned(kW); x += 512) {
                            const unsigned int w = std::min(512u, kW - x);
                            const unsigned int h = std::min(512u, kH - y);
                            failures[t] += !RegionMatches(*s, 0, full_, x, y, w, h);
                            if (tiff && x / 2 + w / 2 <= level1.width && y / 2 + h / 2 <= kH / 2)
                                failures[t] +=
                                    !RegionMatches(*s, 1, level1, x / 2, y / 2, w / 2, h / 2);
                        }
            });
        for (std::thread& t : threads)
            t.join();
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(0, failures[t]) << "thread " << t;
    }
}

// OpenSlide takes a pages pyramid as a generic slide: the same levels and
// pixels through its own loader.
TEST_F(Tiles, SlideThroughOpenSlide)
{
    std::unique_ptr<TileSource> s;
    const LoadResult r = qview::OpenSlideSource(Path("slide.tif"), &s);
    ASSERT_EQ(LoadError::None, r.error) << r.message;
    ASSERT_TRUE(s);
    ASSERT_EQ(4u, s->levels());
    for (unsigned int n = 0; n < s->levels(); ++n) {
        EXPECT_EQ(unsigned(kW) >> n, s->level(n).width);
        EXPECT_EQ(unsigned(kH) >> n, s->level(n).height);
    }
    const Reference level0 = WithAlpha(opaque_, kW);
    const Reference level2 = WithAlpha(DecodeTiff(Path("slide.tif"), "page", 2), kW / 4);
    for (const auto& g : RegionsOf(s->level(0)))
        EXPECT_TRUE(RegionMatches(*s, 0, level0, g[0], g[1], g[2], g[3]));
    for (const auto& g : RegionsOf(s->level(2)))
        EXPECT_TRUE(RegionMatches(*s, 2, level2, g[0], g[1], g[2], g[3]));
}

// Deep Zoom folders with and without overlap: every level's size, regions
// across tile borders and at the edges equal to the image, a small level
// equal to its one tile.
TEST_F(Tiles, DeepZoomRegionsHaveNoSeams)
{
    for (const char* name : {"dz1", "dz0"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<TileSource> s = Open(Path(std::string(name) + ".dzi"));
        ASSERT_TRUE(s);
        const unsigned int sizes[][2] = {{1500, 1100}, {750, 550}, {375, 275}, {188, 138},
                                         {94, 69},     {47, 35},   {24, 18},   {12, 9},
                                         {6, 5},       {3, 3},     {2, 2},     {1, 1}};
        ASSERT_EQ(12u, s->levels());
        for (unsigned int n = 0; n < 12; ++n) {
            EXPECT_EQ(sizes[n][0], s->level(n).width) << n;
            EXPECT_EQ(sizes[n][1], s->level(n).height) << n;
        }
        // Borders at 254 (or 256) and their multiples, crossed both ways.
        for (const auto& g : RegionsOf(s->level(0)))
            EXPECT_TRUE(RegionMatches(*s, 0, full_, g[0], g[1], g[2], g[3]));
        for (unsigned int x : {253u, 255u, 507u, 1015u})
            EXPECT_TRUE(RegionMatches(*s, 0, full_, x, 250, 300, 270));
        // Level 3 (DZI level 8) is one tile: the tile file itself.
        VipsImage* tile =
            vips_image_new_from_file(Path(std::string(name) + "_files/8/0_0.png").c_str(), nullptr);
        const Reference level3{Decode(tile), 188};
        g_object_unref(tile);
        ASSERT_EQ(188u * 138 * 4, level3.rgba.size());
        EXPECT_TRUE(RegionMatches(*s, 3, level3, 0, 0, 188, 138));
        EXPECT_TRUE(RegionMatches(*s, 3, level3, 101, 77, 87, 61));
    }
}

// A missing tile and a damaged one are errors that name the tile; the
// others still read.
TEST_F(Tiles, DeepZoomBrokenTiles)
{
    const fs::path copy = dir_ / "broken_files";
    fs::copy(dir_ / "dz1_files", copy, fs::copy_options::recursive);
    fs::copy_file(dir_ / "dz1.dzi", dir_ / "broken.dzi");
    std::unique_ptr<TileSource> s = Open(Path("broken.dzi"));
    ASSERT_TRUE(s);
    fs::remove(copy / "11" / "1_1.png");
    fs::remove(copy / "11" / "0_2.png");
    ASSERT_EQ(0, mkfifo((copy / "11" / "0_2.png").c_str(), 0600));
    const fs::path cut = copy / "11" / "3_1.png";
    fs::resize_file(cut, fs::file_size(cut) / 2);
    // A file far larger than its place, cut short: told by its header, so
    // refused for its size, not found damaged by a decode.
    {
        VipsImage* black = nullptr;
        ASSERT_EQ(0, vips_black(&black, 2000, 2000, nullptr));
        void* png = nullptr;
        std::size_t bytes = 0;
        ASSERT_EQ(0, vips_pngsave_buffer(black, &png, &bytes, nullptr));
        g_object_unref(black);
        std::ofstream(copy / "11" / "4_2.png", std::ios::binary)
            .write(static_cast<const char*>(png), std::streamsize(bytes / 2));
        g_free(png);
    }
    std::vector<std::uint8_t> px(512 * 512 * 4);
    struct Case {
        unsigned int x, y;
        const char* tile;
        LoadError error;
        const char* why;
    };
    for (const Case& c : {Case{300, 300, "1_1.png", LoadError::Missing, "no such file"},
                          Case{10, 600, "0_2.png", LoadError::Unreadable, "not a regular file"},
                          Case{800, 300, "3_1.png", LoadError::Corrupt, "damaged"},
                          Case{1100, 600, "4_2.png", LoadError::Corrupt, "2000 x 2000 pixels"}}) {
        const LoadResult r = s->ReadRegion(0, c.x, c.y, 100, 100, px.data(), 400);
        EXPECT_EQ(c.error, r.error) << c.tile;
        EXPECT_NE(std::string::npos, r.message.find(c.tile)) << r.message;
        EXPECT_NE(std::string::npos, r.message.find(c.why)) << r.message;
        EXPECT_NE(std::string::npos, r.message.find("broken.dzi")) << r.message;
        // Read again, as a later view would: the same failure, not a
        // decode the first one left half done.
        EXPECT_EQ(r.message, s->ReadRegion(0, c.x, c.y, 100, 100, px.data(), 400).message);
    }
    EXPECT_TRUE(RegionMatches(*s, 0, full_, 0, 0, 200, 200));
    // A tile folder that is not there at all.
    fs::copy_file(dir_ / "dz1.dzi", dir_ / "nofolder.dzi");
    std::unique_ptr<TileSource> none;
    EXPECT_EQ(LoadError::Missing, qview::OpenTiledSource(Path("nofolder.dzi"), &none).error);
    EXPECT_FALSE(none);
}

// Bytes this process has read from files so far, as the kernel counts them.
std::uint64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Nine regions under one tile file, read by nine threads at the same
// moment: the file is decoded once for all of them (the others wait for
// it), as often as for one region alone, and every region is right.
TEST_F(Tiles, DeepZoomTileSharedByRegionsIsDecodedOnce)
{
    VipsImage* image = FromPixels(full_.rgba, kW, kH, 4);
    ASSERT_EQ(0, vips_dzsave(image, Path("onetile").c_str(), "tile_size", 2048, "overlap", 0,
                             "suffix", ".png", "container", VIPS_FOREIGN_DZ_CONTAINER_FS, nullptr))
        << vips_error_buffer();
    g_object_unref(image);
    const std::string file = Path("onetile_files/11/0_0.png");
    // libvips hands a load of a file it has open already the same image:
    // without its operation cache every load reads the file again.
    const int cached = vips_cache_get_max();
    vips_cache_set_max(0);

    std::uint64_t alone = 0;
    {
        std::unique_ptr<TileSource> s = Open(Path("onetile.dzi"));
        ASSERT_TRUE(s);
        const std::uint64_t before = BytesRead();
        EXPECT_TRUE(RegionMatches(*s, 0, full_, 512, 512, 512, 512));
        alone = BytesRead() - before;
        ASSERT_GE(alone, fs::file_size(file));
    }
    std::unique_ptr<TileSource> s = Open(Path("onetile.dzi"));
    ASSERT_TRUE(s);
    const std::uint64_t before = BytesRead();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<int> failures(9, 0);
    for (int i = 0; i < 9; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < 9)
                std::this_thread::yield();
            const unsigned int x = unsigned(i % 3) * 512, y = unsigned(i / 3) * 512;
            failures[i] =
                !RegionMatches(*s, 0, full_, x, y, std::min(512u, kW - x), std::min(512u, kH - y));
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(0, failures[i]) << "region " << i;
    EXPECT_LT(BytesRead() - before, 2 * alone);
    vips_cache_set_max(cached);
}

// A region of thousands of tiny tile files: stopping the workers does not
// wait for all of them to be read.
TEST_F(Tiles, DeepZoomStopIsPromptInARegionOfManyTiles)
{
    // 512 x 512 in 4-pixel tiles: 128 x 128 files at full size, all one.
    const fs::path top = dir_ / "tiny_files" / "9";
    fs::create_directories(top);
    const std::string one = Path("tiny.png");
    VipsImage* tile = FromPixels(CoordinatePixels(4, 4, 4), 4, 4, 4);
    ASSERT_EQ(0, vips_pngsave(tile, one.c_str(), nullptr));
    g_object_unref(tile);
    for (int row = 0; row < 128; ++row)
        for (int col = 0; col < 128; ++col)
            fs::create_hard_link(one,
                                 top / (std::to_string(col) + "_" + std::to_string(row) + ".png"));
    std::ofstream(Path("tiny.dzi"))
        << "<Image TileSize='4' Overlap='0' Format='png'><Size Width='512' Height='512'/></Image>";
    std::unique_ptr<TileSource> s = Open(Path("tiny.dzi"));
    ASSERT_TRUE(s);

    qview::TileRequests requests(qview::TileGrid::Of(*s));
    auto workers = std::make_unique<qview::TileWorkers>(*s, requests, 1);
    requests.Replace({{0, 0, 0}}, {256, 256});
    using Clock = std::chrono::steady_clock;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
    while (workers->stats().reads == 0 && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(1u, workers->stats().reads);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(0u, workers->stats().loaded) << "the region was read before the stop";
    const Clock::time_point stop = Clock::now();
    workers.reset(); // stops, then waits for the worker
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stop).count(), 0.5);
}

// A tiled TIFF with one tile's data overwritten, or one past the end of
// the file: that tile fails with the file and the place named, the rest of
// the level reads; a TIFF cut short before its directory does not open.
TEST_F(Tiles, TiffBrokenTiles)
{
    const std::string path = Path("damaged.tif");
    fs::copy_file(Path("pages.tif"), path);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(nullptr, t);
    toff_t* offsets = nullptr;
    ASSERT_EQ(1, TIFFGetField(t, TIFFTAG_TILEOFFSETS, &offsets));
    const toff_t at = offsets[1]; // the second 256 x 256 tile of the first row
    const toff_t first3[3] = {offsets[0], offsets[1], offsets[2]};
    TIFFClose(t);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        const std::string junk(64, '\x5a');
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    std::unique_ptr<TileSource> s = Open(path);
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> px(512 * 512 * 4);
    const LoadResult r = s->ReadRegion(0, 256, 0, 256, 256, px.data(), 1024);
    EXPECT_EQ(LoadError::Corrupt, r.error);
    EXPECT_NE(std::string::npos, r.message.find("damaged.tif")) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("at 256,0")) << r.message;
    EXPECT_TRUE(RegionMatches(*s, 0, full_, 0, 256, 512, 512));

    // A tile that lies past the end of the file, as in a file cut short
    // whose directories came first: the first level's table of tile
    // offsets, found by its values, made to point there.
    const std::string beyond = Path("beyond.tif");
    fs::copy_file(Path("pages.tif"), beyond);
    {
        std::fstream f(beyond, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string table(12, '\0');
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b)
                table[std::size_t(i * 4 + b)] = char((first3[i] >> (8 * b)) & 0xff);
        const std::size_t where = bytes.find(table);
        ASSERT_NE(std::string::npos, where);
        const std::uint32_t past = std::uint32_t(bytes.size()) + 4096;
        char le[4];
        for (int b = 0; b < 4; ++b)
            le[b] = char((past >> (8 * b)) & 0xff);
        f.seekp(std::streamoff(where + 8));
        f.write(le, 4);
    }
    std::unique_ptr<TileSource> b = Open(beyond);
    ASSERT_TRUE(b);
    const LoadResult rb = b->ReadRegion(0, 400, 10, 300, 200, px.data(), 1200);
    EXPECT_EQ(LoadError::Corrupt, rb.error);
    EXPECT_NE(std::string::npos, rb.message.find("beyond.tif")) << rb.message;
    EXPECT_NE(std::string::npos, rb.message.find("level 0")) << rb.message;
    EXPECT_TRUE(RegionMatches(*b, 0, full_, 0, 0, 256, 256));

    const std::string cut = Path("cut.tif");
    fs::copy_file(Path("pages.tif"), cut);
    fs::resize_file(cut, fs::file_size(cut) / 3);
    std::unique_ptr<TileSource> none;
    const LoadResult rc = qview::OpenTiledSource(cut, &none);
    EXPECT_NE(LoadError::None, rc.error);
    EXPECT_NE(std::string::npos, rc.message.find("cut.tif")) << rc.message;
}

// Grey, grey with alpha, and 16 bits a channel come out as 8-bit BGRA:
// grey in all three colours, the high byte of 16 (a low byte unlike it, so
// that clipping or rounding shows), opaque where the file has no alpha.
TEST_F(Tiles, PixelLayoutsBecomeBgra)
{
    constexpr int w = 300, h = 200;
    struct Case {
        int bands;
        bool sixteen;
        VipsInterpretation interpretation;
    };
    const Case cases[] = {{1, false, VIPS_INTERPRETATION_B_W},
                          {2, false, VIPS_INTERPRETATION_B_W},
                          {1, true, VIPS_INTERPRETATION_GREY16},
                          {3, true, VIPS_INTERPRETATION_RGB16},
                          {4, true, VIPS_INTERPRETATION_RGB16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bands) + (c.sixteen ? " bands of 16 bits" : " bands"));
        // For grey with alpha the second band is the alpha of the RGBA code.
        const std::vector<std::uint8_t> code = CoordinatePixels(w, h, 4);
        auto value = [&](std::size_t i, int b) {
            return code[i * 4 + std::size_t(c.bands == 2 && b == 1 ? 3 : b)];
        };
        std::vector<std::uint8_t> px(std::size_t(w) * h * c.bands * (c.sixteen ? 2 : 1));
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (int b = 0; b < c.bands; ++b) {
                const std::uint8_t v = value(i, b);
                if (c.sixteen) {
                    const std::uint16_t v16 = std::uint16_t(v << 8 | (255 - v));
                    std::memcpy(px.data() + (i * c.bands + b) * 2, &v16, 2);
                } else {
                    px[i * c.bands + b] = v;
                }
            }
        VipsImage* raw =
            vips_image_new_from_memory_copy(px.data(), px.size(), w, h, c.bands,
                                            c.sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
        VipsImage* image = nullptr;
        ASSERT_EQ(0, vips_copy(raw, &image, "interpretation", c.interpretation, nullptr));
        g_object_unref(raw);
        // A name of its own: libvips keeps opened files by name.
        const std::string path = Path("layout" + std::to_string(&c - cases) + ".tif");
        ASSERT_EQ(0, vips_tiffsave(image, path.c_str(), "tile", TRUE, "compression",
                                   VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
        g_object_unref(image);
        std::unique_ptr<TileSource> s = Open(path);
        ASSERT_TRUE(s);
        Reference want{std::vector<std::uint8_t>(std::size_t(w) * h * 4), unsigned(w)};
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (int k = 0; k < 4; ++k) {
                const bool grey = c.bands <= 2;
                const bool alpha = c.bands == 2 || c.bands == 4;
                want.rgba[i * 4 + k] =
                    k < 3 ? value(i, grey ? 0 : k) : (alpha ? value(i, c.bands - 1) : 255);
            }
        EXPECT_TRUE(RegionMatches(*s, 0, want, 0, 0, w, h));
    }
}

// Files without random access are told apart from errors: the caller
// streams them instead.
TEST_F(Tiles, PlainFilesHaveNoRandomAccess)
{
    const std::vector<std::uint8_t> px = CoordinatePixels(300, 200, 3);
    VipsImage* image = FromPixels(px, 300, 200, 3);
    ASSERT_EQ(0, vips_jpegsave(image, Path("plain.jpg").c_str(), nullptr));
    ASSERT_EQ(0, vips_pngsave(image, Path("plain.png").c_str(), nullptr));
    ASSERT_EQ(0, vips_tiffsave(image, Path("strips.tif").c_str(), nullptr));
    g_object_unref(image);
    for (const char* name : {"plain.jpg", "plain.png", "strips.tif"}) {
        std::unique_ptr<TileSource> s;
        const LoadResult r = qview::OpenTiledSource(Path(name), &s);
        EXPECT_EQ(LoadError::None, r.error) << name << ": " << r.message;
        EXPECT_FALSE(s) << name;
    }
    std::unique_ptr<TileSource> s;
    EXPECT_EQ(LoadError::Missing, qview::OpenTiledSource(Path("absent.tif"), &s).error);
}

// A tiled file is read by tiles only while a zoomed-out view of it fits in
// the texture budget: a tiled TIFF without a pyramid, too large for that,
// streams instead, and the user is told why.
TEST_F(Tiles, TiledWithoutAPyramidTooLargeForTheBudgetStreams)
{
    const std::vector<std::uint8_t> px = CoordinatePixels(1600, 1200, 3);
    VipsImage* image = FromPixels(px, 1600, 1200, 3);
    ASSERT_EQ(0, vips_tiffsave(image, Path("flat.tif").c_str(), "tile", TRUE, nullptr));
    g_object_unref(image);
    const std::uint64_t budget = std::uint64_t(8) << 20; // 4 x 3 tiles: 12 MiB
    qview::OpenedImage flat, pyramid;
    ASSERT_EQ(LoadError::None, qview::OpenImage(Path("flat.tif"), &flat, budget).error);
    EXPECT_FALSE(flat.tiles);
    ASSERT_TRUE(flat.bands);
    EXPECT_NE(flat.notice.find("too large for the texture budget"), std::string::npos)
        << flat.notice;
    ASSERT_EQ(LoadError::None, qview::OpenImage(Path("pages.tif"), &pyramid, budget).error);
    EXPECT_TRUE(pyramid.tiles);
    ASSERT_EQ(LoadError::None, qview::OpenImage(Path("flat.tif"), &flat).error);
    EXPECT_TRUE(flat.tiles) << "12 MiB is within a quarter of the default budget";
}

// A file in Display P3 with its profile comes out as sRGB, as libvips
// converts it and close to the sRGB it was made from, not as its raw
// values; its orientation is reported.
TEST_F(Tiles, ProfileConvertedToSrgbAndOrientationReported)
{
    constexpr int w = 300, h = 200;
    const std::vector<std::uint8_t> px = CoordinatePixels(w, h, 3);
    VipsImage* srgb = FromPixels(px, w, h, 3);
    VipsImage *p3 = nullptr, *turned = nullptr;
    ASSERT_EQ(
        0, vips_icc_transform(srgb, &p3, "p3", "input_profile", "srgb", "embedded", FALSE, nullptr))
        << vips_error_buffer();
    ASSERT_EQ(0, vips_copy(p3, &turned, nullptr));
    vips_image_set_int(turned, VIPS_META_ORIENTATION, 6);
    ASSERT_EQ(0, vips_tiffsave(turned, Path("p3.tif").c_str(), "tile", TRUE, "compression",
                               VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
    const std::vector<std::uint8_t> raw = Decode(p3);
    g_object_unref(turned);
    g_object_unref(p3);
    g_object_unref(srgb);
    std::unique_ptr<TileSource> s = Open(Path("p3.tif"));
    ASSERT_TRUE(s);
    EXPECT_EQ(6, s->orientation());
    std::vector<std::uint8_t> got(std::size_t(w) * h * 4);
    ASSERT_EQ(LoadError::None, s->ReadRegion(0, 0, 0, w, h, got.data(), w * 4).error);
    // libvips' own conversion of the file, and the sRGB it was made from
    // (two 8-bit conversions apart).
    VipsImage *loaded = nullptr, *back = nullptr;
    ASSERT_EQ(0, vips_tiffload(Path("p3.tif").c_str(), &loaded, nullptr));
    ASSERT_EQ(0, vips_icc_transform(loaded, &back, "srgb", "embedded", TRUE, nullptr));
    const std::vector<std::uint8_t> vipsSrgb = Decode(back);
    g_object_unref(back);
    g_object_unref(loaded);
    ASSERT_EQ(px.size(), vipsSrgb.size());
    int worst = 0, original = 0, rawWorst = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
        for (int c = 0; c < 3; ++c) {
            const int v = got[i * 4 + 2 - c];
            worst = std::max(worst, std::abs(v - int(vipsSrgb[i * 3 + c])));
            original = std::max(original, std::abs(v - int(px[i * 3 + c])));
            rawWorst = std::max(rawWorst, std::abs(int(raw[i * 3 + c]) - int(px[i * 3 + c])));
        }
    EXPECT_EQ(0, worst);
    EXPECT_LE(original, 6) << "raw differs by " << rawWorst;
    EXPECT_GE(rawWorst, 20);
}

// The description's fields, its namespace variants, and every way it can
// be unusable, each refused with a message that says why.
TEST(Dzi, ParseAcceptsAndRefuses)
{
    struct Case {
        const char* xml;
        const char* error; // nullptr: accepted as 1500 x 1100, `tile` + `overlap`, png
        unsigned int tile = 254, overlap = 1;
    };
    const Case cases[] = {
        {"<?xml version='1.0'?><Image xmlns='http://schemas.microsoft.com/deepzoom/2008' "
         "TileSize='254' Overlap='1' Format='png'><Size Width='1500' Height='1100'/></Image>",
         nullptr},
        {"<Image xmlns='http://schemas.microsoft.com/deepzoom/2009' TileSize='254' Overlap='1' "
         "Format='png'><Size Height='1100' Width='1500'/><DisplayRects/></Image>",
         nullptr},
        {"<Image TileSize='254' Overlap='1' Format='png'>\n  <Size Width='1500' "
         "Height='1100'></Size>\n</Image>",
         nullptr},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='1500' Height='1100'>",
         "well-formed"},
        {"", "well-formed"},
        {"<Collection TileSize='254' Overlap='1' Format='png'/>", "not a Deep Zoom"},
        {"<Image xmlns='urn:other' TileSize='254' Overlap='1' Format='png'><Size Width='1' "
         "Height='1'/></Image>",
         "not a Deep Zoom"},
        {"<Image TileSize='254' Overlap='1' Format='png'/>", "Size"},
        {"<Image TileSize='254' Format='png'><Size Width='1' Height='1'/></Image>", "Overlap"},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='0' Height='1100'/></Image>",
         "empty"},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='-5' "
         "Height='1100'/></Image>",
         "Width"},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='1500' "
         "Height='18446744073709551617'/></Image>",
         "Height"},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='1099511627776' "
         "Height='1'/></Image>",
         "Width"},
        {"<Image TileSize='0' Overlap='0' Format='png'><Size Width='10' Height='10'/></Image>",
         "TileSize 0"},
        {"<Image TileSize='1000000' Overlap='0' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "TileSize"},
        {"<Image TileSize='254' Overlap='254' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "Overlap 254"},
        // Tile files as wide as a tree has them, and wider: each is decoded
        // whole, several at once.
        {"<Image TileSize='4094' Overlap='1' Format='png'><Size Width='1500' "
         "Height='1100'/></Image>",
         nullptr, 4094, 1},
        {"<Image TileSize='4096' Overlap='2' Format='png'><Size Width='1500' "
         "Height='1100'/></Image>",
         nullptr, 4096, 2},
        {"<Image TileSize='4097' Overlap='2' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "4101 pixels a side"},
        {"<Image TileSize='2048' Overlap='2047' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "TileSize 2048 + 2 x Overlap 2047 = 6142"},
        {"<Image TileSize='8192' Overlap='8191' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "24574 pixels a side, more than the 4100"},
        {"<Image TileSize='4294967297' Overlap='0' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         "TileSize"},
        {"<Image TileSize='254' Overlap='1' Format='../../etc/x'><Size Width='10' "
         "Height='10'/></Image>",
         "plain file suffix"},
        {"<Image TileSize='254' Overlap='1' Format='png'><Size Width='10' Height='10'/><Size "
         "Width='10' Height='10'/></Image>",
         "more than one Size"},
        {"<?xml version='1.0'?><!DOCTYPE Image [<!ENTITY a 'aaaaaaaa'><!ENTITY b "
         "'&a;&a;&a;&a;&a;&a;&a;&a;'>]><Image TileSize='254' Overlap='1' Format='&b;'><Size "
         "Width='10' Height='10'/></Image>",
         "document type"},
        {"<!DOCTYPE Image SYSTEM 'file:///etc/passwd'><Image TileSize='254' Overlap='1' "
         "Format='png'><Size Width='10' Height='10'/></Image>",
         "document type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        qview::DziInfo info;
        std::string error;
        const std::string xml = c.xml;
        const bool ok = qview::ParseDzi(reinterpret_cast<const std::uint8_t*>(xml.data()),
                                        xml.size(), &info, &error);
        if (!c.error) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(c.tile, info.tileSize);
            EXPECT_EQ(c.overlap, info.overlap);
            EXPECT_EQ("png", info.format);
            EXPECT_EQ(1500u, info.width);
            EXPECT_EQ(1100u, info.height);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(std::string::npos, error.find(c.error)) << error;
        }
    }
}

// Level sizes round up on the way down and end at 1 x 1, whatever the
// shape (a power of two, one past it, one pixel).
TEST(Dzi, LevelSizes)
{
    struct Case {
        unsigned int w, h, levels, lastButOneW, lastButOneH;
    };
    for (const Case& c : {Case{1024, 1, 11, 2, 1}, Case{1025, 3, 12, 2, 1}, Case{1, 1, 1, 1, 1}}) {
        qview::DziInfo info;
        info.width = c.w;
        info.height = c.h;
        ASSERT_EQ(c.levels, info.levels()) << c.w;
        EXPECT_EQ(c.w, info.level(0).width);
        EXPECT_EQ(1u, info.level(c.levels - 1).width);
        EXPECT_EQ(1u, info.level(c.levels - 1).height);
        if (c.levels > 1) {
            EXPECT_EQ(c.lastButOneW, info.level(c.levels - 2).width) << c.w;
            EXPECT_EQ(c.lastButOneH, info.level(c.levels - 2).height) << c.w;
        }
    }
}

// Regions not inside a level are refused, whichever way they miss it; the
// coarsest level, 1 x 1 in Deep Zoom, is the one a size check can wrap on.
TEST_F(Tiles, RegionsOutsideALevelAreRefused)
{
    for (const char* name : {"pages.tif", "dz1.dzi"}) {
        std::unique_ptr<TileSource> s = Open(Path(name));
        ASSERT_TRUE(s);
        const unsigned int last = s->levels() - 1;
        const LevelSize c = s->level(last);
        const LevelSize f = s->level(0);
        const unsigned int cases[][5] = {
            {last, 0, 0, c.width + 1, c.height},
            {last, 1, 0, c.width, c.height},
            {0, f.width - 10, 0, 11, 10},
            {0, 0, f.height - 10, 10, 11},
            {0, 0, 0, 0, 10},
            {0, 0, 0, 513, 10},
            {last + 1, 0, 0, 1, 1},
        };
        std::vector<std::uint8_t> px(513 * 513 * 4);
        for (const auto& k : cases)
            EXPECT_EQ(LoadError::Corrupt,
                      s->ReadRegion(k[0], k[1], k[2], k[3], k[4], px.data(), 513 * 4).error)
                << name << ": level " << k[0] << " " << k[3] << " x " << k[4] << " at " << k[1]
                << "," << k[2];
    }
}

// An unusable description opened as a file is corrupt (exit status 5), and
// the message says why: one of its fields, or its real size when it is too
// large to be one (a sparse file: its size costs no disk).
TEST_F(Tiles, BadDescriptionIsCorrupt)
{
    struct Case {
        const char* name;
        const char* xml;
        std::uintmax_t size; // 0: the XML's own
        const char* why;
    };
    const Case cases[] = {
        {"bad.dzi",
         "<Image TileSize='0' Overlap='0' Format='png'><Size Width='10' Height='10'/></Image>", 0,
         "TileSize 0"},
        {"bomb.dzi",
         "<Image TileSize='2048' Overlap='2047' Format='png'><Size Width='10' "
         "Height='10'/></Image>",
         0, "6142 pixels a side"},
        {"huge.dzi", "<Image TileSize='254' Overlap='1' Format='png'>", 50u << 20,
         "(52428800 bytes)"},
        {"justover.dzi", "<Image TileSize='254' Overlap='1' Format='png'>", qview::kMaxDziBytes + 1,
         "(65537 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Path(c.name)) << c.xml;
        if (c.size)
            fs::resize_file(Path(c.name), c.size);
        std::unique_ptr<TileSource> s;
        const LoadResult r = qview::OpenTiledSource(Path(c.name), &s);
        EXPECT_EQ(LoadError::Corrupt, r.error);
        EXPECT_NE(std::string::npos, r.message.find(c.name)) << r.message;
        EXPECT_NE(std::string::npos, r.message.find(c.why)) << r.message;
        EXPECT_FALSE(s);
    }
}

} // namespace

// A damaged file tile of 1024 x 1024 under four of the viewer's tiles: each
// fails, read side by side (libvips hands those waiting on the failed one a
// black tile and success) and read again later, as the viewer does when a
// later view wants them; the file tile next to it reads right.
TEST_F(Tiles, TiffDamagedTileFailsEveryTime)
{
    const std::string path = Path("large-tiles.tif");
    VipsImage* image = FromPixels(full_.rgba, kW, kH, 4);
    ASSERT_EQ(0, vips_tiffsave(image, path.c_str(), "tile", TRUE, "tile_width", 1024, "tile_height",
                               1024, "pyramid", TRUE, "compression",
                               VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
    g_object_unref(image);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(nullptr, t);
    toff_t* offsets = nullptr;
    ASSERT_EQ(1, TIFFGetField(t, TIFFTAG_TILEOFFSETS, &offsets));
    const toff_t at = offsets[0];
    TIFFClose(t);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        const std::string junk(64, '\x5a');
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<TileSource> s = Open(path);
        ASSERT_TRUE(s);
        auto read = [&](int i) {
            std::vector<std::uint8_t> px(512 * 512 * 4);
            return s->ReadRegion(0, unsigned(i % 2) * 512, unsigned(i / 2) * 512, 512, 512,
                                 px.data(), 2048);
        };
        std::vector<LoadResult> first(4);
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i)
            readers.emplace_back([&, i] { first[std::size_t(i)] = read(i); });
        for (std::thread& r : readers)
            r.join();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE("tile " + std::to_string(i) + ", round " + std::to_string(round));
            EXPECT_EQ(LoadError::Corrupt, first[std::size_t(i)].error);
            const LoadResult again = read(i);
            EXPECT_EQ(LoadError::Corrupt, again.error);
            EXPECT_EQ(first[std::size_t(i)].message, again.message);
        }
        EXPECT_TRUE(RegionMatches(*s, 0, full_, 1024, 0, 476, 512));
    }
}
