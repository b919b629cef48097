// Files made to hurt the viewer, each made here and now: a FIFO where an
// image should be, headers that claim more than the file holds, a tiled TIFF
// too wide to stream, damaged tiles read from many threads at once. Every
// run of quorl-view is bounded in time and in what it may write, so that a
// fault gives a failed test and not a hung or full machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <vips/vips.h>

#include "app/sources.h"
#include "sources/decoder.h"
#include "sources/tiles.h"
#include "sources/vips_common.h"
#include "temp_folder.h"
#include "viewer_process.h"

namespace {

namespace fs = std::filesystem;
using qview::LoadError;
using qview::LoadResult;
using qview::TileSource;

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(qview::libvips::Start());
        fs::create_directories(dir_ / "tmp");
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // quorl-view in the test's folder, its temporary files there too; killed
    // after kSeconds, and no file it writes may pass 64 MiB.
    static constexpr double kSeconds = 30;
    qcheck::ViewerRun Viewer(const std::vector<std::string>& args) const
    {
        qcheck::ViewerLaunch launch;
        launch.args = args;
        launch.tmp = Path("tmp");
        launch.log = Path("viewer.log");
        launch.cwd = dir_.string();
        return qcheck::RunViewer(launch, kSeconds);
    }
    qcheck::TempFolder temp_;
    const fs::path dir_ = fs::absolute(temp_.dir()); // the viewer runs in it
};

// A grey image of noise, which compresses badly: its JPEG holds about a
// byte a pixel.
VipsImage* Noise(int w, int h)
{
    VipsImage *g = nullptr, *u = nullptr;
    EXPECT_EQ(0, vips_gaussnoise(&g, w, h, nullptr));
    EXPECT_EQ(0, vips_cast(g, &u, VIPS_FORMAT_UCHAR, nullptr));
    g_object_unref(g);
    return u;
}

