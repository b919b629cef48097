// Images from servers: the remote tile source on its own (tiles that come
// back at another size, bodies that are not images, reads the view left),
// and quorl-view given URLs as a user gives them, its frames compared with
// those of the same trees read from disk and its exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips.h>

#include "drawing/view.h"
#include "library_frame.h"
#include "remote/remote_source.h"
#include "remote/servers.h"
#include "sources/vips_common.h"
#include "temp_folder.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_scene.h"
#include "tiles/tile_workers.h"
#include "viewer_process.h"

namespace {

namespace fs = std::filesystem;
using qview::HttpSettings;
using qview::LoadError;
using qview::TileSource;

// Every pixel its own: x and y in the low bits of red and green, their high
// bits in blue.
VipsImage* CoordinateImage(int w, int h)
{
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 3;
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = std::uint8_t((x >> 8) | ((y >> 8) << 4));
        }
    VipsImage* raw =
        vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    vips_copy(raw, &out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    g_object_unref(raw);
    return out;
}

std::vector<std::uint8_t> SolidPng(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < px.size(); i += 3) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
    }
    VipsImage* img =
        vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    std::size_t n = 0;
    vips_pngsave_buffer(img, &buf, &n, nullptr);
    g_object_unref(img);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf),
                                  static_cast<std::uint8_t*>(buf) + n);
    g_free(buf);
    return out;
}

struct Pixels {
    int width = 0, height = 0, bands = 0;
    std::vector<std::uint8_t> bytes;
};

Pixels Decode(const std::string& file)
{
    Pixels p;
    VipsImage* img = vips_image_new_from_file(file.c_str(), nullptr);
    if (!img)
        return p;
    p.width = vips_image_get_width(img);
    p.height = vips_image_get_height(img);
    p.bands = vips_image_get_bands(img);
    std::size_t n = 0;
    void* mem = vips_image_write_to_memory(img, &n);
    p.bytes.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + n);
    g_free(mem);
    g_object_unref(img);
    return p;
}

// ---- The source on its own, against the fault server ----------------------

const char kInfo600x300[] =
    "{\"@context\": \"http://iiif.io/api/image/2/context.json\", \"@id\": \"x\", "
    "\"protocol\": \"http://iiif.io/api/image\", "
    "\"profile\": [\"http://iiif.io/api/image/2/level2.json\"], \"width\": 600, "
    "\"height\": 300, \"tiles\": [{\"width\": 256, \"scaleFactors\": [1, 2, 4]}]}";

std::vector<std::uint8_t> Bytes(const std::string& s)
{
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(RemoteSource, TilesArePlacedByTheRegionAskedFor)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    // Level 0 in 256-pixel tiles: columns 256, 256, 88 wide, rows 256, 44
    // high. The server answers the right edge tile at 90 x 260 (it rounds
    // its own way), and the bottom middle one with an HTML page as 200.
    const std::string regions[2][3] = {{"0,0,256,256", "256,0,256,256", "512,0,88,256"},
                                       {"0,256,256,44", "256,256,256,44", "512,256,88,44"}};
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col) {
            const std::string name = "img/" + regions[row][col] + "/full/0/default.jpg";
            const int w = col == 2 ? 90 : 256, h = col == 2 && row == 0 ? 260 : row ? 44 : 256;
            if (row == 1 && col == 1)
                server.AddFile(name, Bytes("<html>Status: 400</html>"), "image/jpeg");
            else
                server.AddFile(name,
                               SolidPng(w, h, std::uint8_t(40 * col), std::uint8_t(100 * row), 7),
                               "image/jpeg");
        }
    std::unique_ptr<TileSource> source;
    const qview::LoadResult opened =
        qview::OpenRemoteSource(server.url("/file/img/info.json"), HttpSettings(), &source);
    ASSERT_EQ(LoadError::None, opened.error) << opened.message;
    ASSERT_EQ(3u, source->levels());
    EXPECT_EQ(600u, source->level(0).width);
    EXPECT_EQ(75u, source->level(2).height);
    EXPECT_TRUE(source->opaque());

    // The top row, the odd tile scaled to its 88 x 256 place.
    std::vector<std::uint8_t> px(std::size_t(88) * 256 * 4);
    qview::LoadResult r = source->ReadRegion(0, 512, 0, 88, 256, px.data(), 88 * 4);
    ASSERT_EQ(LoadError::None, r.error) << r.message;
    for (std::size_t i = 0; i < px.size(); i += 4) {
        ASSERT_NEAR(7, px[i], 1) << i / 4;      // blue
        ASSERT_NEAR(0, px[i + 1], 1) << i / 4;  // green: row 0
        ASSERT_NEAR(80, px[i + 2], 1) << i / 4; // red: column 2
    }
    // The region across the first four tiles: the HTML body fails it, and
    // says so.
    px.assign(std::size_t(512) * 300 * 4, 0);
    r = source->ReadRegion(0, 0, 0, 512, 300, px.data(), 512 * 4);
    EXPECT_EQ(LoadError::Corrupt, r.error);
    EXPECT_NE(std::string::npos, r.message.find("not an image")) << r.message;
    // Without it, every pixel from the tile under it.
    r = source->ReadRegion(0, 0, 200, 256, 100, px.data(), 256 * 4);
    ASSERT_EQ(LoadError::None, r.error) << r.message;
    for (int y = 0; y < 100; ++y)
        ASSERT_EQ(y + 200 < 256 ? 0 : 100, px[std::size_t(y) * 256 * 4 + 1]) << y;
}

