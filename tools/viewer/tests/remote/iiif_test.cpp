// IIIF descriptions: what a service's info.json gives the viewer (levels,
// tiles, the request for each), checked against the rules of both
// versions, and against the files libvips writes for a static service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "remote/iiif.h"
#include "sources/vips_common.h"
#include "temp_folder.h"

namespace {

using qview::IiifInfo;

const char kContext2[] = "\"@context\": \"http://iiif.io/api/image/2/context.json\", "
                         "\"@id\": \"http://h/i\", \"protocol\": \"http://iiif.io/api/image\"";
const char kContext3[] = "\"@context\": \"http://iiif.io/api/image/3/context.json\", "
                         "\"id\": \"http://h/i\", \"type\": \"ImageService3\", "
                         "\"protocol\": \"http://iiif.io/api/image\"";

// A 2.x description of a W x H image; `rest` goes in as it stands.
std::string Info2(const std::string& level, int w, int h, const std::string& rest)
{
    return std::string("{") + kContext2 + ", \"profile\": [\"http://iiif.io/api/image/2/" + level +
           ".json\"], \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) +
           (rest.empty() ? "" : ", " + rest) + "}";
}

std::string Info3(const std::string& level, int w, int h, const std::string& rest)
{
    return std::string("{") + kContext3 + ", \"profile\": \"" + level +
           "\", \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) +
           (rest.empty() ? "" : ", " + rest) + "}";
}

bool Parse(const std::string& text, IiifInfo* info, std::string* error)
{
    return qview::ParseIiifInfo(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                info, error);
}

const char kTiles256[] = "\"tiles\": [{\"width\": 256, \"scaleFactors\": [1, 2, 4, 8]}]";

TEST(IiifInfo, TileRequestsInEachVersionsForm)
{
    // 1000 x 700 in 256-pixel tiles; the edge column at full size is 232
    // wide, the bottom row 188 high.
    struct Case {
        const char* what;
        std::string info;
        unsigned int level, col, row;
        const char* path;
        unsigned int width, height; // the tile's size at its level
    };
    const std::string dyn2 = Info2("level2", 1000, 700, kTiles256);
    const std::string dyn3 = Info3("level2", 1000, 700, kTiles256);
    const std::string static2 = Info2("level0", 1000, 700, kTiles256);
    const std::string static3 = Info3("level0", 1000, 700, kTiles256);
    const std::string odd3 =
        Info3("level1", 1001, 701,
              "\"tiles\": [{\"width\": 128, \"height\": 64, \"scaleFactors\": [1]}]");
    const Case cases[] = {
        {"2.x, full size", dyn2, 0, 0, 0, "0,0,256,256/full/0/default.jpg", 256, 256},
        {"2.x, corner at full size", dyn2, 0, 3, 2, "768,512,232,188/full/0/default.jpg", 232, 188},
        {"2.x, scaled edge", dyn2, 1, 1, 1, "512,512,488,188/244,/0/default.jpg", 244, 94},
        {"2.x, whole image", dyn2, 2, 0, 0, "full/250,/0/default.jpg", 250, 175},
        {"3.0, full size", dyn3, 0, 0, 0, "0,0,256,256/max/0/default.jpg", 256, 256},
        {"3.0, corner at full size", dyn3, 0, 3, 2, "768,512,232,188/max/0/default.jpg", 232, 188},
        {"3.0, scaled edge", dyn3, 1, 1, 1, "512,512,488,188/244,94/0/default.jpg", 244, 94},
        {"3.0, whole image", dyn3, 2, 0, 0, "full/250,175/0/default.jpg", 250, 175},
        // A static service's files are named by the implementation notes:
        // always a region and a size.
        {"static 2.x, full size", static2, 0, 0, 0, "0,0,256,256/256,/0/default.jpg", 256, 256},
        {"static 2.x, whole image", static2, 3, 0, 0, "0,0,1000,700/125,/0/default.jpg", 125, 88},
        {"static 3.0, corner", static3, 0, 3, 2, "768,512,232,188/232,188/0/default.jpg", 232, 188},
        {"static 3.0, scaled edge", static3, 2, 0, 0, "0,0,1000,700/250,175/0/default.jpg", 250,
         175},
        // Sizes round up; tiles taller than wide.
        {"odd sizes, scale 4", odd3, 2, 1, 2, "512,512,489,189/123,48/0/default.jpg", 123, 48},
        {"odd sizes, last tile", odd3, 0, 7, 10, "896,640,105,61/max/0/default.jpg", 105, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IiifInfo info;
        std::string error;
        ASSERT_TRUE(Parse(c.info, &info, &error)) << error;
        ASSERT_LT(c.level, info.levels());
        ASSERT_LT(c.col, info.columns(c.level));
        ASSERT_LT(c.row, info.rows(c.level));
        EXPECT_EQ(c.path, info.TilePath(c.level, c.col, c.row));
        const qview::IiifTile t = info.tile(c.level, c.col, c.row);
        EXPECT_EQ(c.width, t.width);
        EXPECT_EQ(c.height, t.height);
    }
}

TEST(IiifInfo, LevelsAndTheTilesAcrossThem)
{
    struct Case {
        const char* what;
        std::string info;
        unsigned int levels;
        unsigned int tileW, tileH;
    };
    const Case cases[] = {
        // Scaled on request: down to the level inside one tile, whatever is listed.
        {"dynamic", Info2("level1", 1000, 700, kTiles256), 3, 256, 256},
        {"dynamic, one scale listed",
         Info3("level2", 5000, 300, "\"tiles\": [{\"width\": 512, \"scaleFactors\": [1]}]"), 5, 512,
         512},
        {"dynamic without tiles: the viewer's", Info2("level2", 3000, 2000, ""), 4, 512, 512},
        // Static: only the run 1, 2, 4, ... that was written.
        {"static, a gap",
         Info2("level0", 9000, 9000,
               "\"tiles\": [{\"width\": 256, \"scaleFactors\": [1, 2, 8, 16]}]"),
         2, 256, 256},
        {"static, unordered",
         Info3("level0", 9000, 9000,
               "\"tiles\": [{\"width\": 256, \"height\": 128, "
               "\"scaleFactors\": [4, 1, 2]}]"),
         3, 256, 128},
        {"a pixel", Info3("level0", 1, 1, "\"tiles\": [{\"width\": 512, \"scaleFactors\": [1]}]"),
         1, 512, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IiifInfo info;
        std::string error;
        ASSERT_TRUE(Parse(c.info, &info, &error)) << error;
        EXPECT_EQ(c.levels, info.levels());
        EXPECT_EQ(c.tileW, info.tileWidth);
        EXPECT_EQ(c.tileH, info.tileHeight);
        // Every level's tiles cover it exactly: sizes add up, each region
        // inside the image.
        for (unsigned int n = 0; n < info.levels(); ++n) {
            const qview::LevelSize s = info.level(n);
            std::uint64_t across = 0, down = 0;
            for (unsigned int col = 0; col < info.columns(n); ++col)
                across += info.tile(n, col, 0).width;
            for (unsigned int row = 0; row < info.rows(n); ++row)
                down += info.tile(n, 0, row).height;
            EXPECT_EQ(s.width, across) << "level " << n;
            EXPECT_EQ(s.height, down) << "level " << n;
            const qview::IiifTile last = info.tile(n, info.columns(n) - 1, info.rows(n) - 1);
            EXPECT_EQ(info.width, last.x + last.w);
            EXPECT_EQ(info.height, last.y + last.h);
        }
    }
}

TEST(IiifInfo, RefusesWhatCannotBeShown)
{
    struct Case {
        std::string info;
        const char* says; // part of the message
    };
    const Case cases[] = {
        {"{\"width\": ", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"{\"@id\": \"x\", \"width\": 10, \"height\": 10}", "protocol"},
        {"{\"@context\": \"http://library.stanford.edu/iiif/image-api/1.1/context.json\", "
         "\"protocol\": \"http://iiif.io/api/image\", \"@id\": \"x\", \"width\": 10, "
         "\"height\": 10, \"profile\": \"level1\"}",
         "version other than 2 or 3"},
        {Info2("level1", 0, 10, ""), "width"},
        {Info2("level1", -4, 10, ""), "width"},
        {Info3("level1", 10, 1073741825, ""), "height"},
        {"{" + std::string(kContext2) +
             ", \"profile\": [\"level1\"], \"width\": 10.5, \"height\": 10}",
         "width"},
        {Info3("level3", 10, 10, ""), "compliance level"},
        {"{" + std::string(kContext3) +
             ", \"profile\": [\"level1\"], \"width\": 10, \"height\": 10}",
         "not a string"},
        {Info2("level1", 100, 100, "\"tiles\": [{\"width\": 0, \"scaleFactors\": [1]}]"), "tiles"},
        {Info2("level1", 100, 100, "\"tiles\": [{\"width\": 4097, \"scaleFactors\": [1]}]"),
         "tiles"},
        {Info2("level1", 100, 100, "\"tiles\": [{\"width\": 256}]"), "scaleFactors"},
        {Info2("level1", 100, 100, "\"tiles\": [{\"width\": 256, \"scaleFactors\": [1, 0]}]"),
         "scale factor"},
        {Info2("level1", 100, 100, "\"tiles\": {\"width\": 256}"), "tiles"},
        {Info2("level0", 100, 100, ""), "lists no tiles"},
        {Info3("level0", 100, 100, "\"tiles\": [{\"width\": 64, \"scaleFactors\": [2, 4]}]"),
         "scale factor 1"},
        // Limits smaller than a tile: nothing could be asked for.
        {"{" + std::string(kContext2) +
             ", \"profile\": [\"http://iiif.io/api/image/2/level2.json\", {\"maxWidth\": 200}], "
             "\"width\": 1000, \"height\": 1000, " +
             kTiles256 + "}",
         "larger than the service serves"},
        // 3.0: a missing maxHeight is maxWidth.
        {Info3("level2", 1000, 1000,
               "\"maxWidth\": 200, \"tiles\": [{\"width\": 128, \"height\": 256, "
               "\"scaleFactors\": [1]}]"),
         "larger than the service serves"},
        {Info3("level2", 1000, 1000, std::string("\"maxArea\": 60000, ") + kTiles256),
         "larger than the service serves"},
        {Info3("level2", 1000, 1000, std::string("\"maxWidth\": 0, ") + kTiles256), "maxWidth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        IiifInfo info;
        std::string error;
        EXPECT_FALSE(Parse(c.info, &info, &error));
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    }
    // Limits the tiles fit in are fine: iipsrv's maxWidth is 5000.
    IiifInfo info;
    std::string error;
    EXPECT_TRUE(Parse("{" + std::string(kContext2) +
                          ", \"profile\": [\"http://iiif.io/api/image/2/level1.json\", "
                          "{\"maxWidth\": 5000, \"maxArea\": 65536}], \"width\": 9000, "
                          "\"height\": 7000, " +
                          kTiles256 + "}",
                      &info, &error))
        << error;
    EXPECT_EQ(5000u, info.maxWidth);
    const std::string big(qview::kMaxIiifInfoBytes + 1, ' ');
    EXPECT_FALSE(Parse(big, &info, &error));
    EXPECT_NE(std::string::npos, error.find("too large")) << error;
}

// The requests for a static service are the files libvips writes for one,
// for every tile of every level, in both versions; an image smaller than a
// tile at full size, and edges that round.
TEST(IiifInfo, StaticRequestsAreTheFilesLibvipsWrites)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::TempFolder dir;
    struct Case {
        const char* layout;
        int width, height, tile;
    };
    const Case cases[] = {{"iiif", 1001, 517, 256},
                          {"iiif3", 1001, 517, 256},
                          {"iiif", 200, 120, 256},
                          {"iiif3", 777, 1303, 128}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.width) + " x " +
                     std::to_string(c.height));
        VipsImage* noise = nullptr;
        ASSERT_EQ(0, vips_gaussnoise(&noise, c.width, c.height, nullptr));
        VipsImage* bytes = nullptr;
        ASSERT_EQ(0, vips_cast_uchar(noise, &bytes, nullptr));
        g_object_unref(noise);
        const std::string out = dir.sub("t" + std::to_string(k++));
        const int rc = vips_dzsave(bytes, out.c_str(), "layout",
                                   std::string(c.layout) == "iiif" ? VIPS_FOREIGN_DZ_LAYOUT_IIIF
                                                                   : VIPS_FOREIGN_DZ_LAYOUT_IIIF3,
                                   "tile_size", c.tile, "overlap", 0, "id", "http://h", nullptr);
        g_object_unref(bytes);
        ASSERT_EQ(0, rc) << vips_error_buffer();
        std::string text;
        {
            std::FILE* f = std::fopen((out + "/info.json").c_str(), "rb");
            ASSERT_NE(nullptr, f);
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            std::fclose(f);
        }
        IiifInfo info;
        std::string error;
        ASSERT_TRUE(Parse(text, &info, &error)) << error;
        EXPECT_TRUE(info.static_);
        EXPECT_GE(info.levels(), 1u);
        for (unsigned int n = 0; n < info.levels(); ++n)
            for (unsigned int row = 0; row < info.rows(n); ++row)
                for (unsigned int col = 0; col < info.columns(n); ++col) {
                    const std::string file = out + "/" + info.TilePath(n, col, row);
                    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
                }
    }
}

} // namespace