std::vector<char> Bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void Put(const std::string& path, const std::vector<char>& b)
{
    std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

// A JPEG of w x h with the size in its frame header (marker `sof`) changed.
void LyingJpeg(const std::string& path, int w, int h, bool progressive, unsigned int claimW,
               unsigned int claimH)
{
    VipsImage* img = Noise(w, h);
    ASSERT_EQ(0, vips_jpegsave(img, path.c_str(), "interlace", progressive, nullptr));
    g_object_unref(img);
    std::vector<char> b = Bytes(path);
    const char sof[2] = {char(0xFF), char(progressive ? 0xC2 : 0xC0)};
    auto at = std::search(b.begin(), b.end(), sof, sof + 2);
    ASSERT_NE(b.end(), at);
    // FF Cn, length (2), precision (1), height (2), width (2).
    at[5] = char(claimH >> 8);
    at[6] = char(claimH);
    at[7] = char(claimW >> 8);
    at[8] = char(claimW);
    Put(path, b);
}

// Comment segments of `bytes` in all after a JPEG's start marker, which put
// its frame header past the first bytes read on opening.
void PadJpeg(const std::string& path, std::size_t bytes)
{
    std::vector<char> b = Bytes(path);
    std::vector<char> pad;
    while (pad.size() < bytes) {
        const std::size_t n = std::min<std::size_t>(60000, bytes - pad.size());
        const char head[4] = {char(0xFF), char(0xFE), char((n + 2) >> 8), char(n + 2)};
        pad.insert(pad.end(), head, head + 4);
        pad.insert(pad.end(), n, 'x');
    }
    b.insert(b.begin() + 2, pad.begin(), pad.end());
    Put(path, b);
}

// What a user gets for a FIFO in place of an image, a slide or a Deep Zoom
// tile, for lying JPEG headers and for --info of a Deep Zoom image: the
// status and a message, at once.
TEST_F(Hostile, CommandLine)
{
    for (const char* name : {"fifo.jpg", "fifo.tif", "fifo.svs"})
        ASSERT_EQ(0, mkfifo(Path(name).c_str(), 0600));
    {
        VipsImage* img = Noise(600, 500);
        ASSERT_EQ(0, vips_dzsave(img, Path("deep").c_str(), nullptr));
        g_object_unref(img);
        // The full-size level's first tile, which the frame below draws.
        const std::string tile = Path("deep_files/10/0_0.jpeg");
        ASSERT_TRUE(fs::remove(tile));
        ASSERT_EQ(0, mkfifo(tile.c_str(), 0600));
    }
    LyingJpeg(Path("lying.jpg"), 40, 30, false, 65500, 65500);
    LyingJpeg(Path("lying-progressive.jpg"), 40, 30, true, 30000, 30000);
    LyingJpeg(Path("lying-late.jpg"), 40, 30, false, 65500, 65500);
    PadJpeg(Path("lying-late.jpg"), 100000);

    struct Case {
        std::vector<std::string> args;
        int code;
        const char* pattern;
    } cases[] = {
        {{"--snapshot", "x.png", "fifo.jpg"}, 4, "'fifo.jpg': not a regular file"},
        {{"--info", "fifo.jpg"}, 4, "'fifo.jpg': not a regular file"},
        {{"--snapshot", "x.png", "fifo.tif"}, 4, "'fifo.tif': not a regular file"},
        {{"--snapshot", "x.png", "fifo.svs"}, 4, "'fifo.svs': not a regular file"},
        // A tile that fails shows the coarser level in its place.
        {{"--snapshot", "frame.png", "--size", "200x200", "--zoom", "1", "--at", "100,100",
          "deep.dzi"},
         0,
         "tile 0_0 of level 10 .*: not a regular file"},
        {{"--info", "deep.dzi"}, 0, "image +600 x 500 pixels"},
        {{"--snapshot", "x.png", "lying.jpg"}, 5, "claims 65500 x 65500 pixels, more than"},
        {{"--snapshot", "x.png", "lying-progressive.jpg"}, 5, "claims 30000 x 30000 pixels"},
        {{"--snapshot", "x.png", "lying-late.jpg"}, 5, "claims 65500 x 65500 pixels, more than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args.front());
        const qcheck::ViewerRun r = Viewer(c.args);
        EXPECT_EQ(c.code, r.code) << r.output;
        EXPECT_TRUE(std::regex_search(r.output, std::regex(c.pattern))) << r.output;
        EXPECT_LT(r.seconds, 10.0);
    }
    EXPECT_FALSE(fs::exists(Path("x.png")));
}

// A JPEG whose data ends long before the rows its header claims (but not so
// short that the header alone gives it away): the rows stop at the end of
// the data, not after grey ones for the rest.
TEST_F(Hostile, JpegCutShortStopsWhereItsDataEnds)
{
    const std::string path = Path("tall.jpg");
    LyingJpeg(path, 512, 512, false, 512, 16384);
    std::unique_ptr<qview::BandSource> src;
    std::string notice;
    const LoadResult open = qview::OpenImageSource(path, &src, &notice);
    ASSERT_EQ(LoadError::None, open.error) << open.message;
    ASSERT_EQ(16384u, src->height());
    std::vector<std::uint8_t> band(512 * 4 * 256);
    LoadResult r;
    unsigned int y = 0;
    for (; y < src->height() && r.error == LoadError::None; y += 256)
        r = src->ReadRows(y, 256, band.data(), 512 * 4);
    EXPECT_EQ(LoadError::Corrupt, r.error);
    EXPECT_LE(y, 1024u) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("tall.jpg")) << r.message;
}

// An interlaced PNG is held whole by its decoder before the first row: one
// claiming more than any machine has is refused before decoding.
TEST_F(Hostile, InterlacedPngLargerThanMemory)
{
    const std::string path = Path("interlaced.png");
    VipsImage* img = Noise(64, 64);
    ASSERT_EQ(0, vips_pngsave(img, path.c_str(), "interlace", TRUE, nullptr));
    g_object_unref(img);
    std::vector<char> b = Bytes(path);
    // IHDR's width and height (the 500000 x 500000 grey of 8-bit samples
    // libpng takes, 233 GiB), and its CRC made again.
    const unsigned char size[8] = {0, 7, 0xA1, 0x20, 0, 7, 0xA1, 0x20};
    std::copy(size, size + 8, b.begin() + 16);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (int i = 12; i < 29; ++i) {
        crc ^= std::uint8_t(b[std::size_t(i)]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    for (int k = 0; k < 4; ++k)
        b[std::size_t(29 + k)] = char(crc >> (24 - 8 * k));
    Put(path, b);

    std::unique_ptr<qview::BandSource> src;
    std::string notice;
    const LoadResult r = qview::OpenImageSource(path, &src, &notice);
    EXPECT_EQ(LoadError::TooLarge, r.error) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("interlaced")) << r.message;
    EXPECT_FALSE(src);
}

// A tiled TIFF 4,000,000 pixels wide with no pyramid, every tile the same
// one on disk: it would stream into the store with gigabytes held for each
// row of tiles. Refused as too large at open, nothing read.
TEST_F(Hostile, TiledTiffTooWideToStream)
{
    const std::string path = Path("wide.tif");
    constexpr std::uint32_t kWide = 4000000, kTile = 256;
    {
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(nullptr, t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWide);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, kTile);
        TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        const std::vector<std::uint8_t> tile(kTile * kTile, 128);
        ASSERT_EQ(
            tmsize_t(tile.size()),
            TIFFWriteRawTile(t, 0, const_cast<std::uint8_t*>(tile.data()), tmsize_t(tile.size())));
        // Every other tile made the first one, in the tables written on
        // close: the file stays small (a few hundred KiB) and consistent.
        toff_t* offsets = nullptr;
        toff_t* counts = nullptr;
        ASSERT_EQ(1, TIFFGetField(t, TIFFTAG_TILEOFFSETS, &offsets));
        ASSERT_EQ(1, TIFFGetField(t, TIFFTAG_TILEBYTECOUNTS, &counts));
        for (ttile_t i = 1; i < TIFFNumberOfTiles(t); ++i) {
            offsets[i] = offsets[0];
            counts[i] = counts[0];
        }
        TIFFClose(t);
    }
    ASSERT_LT(fs::file_size(path), 1u << 20);
    qview::OpenedImage img;
    const LoadResult r = qview::OpenImage(path, &img);
    EXPECT_EQ(LoadError::TooLarge, r.error) << r.message;
    EXPECT_NE(std::string::npos, r.message.find("too wide to stream")) << r.message;
    EXPECT_FALSE(img);
}

// Regions read from many threads at once, half their tiles damaged, of a
// tiled TIFF and of a Deep Zoom image: each failure says what it says when
// its region is read alone, never another tile's complaint nor none.
TEST_F(Hostile, EachDamagedTileGivesItsOwnError)
{
    const std::string tiff = Path("damaged.tif");
    {
        VipsImage* img = Noise(2048, 2048);
        ASSERT_EQ(0, vips_tiffsave(img, tiff.c_str(), "tile", TRUE, "tile_width", 256,
                                   "tile_height", 256, "compression",
                                   VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr));
        g_object_unref(img);
        TIFF* t = TIFFOpen(tiff.c_str(), "r");
        ASSERT_NE(nullptr, t);
        toff_t* offsets = nullptr;
        ASSERT_EQ(1, TIFFGetField(t, TIFFTAG_TILEOFFSETS, &offsets));
        std::vector<toff_t> damaged;
        for (ttile_t i = 0; i < TIFFNumberOfTiles(t); i += 2)
            damaged.push_back(offsets[i]);
        TIFFClose(t);
        std::fstream f(tiff, std::ios::in | std::ios::out | std::ios::binary);
        for (toff_t at : damaged) {
            f.seekp(std::streamoff(at));
            const std::string junk(48, '\x5a');
            f.write(junk.data(), std::streamsize(junk.size()));
        }
    }
    // Every other full-size tile damaged, cut short or with junk inside.
    const std::string dzi = Path("damaged.dzi");
    {
        VipsImage* img = Noise(2048, 2048);
        ASSERT_EQ(0, vips_dzsave(img, Path("damaged").c_str(), "tile_size", 256, "overlap", 0,
                                 "suffix", ".png", nullptr));
        g_object_unref(img);
        for (int i = 0; i < 64; i += 2) {
            const std::string tile = Path("damaged_files/11/" + std::to_string(i % 8) + "_" +
                                          std::to_string(i / 8) + ".png");
            std::vector<char> b = Bytes(tile);
            if (i % 4 == 0)
                b.resize(b.size() / 2);
            else
                std::fill(b.begin() + std::ptrdiff_t(b.size() / 2),
                          b.begin() + std::ptrdiff_t(b.size() / 2 + 64), '\x5a');
            Put(tile, b);
        }
    }
    // Regions of 256 x 256, one tile each, so that every other one fails.
    auto readAll = [&](const std::string& path, int threads) {
        std::unique_ptr<TileSource> s;
        EXPECT_EQ(LoadError::None, qview::OpenTiledSource(path, &s).error);
        std::vector<std::string> messages(64);
        if (!s)
            return messages;
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                std::vector<std::uint8_t> px(256 * 256 * 4);
                for (int i; (i = next++) < 64;) {
                    const LoadResult r =
                        s->ReadRegion(0, unsigned(i % 8) * 256, unsigned(i / 8) * 256, 256, 256,
                                      px.data(), 256 * 4);
                    messages[std::size_t(i)] = r.error == LoadError::None ? "" : r.message;
                }
            });
        for (std::thread& w : workers)
            w.join();
        return messages;
    };
    for (const std::string& path : {tiff, dzi}) {
        SCOPED_TRACE(path);
        const std::vector<std::string> alone = readAll(path, 1);
        int failed = 0;
        for (const std::string& m : alone) {
            failed += !m.empty();
            EXPECT_EQ(std::string::npos, m.find("no detail given")) << m;
        }
        EXPECT_EQ(32, failed);
        for (int round = 0; round < 3; ++round)
            EXPECT_EQ(alone, readAll(path, 8));
    }
}