// Requests are counted against the tiles they were for: fetched for
// nothing until the view draws that place, counted once however often it
// is drawn, and a read served from memory costs nothing.
TEST(RemoteSource, RequestsForTilesNeverDrawnAreCounted)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    for (const char* region : {"0,0,256,256", "256,0,256,256", "512,0,88,256"})
        server.AddFile(std::string("img/") + region + "/full/0/default.jpg",
                       SolidPng(256, 256, 1, 2, 3), "image/png");
    std::unique_ptr<TileSource> source;
    ASSERT_EQ(
        LoadError::None,
        qview::OpenRemoteSource(server.url("/file/img/info.json"), HttpSettings(), &source).error);
    const auto* remote = static_cast<const qview::RemoteSource*>(source.get());
    const std::shared_ptr<const qview::RemoteTally> tally = remote->tally();
    std::vector<std::uint8_t> px(std::size_t(512) * 256 * 4);
    const auto read = [&](unsigned int x, unsigned int w) {
        return source->ReadRegion(0, x, 0, w, 256, px.data(), 512 * 4).error;
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::uint64_t requests, neverDrawn;
    };
    const Step steps[] = {
        {"two tiles read", [&] { EXPECT_EQ(LoadError::None, read(0, 512)); }, 2, 2},
        {"the first drawn", [&] { source->Shown(0, 0, 0, 256, 256); }, 2, 1},
        {"drawn again", [&] { source->Shown(0, 0, 0, 256, 256); }, 2, 1},
        {"read again, from memory", [&] { EXPECT_EQ(LoadError::None, read(0, 512)); }, 2, 1},
        {"a place never asked for drawn", [&] { source->Shown(0, 0, 256, 256, 44); }, 2, 1},
        {"the third read", [&] { EXPECT_EQ(LoadError::None, read(512, 88)); }, 3, 2},
        {"a region over both drawn", [&] { source->Shown(0, 200, 0, 400, 256); }, 3, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(step.requests, tally->requests.load());
        EXPECT_EQ(step.neverDrawn, tally->neverDrawn());
        EXPECT_EQ(step.neverDrawn, remote->remoteStats().neverDrawn);
    }
    const std::uint64_t none = tally->neverDrawn();
    const std::string line = qview::RemoteSummary(remote->remoteStats().http, 0, &none);
    EXPECT_NE(std::string::npos, line.find("; 0 requests for tiles never drawn")) << line;
}

// A remote pyramid ends at its first level within one server tile: the
// levels below it would be requests for pictures smaller than a tile.
TEST(RemoteSource, LevelsEndAtTheFirstWithinOneTile)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    const auto dzi = [](int w, int h) {
        return Bytes("<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" TileSize=\"254\" "
                     "Overlap=\"1\" Format=\"jpg\"><Size Width=\"" +
                     std::to_string(w) + "\" Height=\"" + std::to_string(h) + "\"/></Image>");
    };
    server.AddFile("wide.dzi", dzi(1000, 600), "application/xml");
    server.AddFile("dot.dzi", dzi(1, 1), "application/xml");
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    std::string deep = kInfo600x300;
    deep.replace(deep.find("[1, 2, 4]"), 9, "[1, 2, 4, 8, 16]");
    server.AddFile("deep/info.json", Bytes(deep), "application/json");
    struct Case {
        const char* path;
        unsigned int levels;
        qview::LevelSize last;
    };
    const Case cases[] = {
        {"/file/wide.dzi", 3, {250, 150}},      // of 11, down to 1 x 1
        {"/file/dot.dzi", 1, {1, 1}},           // one level, within a tile
        {"/file/img/info.json", 3, {150, 75}},  // as listed
        {"/file/deep/info.json", 3, {150, 75}}, // 1/8 and 1/16 left out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<TileSource> source;
        const qview::LoadResult opened =
            qview::OpenRemoteSource(server.url(c.path), HttpSettings(), &source);
        ASSERT_EQ(LoadError::None, opened.error) << opened.message;
        ASSERT_EQ(c.levels, source->levels());
        EXPECT_EQ(c.last.width, source->level(c.levels - 1).width);
        EXPECT_EQ(c.last.height, source->level(c.levels - 1).height);
    }
}

