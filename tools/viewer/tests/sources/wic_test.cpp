// Files through the Windows Imaging Component as the viewer pulls them:
// every layout arrives as 8-bit BGRA, orientation is reported (the view
// turns it, as for the libvips back-end), and a broken file or one the
// component cannot read says so and hands nothing on. The files are made by
// make_wic_fixtures.cmake before this runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_all.h"
#include "sources/decoder.h"
#include "sources/tiles.h"

namespace {

namespace fs = std::filesystem;
using qview::BandSource;
using qview::LoadError;
using qview::LoadResult;
using qview::ReadAll;
using qview::TileSource;

constexpr int kW = 37, kH = 29;
// Relative to the checks' working folder, where the set-up test writes.
const fs::path kFixtures = "wic-fixtures";

enum class Kind { Rgba, Rgb, Grey, Palette };

// What make_wic_fixtures.cmake put at (x, y), as BGRA.
void Expected(Kind k, int x, int y, std::uint8_t bgra[4])
{
    if (k == Kind::Palette) {
        bgra[2] = std::uint8_t(x % 8 * 32);
        bgra[1] = std::uint8_t(y % 8 * 32);
        bgra[0] = std::uint8_t((x + y) % 8 * 32);
        bgra[3] = 255;
        return;
    }
    const std::uint8_t r = std::uint8_t(7 * x + y), g = std::uint8_t(3 * x + 9 * y),
                       b = std::uint8_t(5 * x + 2 * y + 11);
    const bool grey = k == Kind::Grey;
    bgra[2] = r;
    bgra[1] = grey ? r : g;
    bgra[0] = grey ? r : b;
    bgra[3] = k == Kind::Rgba ? std::uint8_t(255 - x - 2 * y) : 255;
}

std::vector<char> ReadFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const fs::path& p, const std::vector<char>& b)
{
    std::ofstream(p, std::ios::binary).write(b.data(), std::streamsize(b.size()));
}

TEST(Wic, EveryFormatAndLayoutArrivesAsBgra8)
{
    struct Case {
        const char* file;
        Kind kind;
        int tolerance; // JPEG: decoder rounding
    } cases[] = {
        {"grey.png", Kind::Grey, 0},       {"rgb.png", Kind::Rgb, 0},
        {"rgba.png", Kind::Rgba, 0},       {"rgba16.png", Kind::Rgba, 0},
        {"palette.png", Kind::Palette, 0}, {"interlaced.png", Kind::Rgba, 0},
        {"grey.jpg", Kind::Grey, 3},       {"rgb.jpg", Kind::Rgb, 8},
        {"cmyk.jpg", Kind::Rgb, 8},        {"none.tif", Kind::Rgba, 0},
        {"lzw.tif", Kind::Rgba, 0},        {"deflate.tif", Kind::Rgba, 0},
        {"tiled.tif", Kind::Rgba, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<BandSource> src;
        std::string notice;
        LoadResult r = qview::OpenImageSource((kFixtures / c.file).string(), &src, &notice);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
        ASSERT_EQ(src->width(), unsigned(kW));
        ASSERT_EQ(src->height(), unsigned(kH));
        EXPECT_EQ(src->orientation(), 1);
        std::vector<std::uint8_t> px;
        r = ReadAll(*src, &px);
        ASSERT_EQ(r.error, LoadError::None) << r.message;
        EXPECT_LE(qview::WorstDifference(
                      px, kW, kH,
                      [&c](int x, int y, std::uint8_t* want) { Expected(c.kind, x, y, want); }),
                  c.tolerance);
    }
}

// A JPEG's orientation in an Exif block of our own after the start marker;
// a TIFF's by rewriting the tag libvips writes (as 1).
void SetJpegOrientation(const fs::path& from, const fs::path& to, int o)
{
    std::vector<char> b = ReadFile(from);
    const unsigned char app1[] = {0xFF, 0xE1, 0,  34, 'E', 'x', 'i', 'f', 0,
                                  0,                                    // marker, length
                                  'I',  'I',  42, 0,  8,   0,   0,   0, // TIFF header
                                  1,    0,                              // one entry
                                  0x12, 0x01, 3,  0,  1,   0,   0,   0,   (unsigned char)o,
                                  0,    0,    0,  0,  0, // 274, SHORT
                                  0,    0,    0,  0};    // no next IFD
    b.insert(b.begin() + 2, reinterpret_cast<const char*>(app1),
             reinterpret_cast<const char*>(app1) + sizeof app1);
    WriteFile(to, b);
}

bool SetTiffOrientation(const fs::path& from, const fs::path& to, int o)
{
    std::vector<char> b = ReadFile(from);
    auto u = [&](std::size_t i) { return unsigned(static_cast<unsigned char>(b.at(i))); };
    if (b.size() < 8 || b[0] != 'I') // libvips writes little-endian here
        return false;
    const std::size_t ifd = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
    const unsigned int n = u(ifd) | u(ifd + 1) << 8;
    for (unsigned int i = 0; i < n; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if ((u(e) | u(e + 1) << 8) == 274) {
            b[e + 8] = char(o);
            WriteFile(to, b);
            return true;
        }
    }
    return false;
}

TEST(Wic, OrientationOfJpegAndTiffIsReported)
{
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        const fs::path jpg = kFixtures / ("o" + std::to_string(o) + ".jpg"),
                       tif = kFixtures / ("o" + std::to_string(o) + ".tif");
        SetJpegOrientation(kFixtures / "rgb.jpg", jpg, o);
        ASSERT_TRUE(SetTiffOrientation(kFixtures / "none.tif", tif, o));
        for (const fs::path& f : {jpg, tif}) {
            SCOPED_TRACE(f.string());
            std::unique_ptr<BandSource> src;
            std::string notice;
            const LoadResult r = qview::OpenImageSource(f.string(), &src, &notice);
            ASSERT_EQ(r.error, LoadError::None) << r.message;
            EXPECT_EQ(src->orientation(), o);
            EXPECT_EQ(src->width(), unsigned(kW)); // stored size: the pixels are not turned
            std::vector<std::uint8_t> px;
            EXPECT_EQ(ReadAll(*src, &px).error, LoadError::None);
        }
    }
}