// A tiled pyramid with an alpha band that is 255 everywhere is opaque; one
// with a translucent area is not.
TEST_F(Hostile, AlphaThatIsOpaqueEverywhere)
{
    for (const bool translucent : {false, true}) {
        SCOPED_TRACE(translucent ? "translucent" : "opaque alpha");
        std::vector<std::uint8_t> px(std::size_t(1200) * 900 * 4);
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = i % 4 == 3 ? 255 : std::uint8_t(i * 7);
        if (translucent)
            for (std::size_t y = 300; y < 600; ++y)
                for (std::size_t x = 400; x < 800; ++x)
                    px[(y * 1200 + x) * 4 + 3] = 90;
        VipsImage* raw =
            vips_image_new_from_memory_copy(px.data(), px.size(), 1200, 900, 4, VIPS_FORMAT_UCHAR);
        VipsImage* img = nullptr;
        ASSERT_EQ(0, vips_copy(raw, &img, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr));
        g_object_unref(raw);
        const std::string path = Path(translucent ? "translucent.tif" : "opaque.tif");
        ASSERT_EQ(0, vips_tiffsave(img, path.c_str(), "tile", TRUE, "pyramid", TRUE, nullptr));
        g_object_unref(img);
        std::unique_ptr<TileSource> s;
        ASSERT_EQ(LoadError::None, qview::OpenTiledSource(path, &s).error);
        ASSERT_TRUE(s);
        EXPECT_GT(s->levels(), 1u);
        EXPECT_EQ(!translucent, s->opaque());
    }
}

} // namespace