// A service's query (a token's place on some servers) goes with its tiles,
// for IIIF and Deep Zoom alike.
TEST(RemoteSource, TheQueryGoesWithTheTiles)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    server.AddFile("img/full/150,/0/default.jpg", SolidPng(150, 75, 1, 2, 3), "image/jpeg");
    server.AddFile("a.dzi",
                   Bytes("<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" "
                         "TileSize=\"256\" Overlap=\"0\" Format=\"png\"><Size Width=\"1\" "
                         "Height=\"1\"/></Image>"),
                   "application/xml");
    server.AddFile("a_files/0/0_0.png", SolidPng(1, 1, 9, 8, 7), "image/png");
    struct Case {
        std::string url, tile;
        unsigned int level;
    };
    const Case cases[] = {
        {"/file/img/info.json?token=t1", "/file/img/full/150,/0/default.jpg?token=t1", 2},
        {"/file/img?token=t2", "/file/img/full/150,/0/default.jpg?token=t2", 2},
        {"/file/a.dzi?token=t3", "/file/a_files/0/0_0.png?token=t3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::unique_ptr<TileSource> source;
        const qview::LoadResult opened =
            qview::OpenRemoteSource(server.url(c.url), HttpSettings(), &source);
        ASSERT_EQ(LoadError::None, opened.error) << opened.message;
        const qview::LevelSize s = source->level(c.level);
        std::vector<std::uint8_t> px(std::size_t(s.width) * s.height * 4);
        const qview::LoadResult r =
            source->ReadRegion(c.level, 0, 0, s.width, s.height, px.data(), s.width * 4);
        EXPECT_EQ(LoadError::None, r.error) << r.message;
        EXPECT_EQ(1, server.asks(c.tile));
    }
}