TEST(Wic, BrokenOrUnreadableFilesFailAndSaySo)
{
    const fs::path dir = kFixtures / "broken";
    fs::create_directories(dir);
    for (const char* f : {"rgba.png", "rgb.jpg", "none.tif"}) {
        std::vector<char> b = ReadFile(kFixtures / f);
        b.resize(b.size() / 2);
        WriteFile(dir / (std::string("cut-") + f), b);
    }
    WriteFile(dir / "empty.png", {});
    // Only a header, of 30000 x 20000 (2.4 GB decoded): refused before Wine's
    // decoder, which crashes above 2 GiB, is given it.
    const char huge[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x4e\x20\x08\x06\0\0\0"
                        "\0\0\0\0";
    WriteFile(dir / "huge.png", std::vector<char>(huge, huge + sizeof huge - 1));
    std::ofstream(dir / "text.jpg") << "this is not an image\n";
    fs::copy_file(kFixtures / "jpeg.tif", dir / "jpeg.tif", fs::copy_options::overwrite_existing);

    struct Case {
        const char* file;
        LoadError error;
        const char* says;
    } cases[] = {
        {"cut-rgba.png", LoadError::Corrupt, ""},
        {"cut-rgb.jpg", LoadError::Corrupt, ""},
        {"cut-none.tif", LoadError::Corrupt, ""},
        {"empty.png", LoadError::Corrupt, ""},
        {"text.jpg", LoadError::Corrupt, ""},
        {"jpeg.tif", LoadError::Corrupt, "JPEG compression"},
        {"huge.png", LoadError::TooLarge, "30000 x 20000 pixels is too large"},
        {"no-such-file.png", LoadError::Missing, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<BandSource> src;
        std::string notice;
        LoadResult r = qview::OpenImageSource((dir / c.file).string(), &src, &notice);
        // A file cut short may open and break only while its rows are read.
        if (r.error == LoadError::None) {
            std::vector<std::uint8_t> px;
            r = ReadAll(*src, &px);
        }
        EXPECT_EQ(int(r.error), int(c.error)) << r.message;
        EXPECT_NE(r.message.find(c.file), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    }
}

// A name outside any ANSI code page reaches the component as the wide
// string it was (Wine passes it on only in a UTF-8 locale, set by CMake). A
// TIFF: the whole-file fallback cannot read it, so only this path can pass.
TEST(Wic, NonAsciiFileNameOpens)
{
    const std::string name = (kFixtures / "").string() + "t\xC3\xAF"
                                                         "ff-\xE6\x97\xA5\xE6\x9C\xAC.tif";
    fs::copy_file(kFixtures / "lzw.tif", fs::u8path(name), fs::copy_options::overwrite_existing);
    std::unique_ptr<BandSource> src;
    std::string notice;
    LoadResult r = qview::OpenImageSource(name, &src, &notice);
    ASSERT_EQ(r.error, LoadError::None) << r.message;
    std::vector<std::uint8_t> px;
    ASSERT_EQ(ReadAll(*src, &px).error, LoadError::None);
    std::uint8_t want[4];
    Expected(Kind::Rgba, kW - 1, kH - 1, want);
    EXPECT_TRUE(std::equal(want, want + 4, px.end() - 4));
}

// The tiled pyramid of make_wic_fixtures.cmake: every full-size pixel
// differs from every other, its levels are the frames libvips wrote.
const fs::path kPyramid = kFixtures / "pyramid.tif";
constexpr unsigned int kPyrW = 1001, kPyrH = 701;

// A copy of a little-endian TIFF with a grey 8-bit strip frame of w x h
// linked in after the first frame, where whole-slide files keep their
// thumbnails and labels.
void InsertFrameAfterFirst(const fs::path& from, const fs::path& to, unsigned int w, unsigned int h)
{
    std::vector<char> b = ReadFile(from);
    auto get = [&b](std::size_t i, int n) {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(b.at(i + k));
        return v;
    };
    auto put = [&b](std::uint32_t v, int n) {
        for (int k = 0; k < n; ++k, v >>= 8)
            b.push_back(char(v & 0xFF));
    };
    const std::size_t first = get(4, 4);
    const std::size_t link = first + 2 + 12 * get(first, 2);
    const std::uint32_t next = get(link, 4);
    const std::uint32_t pixels = std::uint32_t(b.size());
    b.resize(b.size() + std::size_t(w) * h, char(0x80));
    if (b.size() % 2)
        b.push_back(0);
    const std::uint32_t ifd = std::uint32_t(b.size());
    const std::uint32_t entries[][3] = {
        {254, 4, 1}, // a reduced image
        {256, 4, w},      {257, 4, h}, {258, 3, 8}, {259, 3, 1},     {262, 3, 1},
        {273, 4, pixels}, {277, 3, 1}, {278, 4, h}, {279, 4, w * h},
    };
    put(sizeof entries / sizeof entries[0], 2);
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(1, 4);
        put(e[2], e[1] == 3 ? 2 : 4);
        if (e[1] == 3)
            put(0, 2);
    }
    put(next, 4);
    for (int k = 0; k < 4; ++k)
        b[link + k] = char(ifd >> (8 * k) & 0xFF);
    WriteFile(to, b);
}

std::unique_ptr<TileSource> OpenTiled(const fs::path& p)
{
    std::unique_ptr<TileSource> s;
    const LoadResult r = qview::OpenTiledSource(p.string(), &s);
    EXPECT_EQ(r.error, LoadError::None) << r.message;
    EXPECT_TRUE(s) << p.string();
    return s;
}

// The whole full-size image through the streaming decoder.
std::vector<std::uint8_t> FullDecode()
{
    std::unique_ptr<BandSource> src;
    std::string notice;
    std::vector<std::uint8_t> px;
    const LoadResult r = qview::OpenImageSource(kPyramid.string(), &src, &notice);
    EXPECT_EQ(r.error, LoadError::None) << r.message;
    if (src) {
        EXPECT_EQ(ReadAll(*src, &px).error, LoadError::None);
    }
    return px;
}

struct Rect {
    unsigned int x, y, w, h;
};

// The region read into rows with slack after each, returned packed.
std::vector<std::uint8_t> Region(TileSource& s, unsigned int level, Rect r)
{
    const std::size_t stride = std::size_t(r.w) * 4 + 12;
    std::vector<std::uint8_t> padded(stride * r.h), packed;
    const LoadResult res = s.ReadRegion(level, r.x, r.y, r.w, r.h, padded.data(), stride);
    EXPECT_EQ(res.error, LoadError::None) << res.message;
    for (unsigned int y = 0; y < r.h; ++y)
        packed.insert(packed.end(), padded.begin() + y * stride,
                      padded.begin() + y * stride + r.w * 4);
    return packed;
}

std::vector<std::uint8_t> Crop(const std::vector<std::uint8_t>& px, unsigned int width, Rect r)
{
    std::vector<std::uint8_t> out;
    for (unsigned int y = r.y; y < r.y + r.h; ++y) {
        const auto row = px.begin() + (std::size_t(y) * width + r.x) * 4;
        out.insert(out.end(), row, row + r.w * 4);
    }
    return out;
}

// Tile corners, a region across four tiles, the ragged last tiles, the
// largest region the viewer asks for.
const Rect kRegions[] = {
    {0, 0, 256, 256},  {200, 100, 130, 300}, {745, 445, 256, 256},
    {1000, 700, 1, 1}, {489, 189, 512, 512},
};

TEST(WicTiles, LevelsAreTheFramesThatHalveTheFullSize)
{
    // Its width a quarter of the full width, its height not: no level.
    const fs::path withThumb = kFixtures / "pyramid-thumbnail.tif";
    InsertFrameAfterFirst(kPyramid, withThumb, 250, 100);
    const qview::LevelSize want[] = {{kPyrW, kPyrH}, {500, 350}, {250, 175}};
    std::unique_ptr<TileSource> plain = OpenTiled(kPyramid), thumb = OpenTiled(withThumb);
    ASSERT_TRUE(plain && thumb);
    for (TileSource* s : {plain.get(), thumb.get()}) {
        ASSERT_EQ(s->levels(), 3u);
        for (unsigned int n = 0; n < 3; ++n) {
            EXPECT_EQ(s->level(n).width, want[n].width) << n;
            EXPECT_EQ(s->level(n).height, want[n].height) << n;
        }
    }
    // The same frames behind the levels, the thumbnail's skipped.
    for (unsigned int n = 1; n < 3; ++n) {
        const Rect whole = {0, 0, want[n].width, want[n].height};
        EXPECT_TRUE(Region(*plain, n, whole) == Region(*thumb, n, whole)) << n;
    }
}

TEST(WicTiles, RegionsAreTheSamePixelsAsTheFullDecode)
{
    const std::vector<std::uint8_t> full = FullDecode();
    std::unique_ptr<TileSource> s = OpenTiled(kPyramid);
    ASSERT_TRUE(s && full.size() == std::size_t(kPyrW) * kPyrH * 4);
    // A reduced level against itself read whole in one region.
    const std::vector<std::uint8_t> level1 = Region(*s, 1, {0, 0, 500, 350});
    const struct {
        unsigned int level;
        const std::vector<std::uint8_t>& whole;
        unsigned int width;
        std::vector<Rect> regions;
    } levels[] = {
        {0, full, kPyrW, {std::begin(kRegions), std::end(kRegions)}},
        {1, level1, 500, {{0, 0, 256, 256}, {250, 90, 250, 260}, {499, 349, 1, 1}}},
    };
    for (const auto& l : levels)
        for (const Rect& r : l.regions) {
            SCOPED_TRACE("level " + std::to_string(l.level) + " at " + std::to_string(r.x) + "," +
                         std::to_string(r.y));
            EXPECT_TRUE(Region(*s, l.level, r) == Crop(l.whole, l.width, r));
        }
}

TEST(WicTiles, SeveralThreadsReadAtOnce)
{
    const std::vector<std::uint8_t> full = FullDecode();
    std::unique_ptr<TileSource> s = OpenTiled(kPyramid);
    ASSERT_TRUE(s && !full.empty());
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const Rect& r = kRegions[std::size_t(t + i) % std::size(kRegions)];
                wrong[std::size_t(t)] += Region(*s, 0, r) != Crop(full, kPyrW, r);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A copy whose first tile's compressed bytes are overwritten.
void DamageFirstTile(const fs::path& from, const fs::path& to)
{
    std::vector<char> b = ReadFile(from);
    auto get = [&b](std::size_t i, int n) {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k)
            v = v << 8 | static_cast<unsigned char>(b.at(i + k));
        return v;
    };
    const std::size_t ifd = get(4, 4);
    std::size_t offset = 0, bytes = 0;
    for (unsigned int i = 0; i < get(ifd, 2); ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if (get(e, 2) == 324)
            offset = get(get(e + 8, 4), 4);
        if (get(e, 2) == 325)
            bytes = get(get(e + 8, 4), 4);
    }
    ASSERT_GT(bytes, 8u);
    std::fill(b.begin() + std::ptrdiff_t(offset), b.begin() + std::ptrdiff_t(offset + bytes),
              char(0x5A));
    WriteFile(to, b);
}

TEST(WicTiles, DamagedTileFailsAndNamesItselfOthersStillRead)
{
    const fs::path damaged = kFixtures / "pyramid-damaged.tif";
    DamageFirstTile(kPyramid, damaged);
    std::unique_ptr<TileSource> s = OpenTiled(damaged), good = OpenTiled(kPyramid);
    ASSERT_TRUE(s && good);
    std::vector<std::uint8_t> px(256 * 256 * 4);
    const LoadResult r = s->ReadRegion(0, 0, 0, 256, 256, px.data(), 256 * 4);
    EXPECT_EQ(int(r.error), int(LoadError::Corrupt)) << r.message;
    EXPECT_NE(r.message.find("pyramid-damaged.tif"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("level 0, tile 256 x 256 at 0,0"), std::string::npos) << r.message;
    const Rect elsewhere = {512, 256, 256, 256};
    EXPECT_TRUE(Region(*s, 0, elsewhere) == Region(*good, 0, elsewhere));
}

TEST(WicTiles, OrientationComesFromTheTag)
{
    const fs::path turned = kFixtures / "pyramid-o6.tif";
    ASSERT_TRUE(SetTiffOrientation(kPyramid, turned, 6));
    std::unique_ptr<TileSource> s = OpenTiled(turned);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->orientation(), 6);
    EXPECT_EQ(s->level(0).width, kPyrW); // stored size: the pixels are not turned
}

// The scale bar's source: a TIFF's resolution tags in their unit; nothing
// for a file without them.
TEST(WicTiles, PixelSizeComesFromTheResolutionTags)
{
    struct Case {
        const char* file;
        double x, y; // micrometres
        bool tiled;
    } cases[] = {{"res-cm.tif", 250, 250, false},
                 {"res-in.tif", 25400.0 / 300, 25400.0 / 300, false},
                 {"res-tiled.tif", 250, 500, true},
                 {"rgb.png", 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        qview::PixelSize got;
        if (c.tiled) {
            std::unique_ptr<TileSource> s = OpenTiled(kFixtures / c.file);
            ASSERT_TRUE(s);
            got = s->pixelSize();
        } else {
            std::unique_ptr<BandSource> src;
            std::string notice;
            const LoadResult r =
                qview::OpenImageSource((kFixtures / c.file).string(), &src, &notice);
            ASSERT_EQ(r.error, LoadError::None) << r.message;
            got = src->pixelSize();
        }
        EXPECT_NEAR(got.x, c.x, 1e-3 * c.x);
        EXPECT_NEAR(got.y, c.y, 1e-3 * c.y);
    }
}

TEST(WicTiles, FilesWithoutRandomAccessGiveNoSource)
{
    struct Case {
        const char* file;
        LoadError error;
        const char* says;
    } cases[] = {
        {"none.tif", LoadError::None, ""}, // stripped
        {"rgba.png", LoadError::None, ""},
        {"rgb.jpg", LoadError::None, ""},
        {"jpeg.tif", LoadError::Corrupt, "JPEG compression"},
        {"no-such-file.tif", LoadError::Missing, "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::unique_ptr<TileSource> s;
        const LoadResult r = qview::OpenTiledSource((kFixtures / c.file).string(), &s);
        EXPECT_EQ(int(r.error), int(c.error)) << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_FALSE(s);
    }
}

} // namespace