TEST(RemoteSource, AReadTheViewLeftIsAbandonedAndAskedAgain)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    // Its tiles are never answered.
    server.AddFile("stall/info.json", Bytes(kInfo600x300), "application/json");
    std::unique_ptr<TileSource> opened;
    ASSERT_EQ(LoadError::None,
              qview::OpenRemoteSource(server.url("/file/stall/info.json"), HttpSettings(), &opened)
                  .error);
    auto* remote = static_cast<qview::RemoteSource*>(opened.get());
    qview::TileRequests requests(qview::TileGrid::Of(*opened));
    // Cut as the server's tiles are: each of ours one request.
    ASSERT_EQ(256u, requests.grid().side());
    const std::vector<qview::TileKey> keys = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 1, 1}};
    const std::string first = "/file/stall/0,0,256,256/full/0/default.jpg";
    {
        qview::TileWorkers workers(*opened, requests, 4);
        requests.Replace(keys, {256, 150});
        for (int i = 0; i < 300 && server.stalled() < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(4, server.stalled());
        // The view moves on: the requests are cancelled in flight.
        requests.Replace({}, {256, 150});
        for (int i = 0; i < 300 && server.stalled() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, server.stalled());
        for (int i = 0; i < 300 && workers.stats().dropped < 4; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(4u, workers.stats().dropped);
        EXPECT_EQ(0u, workers.stats().failed);
        EXPECT_EQ(4u, remote->remoteStats().http.aborted);
        for (const qview::TileKey& key : keys)
            EXPECT_FALSE(requests.failed(key));
        // Wanted again: asked again.
        requests.Replace({keys[0]}, {256, 150});
        for (int i = 0; i < 300 && server.asks(first) < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(2, server.asks(first));
    }
    // Stopped workers take their requests off the wire too.
    for (int i = 0; i < 300 && server.stalled() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, server.stalled());
}

// Requests waiting behind the cap when the view leaves are never sent.
TEST(RemoteSource, NothingIsSentForATileTheViewHasLeft)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("stall/info.json", Bytes(kInfo600x300), "application/json");
    HttpSettings one;
    one.perHost = 1;
    std::unique_ptr<TileSource> source;
    ASSERT_EQ(LoadError::None,
              qview::OpenRemoteSource(server.url("/file/stall/info.json"), one, &source).error);
    auto* remote = static_cast<qview::RemoteSource*>(source.get());
    qview::TileRequests requests(qview::TileGrid::Of(*source));
    // Three tiles of ours, a server tile each; one goes out, and stalls.
    qview::TileWorkers workers(*source, requests, 3);
    requests.Replace({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}}, {300, 150});
    for (int i = 0; i < 300 && (server.stalled() < 1 || requests.inFlight() < 3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1, server.stalled());
    ASSERT_EQ(3u, requests.inFlight());
    requests.Replace({}, {300, 150});
    for (int i = 0; i < 300 && workers.stats().dropped < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(3u, workers.stats().dropped);
    EXPECT_EQ(2, server.requests()); // the description and the one tile
    const qview::HttpClient::Stats s = remote->remoteStats().http;
    EXPECT_EQ(3u, s.aborted);
    EXPECT_EQ(2u, s.unsent);
    EXPECT_EQ(2u, s.requests);
}

TEST(RemoteSource, AFailedTileIsReadAgainWhenWantedAgain)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    std::unique_ptr<TileSource> source;
    ASSERT_EQ(
        LoadError::None,
        qview::OpenRemoteSource(server.url("/file/img/info.json"), HttpSettings(), &source).error);
    EXPECT_TRUE(source->failuresPass());
    qview::TileRequests requests(qview::TileGrid::Of(*source));
    qview::TileWorkers workers(*source, requests, 1);
    // The coarsest level, one tile of 150 x 75 asked as the whole image.
    const qview::TileKey key{2, 0, 0};
    const std::string path = "/file/img/full/150,/0/default.jpg";
    qview::FinishedTile tile;
    const auto finish = [&] {
        for (int i = 0; i < 500; ++i) {
            if (workers.Pop(&tile))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    requests.Replace({key}, {300, 150});
    ASSERT_TRUE(finish());
    EXPECT_FALSE(tile.ok());
    EXPECT_NE(std::string::npos, tile.error.message.find("404")) << tile.error.message;
    EXPECT_TRUE(requests.failed(key));
    // Still wanted: not asked again.
    requests.ForgetFailures({key});
    requests.Replace({key}, {300, 150});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, server.asks(path));
    // The server has it now; the view left it and comes back.
    server.AddFile("img/full/150,/0/default.jpg", SolidPng(150, 75, 1, 2, 3), "image/jpeg");
    requests.ForgetFailures({});
    EXPECT_FALSE(requests.failed(key));
    requests.Replace({key}, {300, 150});
    ASSERT_TRUE(finish());
    EXPECT_TRUE(tile.ok()) << tile.error.message;
    EXPECT_EQ(2, server.asks(path));
}

// Jumps about a Deep Zoom tree through a proxy of 50 ms round trip: the
// requests in flight when the view jumps are aborted, those waiting behind
// the cap are never sent, nothing fails for it, and the last view is drawn
// whole and equal to the tree on disk.
TEST(RemoteSession, JumpsThroughAFarServerAbortWhatTheyLeave)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::TempFolder dir;
    const std::string root = dir.sub("root"), conf = dir.sub("conf");
    fs::create_directories(root);
    fs::create_directories(conf);
    constexpr int kW = 4000, kH = 3000;
    VipsImage* img = CoordinateImage(kW, kH);
    ASSERT_EQ(0, vips_dzsave(img, (root + "/dz").c_str(), "suffix", ".png", nullptr))
        << vips_error_buffer();
    g_object_unref(img);
    qcheck::Lighttpd server(conf, root, false);
    ASSERT_TRUE(server.ok()) << server.error();
    qcheck::DelayProxy proxy(server.port(), 25, 5);
    ASSERT_TRUE(proxy.ok());
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/dz.dzi";

    constexpr int kFw = 640, kFh = 480;
    qcheck::LibraryFrame frame(kFw, kFh);
    ASSERT_TRUE(frame.ok()) << frame.error();
    std::unique_ptr<TileSource> source;
    ASSERT_EQ(LoadError::None, qview::OpenRemoteSource(url, HttpSettings(), &source).error);
    const auto* remote = static_cast<const qview::RemoteSource*>(source.get());
    const std::shared_ptr<const qview::HttpClient> http = remote->client();
    const auto at = [&](double x, double y) {
        qview::View v;
        v.zoom = 1.0;
        qview::LookAt(&v, kW, kH, x, y, kFw, kFh);
        return v;
    };
    const std::uint8_t black[3] = {0, 0, 0};
    const double spots[][2] = {{500, 400},   {3500, 2600}, {3500, 400}, {500, 2600},
                               {2000, 1500}, {1000, 2000}, {3000, 1000}};
    qview::TileFrameInfo info;
    {
        qview::TileSceneSettings settings;
        qview::TileScene scene(std::move(source), settings);
        ASSERT_TRUE(scene.Prime(10.0));
        // Two frames at each place, about 20 ms: its tiles are on their way.
        for (const auto& s : spots) {
            for (int f = 0; f < 2; ++f) {
                scene.Draw({at(s[0], s[1])}, kFw, kFh, black);
                scene.WaitForTiles(0.01);
            }
        }
        const qview::View last = at(2222, 1111);
        for (int i = 0; i < 1000; ++i) {
            info = scene.Draw({last}, kFw, kFh, black);
            if (info.complete())
                break;
            scene.WaitForTiles(0.01);
        }
        std::string failures;
        for (const qview::TileFailure& f : scene.TakeFailures())
            failures += f.line() + "\n";
        EXPECT_TRUE(info.complete()) << failures;
        EXPECT_EQ(0u, scene.stats().residency.failures) << failures;
        EXPECT_EQ(0u, scene.stats().workers.failed);
        // The last view as drawn, each pixel the tree's own.
        const std::vector<std::uint8_t> rgba = frame.Read();
        for (int j = 0; j < kFh; j += 7)
            for (int i = 0; i < kFw; i += 7) {
                double x, y;
                ASSERT_TRUE(qview::ImagePoint(last, kW, kH, i + 0.5, j + 0.5, &x, &y));
                const int px = int(x), py = int(y);
                // Frame points and rows as glReadPixels gives them.
                const std::uint8_t* p = &rgba[(std::size_t(j) * kFw + i) * 4];
                ASSERT_EQ(std::uint8_t(px), p[0]) << i << "," << j;
                ASSERT_EQ(std::uint8_t(py), p[1]) << i << "," << j;
                ASSERT_EQ(std::uint8_t((px >> 8) | ((py >> 8) << 4)), p[2]) << i << "," << j;
            }
    }
    const qview::HttpClient::Stats s = http->stats();
    // Each jump left work behind; what had not gone out never did, and
    // what had was cut, at most the cap's worth a jump.
    EXPECT_GT(s.aborted, 0u);
    EXPECT_GT(s.unsent, 0u);
    EXPECT_LE(s.aborted - s.unsent, std::size(spots) * 6u);
    EXPECT_EQ(0u, s.failed);
    EXPECT_LE(std::uint64_t(proxy.requests()), s.requests + 1); // + the description
}

// --cache for a URL: the tiles a session fetched are the next one's without
// a request, per URL and headers; a damaged file is fetched again; the
// folder stays within its size; nothing secret is written.
TEST(RemoteCache, ASecondSessionsTilesComeFromDisk)
{
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    server.AddFile("img/info.json", Bytes(kInfo600x300), "application/json");
    const std::string tiles[2] = {"0,0,256,256/full/0/default.jpg",
                                  "256,0,256,256/full/0/default.jpg"};
    server.AddFile("img/" + tiles[0], SolidPng(256, 256, 10, 20, 30), "image/jpeg");
    server.AddFile("img/" + tiles[1], SolidPng(256, 256, 40, 50, 60), "image/jpeg");
    qcheck::TempFolder dir;
    const std::string url =
        "http://user:pa55w0rd@127.0.0.1:" + std::to_string(server.port()) + "/file/img/info.json";
    const auto session = [&](const std::vector<std::string>& headers, std::uint64_t bytes,
                             std::uint64_t* hits) {
        qview::RemoteSettings settings;
        settings.http.headers = headers;
        settings.cacheDir = dir.path();
        settings.cacheBytes = bytes;
        std::unique_ptr<TileSource> source;
        std::string notice;
        EXPECT_EQ(LoadError::None, qview::OpenRemoteSource(url, settings, &source, &notice).error);
        EXPECT_EQ("", notice);
        std::vector<std::uint8_t> px(std::size_t(512) * 256 * 4);
        const qview::LoadResult r = source->ReadRegion(0, 0, 0, 512, 256, px.data(), 512 * 4);
        EXPECT_EQ(LoadError::None, r.error) << r.message;
        EXPECT_EQ(30, px[0]);
        EXPECT_EQ(60, px[256 * 4]);
        *hits = static_cast<const qview::RemoteSource*>(source.get())->remoteStats().cacheHits;
    };
    const std::vector<std::string> token = {"Authorization: Bearer s3cret"};
    std::uint64_t hits = 0;
    session(token, 1 << 20, &hits);
    EXPECT_EQ(0u, hits);
    EXPECT_EQ(1, server.asks("/file/img/" + tiles[0]));
    session(token, 1 << 20, &hits);
    EXPECT_EQ(2u, hits);
    EXPECT_EQ(1, server.asks("/file/img/" + tiles[0]));
    // Other headers, other answers.
    session({"Authorization: Bearer other"}, 1 << 20, &hits);
    EXPECT_EQ(0u, hits);
    EXPECT_EQ(2, server.asks("/file/img/" + tiles[0]));

    const std::string folder = dir.sub("remote-tiles");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder))
        files.push_back(e.path().string());
    EXPECT_EQ(4u, files.size());
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (const char* secret : {"s3cret", "pa55w0rd", "127.0.0.1", "default.jpg"})
            EXPECT_EQ(std::string::npos, text.find(secret)) << f;
        EXPECT_EQ(0600u, unsigned(fs::status(f).permissions() & fs::perms::all)) << f;
    }
    // Damaged files are fetched again, not failed.
    for (const std::string& f : files)
        fs::resize_file(f, fs::file_size(f) - 7);
    session(token, 1 << 20, &hits);
    EXPECT_EQ(0u, hits);
    EXPECT_EQ(3, server.asks("/file/img/" + tiles[0]));
    // A bound of about one tile: the one used last stays.
    session(token, 1200, &hits);
    std::uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(folder))
        total += e.file_size();
    EXPECT_LE(total, 1200u);
    EXPECT_GT(total, 0u);
}

// ---- quorl-view given URLs --------------------------------------------------

class ServedImages : public ::testing::Test {
  protected:
    static constexpr int kW = 1500, kH = 1100;

    void SetUp() override
    {
        ASSERT_TRUE(qview::libvips::Start());
        root_ = dir_.sub("root");
        fs::create_directories(root_ + "/bad");
        VipsImage* img = CoordinateImage(kW, kH);
        ASSERT_NE(nullptr, img);
        // Deep Zoom in PNG tiles (lossless: equal pixel for pixel), with
        // libvips' default 254-pixel tiles and overlap 1; IIIF trees in jpg.
        ASSERT_EQ(0, vips_dzsave(img, (root_ + "/dz").c_str(), "suffix", ".png", nullptr))
            << vips_error_buffer();
        ASSERT_EQ(0,
                  vips_dzsave(img, (root_ + "/i2").c_str(), "layout", VIPS_FOREIGN_DZ_LAYOUT_IIIF,
                              "tile_size", 256, "suffix", ".jpg[Q=95]", nullptr))
            << vips_error_buffer();
        ASSERT_EQ(0,
                  vips_dzsave(img, (root_ + "/i3").c_str(), "layout", VIPS_FOREIGN_DZ_LAYOUT_IIIF3,
                              "tile_size", 256, "suffix", ".jpg[Q=95]", nullptr))
            << vips_error_buffer();
        g_object_unref(img);
        std::ofstream(root_ + "/bad/info.json") << "hello";
        fs::create_directories(root_ + "/empty");
        std::ofstream(root_ + "/empty/info.json");
        fs::create_directories(root_ + "/zero");
        std::ofstream(root_ + "/zero/info.json")
            << "{\"@context\": \"http://iiif.io/api/image/3/context.json\", \"id\": \"x\", "
               "\"type\": \"ImageService3\", \"protocol\": \"http://iiif.io/api/image\", "
               "\"profile\": \"level1\", \"width\": 0, \"height\": 10}";
        std::ofstream(root_ + "/bad.dzi") << "<Image/>";
        const std::string conf = dir_.sub("conf");
        fs::create_directories(conf);
        server_ = std::make_unique<qcheck::Lighttpd>(conf, root_, true);
        ASSERT_TRUE(server_->ok()) << server_->error();
    }

    qcheck::ViewerRun View(const std::vector<std::string>& args)
    {
        qcheck::ViewerLaunch launch;
        launch.args = args;
        launch.tmp = dir_.sub("tmp");
        fs::create_directories(launch.tmp);
        launch.log = dir_.sub("log-" + std::to_string(runs_++));
        launch.leakCheck = true;
        return qcheck::RunViewer(launch, 60);
    }

    // The full-size image as the IIIF tree at `tree` holds it: each
    // full-size tile decoded where its region says, written as a PNG.
    std::string Assembled(const std::string& tree)
    {
        std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3, 0);
        for (const auto& e : fs::directory_iterator(root_ + "/" + tree)) {
            int x, y, w, h, sw;
            const std::string region = e.path().filename().string();
            if (std::sscanf(region.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) != 4)
                continue;
            for (const auto& size : fs::directory_iterator(e.path())) {
                if (std::sscanf(size.path().filename().string().c_str(), "%d", &sw) != 1 || sw != w)
                    continue; // a scaled tile
                const Pixels t = Decode((size.path() / "0/default.jpg").string());
                EXPECT_EQ(w, t.width);
                EXPECT_EQ(h, t.height);
                for (int r = 0; r < h && r < t.height; ++r)
                    std::memcpy(px.data() + (std::size_t(y + r) * kW + x) * 3,
                                t.bytes.data() + std::size_t(r) * t.width * t.bands,
                                std::size_t(std::min(w, t.width)) * 3);
            }
        }
        VipsImage* img =
            vips_image_new_from_memory_copy(px.data(), px.size(), kW, kH, 3, VIPS_FORMAT_UCHAR);
        const std::string out = dir_.sub(tree + "-assembled.png");
        EXPECT_EQ(0, vips_pngsave(img, out.c_str(), nullptr));
        g_object_unref(img);
        return out;
    }

    qcheck::TempFolder dir_;
    std::string root_;
    std::unique_ptr<qcheck::Lighttpd> server_;
    int runs_ = 0;
};

TEST_F(ServedImages, OneToOneFramesEqualTheTreesOnDisk)
{
    struct Case {
        const char* what;
        std::vector<std::string> remote; // URL and options
        std::string local;
        const char* at; // a corner of tiles
    };
    const std::string dz = root_ + "/dz.dzi";
    const Case cases[] = {
        {"Deep Zoom over HTTP", {server_->url("/dz.dzi")}, dz, "508,254"},
        {"Deep Zoom over TLS",
         {"--cacert", server_->caFile(), server_->tlsUrl("/dz.dzi")},
         dz,
         "1016,762"},
        {"IIIF 2, its info.json", {server_->url("/i2/info.json")}, Assembled("i2"), "512,512"},
        {"IIIF 3, its base URI", {server_->url("/i3")}, Assembled("i3"), "1024,768"},
        {"IIIF 3 over TLS",
         {"--cacert", server_->caFile(), server_->tlsUrl("/i3/")},
         Assembled("i3"),
         "1280,1024"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = dir_.sub("remote" + std::to_string(k) + ".png");
        const std::string b = dir_.sub("local" + std::to_string(k) + ".png");
        ++k;
        const std::vector<std::string> frame = {"--size", "640x480", "--zoom",  "1",
                                                "--at",   c.at,      "--level", "0"};
        std::vector<std::string> args = {"--snapshot", a};
        args.insert(args.end(), frame.begin(), frame.end());
        args.insert(args.end(), c.remote.begin(), c.remote.end());
        const qcheck::ViewerRun ra = View(args);
        ASSERT_EQ(0, ra.code) << ra.output;
        std::vector<std::string> local = {"--snapshot", b};
        local.insert(local.end(), frame.begin(), frame.end());
        local.push_back(c.local);
        const qcheck::ViewerRun rb = View(local);
        ASSERT_EQ(0, rb.code) << rb.output;
        const Pixels pa = Decode(a), pb = Decode(b);
        ASSERT_EQ(640, pa.width);
        ASSERT_EQ(480, pa.height);
        EXPECT_TRUE(pa.bytes == pb.bytes);
    }
}

// iipsrv (IIIF 2 and Deep Zoom from a pyramidal TIFF) behind lighttpd's
// FastCGI, which spawns it: a 1:1 frame across tile corners equals the
// server's full-size tiles decoded and put side by side; its Deep Zoom,
// whose edge tiles are a pixel short and whose small levels are all one
// image, is drawn without a failed tile.
TEST(Iipsrv, FramesOfItsTiles)
{
    const char kIipsrv[] = "/usr/lib/iipimage-server/iipsrv.fcgi";
    if (!fs::exists(kIipsrv))
        GTEST_SKIP() << "no " << kIipsrv << " (Debian: iipimage-server)";
    ASSERT_TRUE(qview::libvips::Start());
    qcheck::TempFolder dir;
    const std::string images = dir.sub("images"), conf = dir.sub("conf");
    fs::create_directories(images);
    fs::create_directories(conf);
    constexpr int kW = 1500, kH = 1100;
    VipsImage* img = CoordinateImage(kW, kH);
    ASSERT_EQ(0, vips_tiffsave(img, (images + "/c.tif").c_str(), "tile", TRUE, "pyramid", TRUE,
                               "compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG, "Q", 95,
                               "tile_width", 256, "tile_height", 256, nullptr))
        << vips_error_buffer();
    g_object_unref(img);
    const std::string iip =
        "iip = ( \"socket\" => \"" + conf + "/iipsrv.sock\", \"bin-path\" => \"" + kIipsrv +
        "\", \"check-local\" => \"disable\", \"max-procs\" => 2, \"bin-environment\" => ( "
        "\"FILESYSTEM_PREFIX\" => \"" +
        images +
        "/\", \"URI_MAP\" => \"iiif=>IIIF\", "
        "\"LOGFILE\" => \"" +
        conf +
        "/iipsrv.log\", \"OMP_NUM_THREADS\" => \"1\" ) )\n"
        "fastcgi.server = ( \"/iiif/\" => ( iip ), \"/fcgi-bin/iipsrv.fcgi\" => ( iip ) )";
    qcheck::Lighttpd server(conf, images, false, iip);
    ASSERT_TRUE(server.ok()) << server.error();

    // The reference: every full-size tile as the server gives it.
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * 3, 0);
    {
        qview::HttpClient client{HttpSettings()};
        for (int y = 0; y < kH; y += 256)
            for (int x = 0; x < kW; x += 256) {
                const int w = std::min(256, kW - x), h = std::min(256, kH - y);
                const std::string tile = std::to_string(x) + "," + std::to_string(y) + "," +
                                         std::to_string(w) + "," + std::to_string(h);
                const qview::HttpResult r = client.Fetch(
                    server.url("/iiif/c.tif/" + tile + "/full/0/default.jpg"), 1 << 24);
                ASSERT_TRUE(r.ok()) << r.error;
                // A name of its own: libvips keeps what it loaded by name.
                const std::string file = dir.sub(tile + ".jpg");
                std::ofstream(file, std::ios::binary)
                    .write(reinterpret_cast<const char*>(r.body.data()),
                           std::streamsize(r.body.size()));
                const Pixels t = Decode(file);
                ASSERT_EQ(w, t.width) << tile;
                ASSERT_EQ(h, t.height) << tile;
                for (int row = 0; row < h; ++row)
                    std::memcpy(px.data() + (std::size_t(y + row) * kW + x) * 3,
                                t.bytes.data() + std::size_t(row) * w * t.bands,
                                std::size_t(w) * 3);
            }
    }
    const std::string reference = dir.sub("reference.png");
    {
        VipsImage* ref =
            vips_image_new_from_memory_copy(px.data(), px.size(), kW, kH, 3, VIPS_FORMAT_UCHAR);
        ASSERT_EQ(0, vips_pngsave(ref, reference.c_str(), nullptr));
        g_object_unref(ref);
    }
    const auto run = [&](const std::vector<std::string>& args) {
        qcheck::ViewerLaunch launch;
        launch.args = args;
        launch.tmp = dir.sub("tmp");
        fs::create_directories(launch.tmp);
        launch.log = dir.sub("log");
        launch.leakCheck = true;
        return qcheck::RunViewer(launch, 60);
    };
    const std::vector<std::string> frame = {"--size", "640x480", "--zoom",  "1",
                                            "--at",   "768,512", "--level", "0"};
    std::vector<std::string> a = {"--snapshot", dir.sub("remote.png")};
    std::vector<std::string> b = {"--snapshot", dir.sub("local.png")};
    a.insert(a.end(), frame.begin(), frame.end());
    b.insert(b.end(), frame.begin(), frame.end());
    a.push_back(server.url("/iiif/c.tif/info.json"));
    b.push_back(reference);
    const qcheck::ViewerRun ra = run(a);
    ASSERT_EQ(0, ra.code) << ra.output;
    EXPECT_NE(std::string::npos, ra.output.find(" 0 failed,")) << ra.output;
    const qcheck::ViewerRun rb = run(b);
    ASSERT_EQ(0, rb.code) << rb.output;
    const Pixels pa = Decode(dir.sub("remote.png")), pb = Decode(dir.sub("local.png"));
    ASSERT_EQ(640, pa.width);
    EXPECT_TRUE(pa.bytes == pb.bytes);
    // The same service named in the query: its tiles' paths go there too.
    std::vector<std::string> q = {"--snapshot", dir.sub("query.png")};
    q.insert(q.end(), frame.begin(), frame.end());
    q.push_back(server.url("/fcgi-bin/iipsrv.fcgi?IIIF=c.tif/info.json"));
    const qcheck::ViewerRun rq = run(q);
    ASSERT_EQ(0, rq.code) << rq.output;
    EXPECT_NE(std::string::npos, rq.output.find(" 0 failed,")) << rq.output;
    EXPECT_TRUE(Decode(dir.sub("query.png")).bytes == pb.bytes);

    for (const char* size : {"600x450", "1500x1100"}) {
        SCOPED_TRACE(size);
        const qcheck::ViewerRun dz = run({"--snapshot", dir.sub("dz.png"), "--size", size,
                                          server.url("/fcgi-bin/iipsrv.fcgi?DeepZoom=c.tif.dzi")});
        EXPECT_EQ(0, dz.code) << dz.output;
        EXPECT_NE(std::string::npos, dz.output.find(" 0 failed,")) << dz.output;
    }
}

TEST_F(ServedImages, ExitStatusesAndWhatIsNeverPrinted)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(qcheck::FreePort());
    const Case cases[] = {
        {{server_->url("/none/info.json")}, 3, "404"},
        {{server_->url("/none")}, 3, "404"},
        {{server_->url("/none.dzi")}, 3, "404"},
        {{refused + "/i2"}, 4, "onnect"},
        {{server_->tlsUrl("/i2")}, 4, "SSL"}, // the system's CAs do not know ours
        {{server_->url("/bad/info.json")}, 5, "not JSON"},
        {{server_->url("/empty")}, 5, "not JSON"},
        {{server_->url("/zero/")}, 5, "width"},
        {{server_->url("/bad.dzi")}, 5, "Deep Zoom"},
        {{"--cacert", server_->caFile(), server_->tlsUrl("/i2")}, 0, ""},
        // Secrets are sent, never shown.
        {{"--header", "X-Api-Key: t0ps3cret",
          "http://someone:pa55w0rd@127.0.0.1:" + std::to_string(server_->port()) +
              "/none/info.json"},
         3,
         "someone:***@"},
        {{"--header", "X-Api-Key t0ps3cret", server_->url("/i2")}, 2, "--header"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const qcheck::ViewerRun r = View(args);
        EXPECT_EQ(c.code, r.code) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.says)) << r.output;
        for (const char* secret : {"t0ps3cret", "pa55w0rd"})
            EXPECT_EQ(std::string::npos, r.output.find(secret)) << r.output;
    }
    // From a file, a header a line.
    const std::string headers = dir_.sub("headers");
    std::ofstream(headers) << "X-One: a\r\nX-Two: b\n\n";
    const qcheck::ViewerRun r = View({"--info", "--header", "@" + headers, server_->url("/i2")});
    EXPECT_EQ(0, r.code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("1500 x 1100")) << r.output;
}

} // namespace
