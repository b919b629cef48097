// A plain file too large for the texture budget, in the window: it streams
// into a tile store while its coarse levels show, then is shown tile by tile
// from the store, every pixel as in the file; with a cache folder the next
// open of the unchanged file reads the store and not the file; a cached store
// cut short is built again, one being written is left to its writer; and
// quorl-view itself, stopped by a signal or failing to write its store,
// leaves no store behind and says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <quorl/quorl.h>

#include "app/interactive.h"
#include "app/offscreen.h"
#include "app/play.h"
#include "app/sources.h"
#include "check.h"
#include "coded.h"
#include "drawing/view.h"
#include "store/streamed_store.h"
#include "store/tile_store.h"
#include "temp_folder.h"

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>

#include "viewer_process.h"
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kWinW = 640, kWinH = 480;
constexpr unsigned int kW = 1800, kH = 1300; // 4 x 3 blocks: 12 MiB at full size alone

using qcheck::Code;
using qcheck::PutCoded;
using qcheck::Rgb;

// A PNG of kW x kH whose every pixel says where it is (every `shift`ed
// colour differs, for a changed file).
void WriteCoded(const std::string& path, int shift = 0)
{
    std::vector<std::uint8_t> rgba(std::size_t(kW) * kH * 4);
    for (unsigned int y = 0; y < kH; ++y)
        for (unsigned int x = 0; x < kW; ++x) {
            const Rgb c = Code(x, y);
            std::uint8_t* p = &rgba[(std::size_t(kH - 1 - y) * kW + x) * 4]; // bottom-up
            p[0] = std::uint8_t(c.r + shift);
            p[1] = std::uint8_t(c.g);
            p[2] = std::uint8_t(c.b);
            p[3] = 255;
        }
    ASSERT_TRUE(qview::WritePng(path, int(kW), int(kH), rgba));
}

class NeverRead : public qview::BandSource {
  public:
    unsigned int width() const override { return kW; }
    unsigned int height() const override { return kH; }
    qview::LoadResult ReadRows(unsigned int, unsigned int, std::uint8_t*, std::size_t) override
    {
        return {qview::LoadError::Corrupt, "the file was read, not the cache"};
    }
};

class StreamedStore : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kWinW, kWinH, &error)) << error;
        WriteCoded(file_);
    }

    qview::TileSceneSettings Small() const
    {
        qview::TileSceneSettings s;
        s.budgetBytes = std::uint64_t(8) << 20;
        return s;
    }

    // Draws until the tiles are in, then checks a 1:1 view of the image's
    // centre pixel by pixel against the file's.
    void ExpectExact(qview::Interactive& app)
    {
        ASSERT_TRUE(app.tiles() != nullptr) << "not shown by tiles";
        ASSERT_TRUE(app.Press(qview::Key::OneToOne));
        app.Press(qview::Key::Navigator); // the picture alone, its corner too
        for (int i = 0; i < 500; ++i) {
            app.Draw();
            if (!app.wantsFrame())
                break;
            const_cast<qview::TileScene*>(app.tiles())->WaitForTiles(0.01);
        }
        ASSERT_FALSE(app.wantsFrame());
        const std::vector<std::uint8_t> rgba = frame_.Read();
        const qview::View& v = app.view();
        std::size_t wrong = 0, inside = 0;
        for (int j = 0; j < kWinH; ++j)
            for (int i = 0; i < kWinW; ++i) {
                double x, y;
                if (!qview::ImagePoint(v, kW, kH, i + 0.5, j + 0.5, &x, &y))
                    continue;
                ++inside;
                const Rgb c = Code(unsigned(x), unsigned(y));
                const std::uint8_t* p = &rgba[(std::size_t(j) * kWinW + i) * 4];
                wrong += (p[0] != c.r || p[1] != c.g || p[2] != c.b) ? 1 : 0;
            }
        EXPECT_EQ(inside, std::size_t(kWinW) * kWinH);
        EXPECT_EQ(wrong, 0u);
        if (wrong)
            qcheck::SaveFailure("streamed_store_one_to_one", kWinW, kWinH, rgba);
    }

    qview::Offscreen frame_;
    const qcheck::TempFolder temp_;
    const std::string dir_ = temp_.path(), file_ = dir_ + "/coded.png";
};

TEST_F(StreamedStore, TooLargeForTheBudgetIsShownByTilesFromTheStore)
{
    ASSERT_TRUE(qview::NeedsStore(kW, kH, Small().budgetBytes));
    qview::OpenedImage img;
    ASSERT_EQ(qview::OpenImage(file_, &img).error, qview::LoadError::None);
    ASSERT_TRUE(img.bands) << "a PNG streams";
    qview::Interactive app(std::move(img), "coded.png", true, Small());
    ASSERT_EQ(app.Start(kWinW, kWinH), 0);
    ExpectExact(app);
    EXPECT_LE(app.tiles()->stats().residency.peakBytes, Small().budgetBytes);
    app.Stop();
}

// Coded rows, each band decoded into whatever memory the caller gives.
class CodedRows : public qview::BandSource {
  public:
    unsigned int width() const override { return kW; }
    unsigned int height() const override { return kH; }
    qview::LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                               std::size_t stride) override
    {
        for (unsigned int j = 0; j < rows; ++j)
            for (unsigned int x = 0; x < kW; ++x) {
                PutCoded(dst + stride * j + std::size_t(x) * 4, x, y + j);
            }
        return {};
    }
};

// The tee writes the caller's rows without a copy, so it must be done with
// them when ReleaseRows returns: every band here goes into memory freed
// right after (ASan sees a read after that), and its rows then scribbled
// over would show in the store.
TEST_F(StreamedStore, TheTeeIsDoneWithTheRowsWhenReleaseRowsReturns)
{
    qview::StoreWrite write;
    std::unique_ptr<qview::TileSource> cached;
    CodedRows rows;
    ASSERT_EQ(qview::StartStore("", "", rows, &cached, &write).error, qview::LoadError::None);
    {
        qview::StoreTee tee(std::make_unique<CodedRows>(), *write.writer);
        const std::size_t stride = std::size_t(kW) * 4 + 8; // not the store's own
        for (unsigned int y = 0; y < kH; y += 300) {
            const unsigned int n = std::min(300u, kH - y);
            std::vector<std::uint8_t> band(stride * n);
            ASSERT_EQ(tee.ReadRows(y, n, band.data(), stride).error, qview::LoadError::None);
            tee.ReleaseRows();
            std::fill(band.begin(), band.end(), std::uint8_t(0));
        }
        ASSERT_EQ(tee.Finish().error, qview::LoadError::None);
    }
    std::unique_ptr<qview::TileSource> store;
    ASSERT_EQ(qview::FinishStore(std::move(write), 1, &store).error, qview::LoadError::None);
    EXPECT_TRUE(store->opaque());
    std::vector<std::uint8_t> tile(std::size_t(qview::kTileSide) * qview::kTileSide * 4);
    std::size_t wrong = 0;
    for (unsigned int ty = 0; ty < kH; ty += qview::kTileSide)
        for (unsigned int tx = 0; tx < kW; tx += qview::kTileSide) {
            const unsigned int w = std::min(qview::kTileSide, kW - tx),
                               h = std::min(qview::kTileSide, kH - ty);
            ASSERT_EQ(store->ReadRegion(0, tx, ty, w, h, tile.data(), std::size_t(w) * 4).error,
                      qview::LoadError::None);
            for (unsigned int j = 0; j < h; ++j)
                for (unsigned int i = 0; i < w; ++i) {
                    const Rgb c = Code(tx + i, ty + j);
                    const std::uint8_t* p = &tile[(std::size_t(j) * w + i) * 4];
                    wrong += (p[0] != c.b || p[1] != c.g || p[2] != c.r || p[3] != 255) ? 1 : 0;
                }
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(StreamedStore, CacheServesTheUnchangedFileOnly)
{
    const std::string cache = dir_ + "/cache";
    {
        qview::OpenedImage img;
        ASSERT_EQ(qview::OpenImage(file_, &img).error, qview::LoadError::None);
        qview::Interactive app(std::move(img), "coded.png", true, Small());
        app.SetCacheFolder(cache);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        app.Stop();
    }
    // The same file again: its pixels come from the store alone.
    auto reopen = [&](int* status) {
        qview::OpenedImage img;
        img.path = file_;
        img.bands = std::make_unique<NeverRead>();
        auto app = std::make_unique<qview::Interactive>(std::move(img), "coded.png", true, Small());
        app->SetCacheFolder(cache);
        *status = app->Start(kWinW, kWinH);
        return app;
    };
    int status = -1;
    {
        auto app = reopen(&status);
        ASSERT_EQ(status, 0);
        ExpectExact(*app);
        app->Stop();
    }
    // Changed (size or time): the store is not taken, the file is read.
    WriteCoded(file_, 1);
    fs::last_write_time(fs::u8path(file_),
                        fs::last_write_time(fs::u8path(file_)) + std::chrono::seconds(5));
    {
        auto app = reopen(&status);
        EXPECT_EQ(status, int(qview::LoadError::Corrupt));
        app->Stop();
    }
}

// A script starts once the image is in: frames shown while it streams
// (the window's) do not play it, so its settle waits for the tiles of the
// store, and its snap shows them.
TEST_F(StreamedStore, ScriptStartsWhenTheImageIsIn)
{
    qview::OpenedImage img;
    ASSERT_EQ(qview::OpenImage(file_, &img).error, qview::LoadError::None);
    qview::Interactive app(std::move(img), "coded.png", true, Small());
    app.SetPresenter([] { return true; }, 0.0, 1.0); // a frame after every band
    qview::Script script;
    std::string error;
    const std::string snap = dir_ + "/snap.png";
    ASSERT_TRUE(qview::ParseScript("view 1 900 650\nsettle\nsnap " + snap + "\n", &script, &error))
        << error;
    app.SetScript(std::move(script));
    ASSERT_EQ(app.Start(kWinW, kWinH), 0);
    for (int i = 0; i < 5000 && !app.finished(); ++i)
        app.Draw();
    ASSERT_TRUE(app.finished());
    qview::Image shot;
    ASSERT_EQ(qview::LoadImageFile(snap, &shot).error, qview::LoadError::None);
    ASSERT_EQ(shot.width, unsigned(kWinW));
    std::size_t wrong = 0;
    for (unsigned int j = 0; j < shot.height; ++j)
        for (unsigned int i = 0; i < shot.width; ++i) {
            const Rgb c = Code(900 - kWinW / 2 + i, 650 - kWinH / 2 + j);
            const std::uint8_t* p = shot.at(i, j); // BGRA
            wrong += (p[2] != c.r || p[1] != c.g || p[0] != c.b) ? 1 : 0;
        }
    EXPECT_EQ(wrong, 0u);
    app.Stop();
}

TEST_F(StreamedStore, ACachedStoreCutShortIsBuiltAgainAndOneInUseIsLeftAlone)
{
    const std::string cache = dir_ + "/cache";
    const auto open = [&](qview::StoreWrite* write) {
        std::unique_ptr<qview::TileSource> cached;
        NeverRead never;
        const qview::LoadResult r = qview::StartStore(file_, cache, never, &cached, write);
        EXPECT_EQ(r.error, qview::LoadError::None) << r.message;
        return cached;
    };
    {
        qview::OpenedImage img;
        ASSERT_EQ(qview::OpenImage(file_, &img).error, qview::LoadError::None);
        qview::Interactive app(std::move(img), "coded.png", true, Small());
        app.SetCacheFolder(cache);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        app.Stop();
    }
    qview::StoreWrite write;
    ASSERT_TRUE(open(&write)) << "the whole store is read";
    // Cut as a viewer killed while writing would leave it, under an index
    // that says more: rebuilt where it was, not shown with blank tiles.
    const fs::path data = fs::u8path(write.folder) / "tiles.bin";
    fs::resize_file(data, fs::file_size(data) / 2);
    EXPECT_FALSE(open(&write));
    ASSERT_TRUE(write.writer) << "no store started";
    EXPECT_FALSE(write.temp) << "built elsewhere than in the cache";
    // While it is being written, another viewer builds its own.
    qview::StoreWrite other;
    EXPECT_FALSE(open(&other));
    ASSERT_TRUE(other.writer);
    EXPECT_TRUE(other.temp);
    EXPECT_NE(other.notice.find("another viewer"), std::string::npos) << other.notice;
}

#if !defined(_WIN32)
std::size_t Entries(const std::string& dir)
{
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(fs::u8path(dir), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

TEST_F(StreamedStore, TheViewerStoppedBySignalLeavesNoStore)
{
    const std::string tmp = dir_ + "/tmp", err = dir_ + "/stderr.txt";
    fs::create_directories(fs::u8path(tmp));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        // 8000 x 6000 generated, streamed into a temporary store (256 MiB
        // in all): stopped as soon as its data is on the disk.
        qcheck::ViewerLaunch launch;
        launch.args = {"--snapshot", dir_ + "/never.png", "--size", "64x48",  "--default-size",
                       "8000x6000",  "--texture-budget",  "8",      "--quiet"};
        launch.tmp = tmp;
        launch.log = err;
        launch.fileLimit = rlim_t(128) << 20;
        launch.writesFail = true;
        const pid_t pid = qcheck::StartViewer(launch);
        ASSERT_GT(pid, 0);
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(fs::u8path(tmp), ec))
                seen = seen || (e.path().filename() == "tiles.bin" && e.file_size(ec) > 0);
            if (!seen)
                ::usleep(500);
        }
        EXPECT_TRUE(seen) << "no store seen being written";
        ::kill(pid, sig);
        const qcheck::ViewerRun r = qcheck::FinishViewer(pid, err, 60);
        EXPECT_TRUE(r.signalled && r.code == 128 + sig) << "status " << r.code << ": " << r.output;
        EXPECT_TRUE(fs::is_empty(fs::u8path(tmp))) << Entries(tmp) << " files left";
    }
}

TEST_F(StreamedStore, TheViewerFailingToWriteItsStoreSaysWhyAndExitsOne)
{
    // Every file bounded to 1 MiB: the store cannot be written to the end.
    const std::string cache = dir_ + "/cache", tmp = dir_ + "/tmp", err = dir_ + "/stderr.txt";
    fs::create_directories(fs::u8path(tmp));
    qcheck::ViewerLaunch launch;
    launch.args = {"--snapshot", dir_ + "/never.png", "--size", "64x48", "--texture-budget",
                   "8",          "--cache",           cache,    file_};
    launch.tmp = tmp;
    launch.log = err;
    launch.fileLimit = rlim_t(1) << 20;
    launch.writesFail = true;
    const qcheck::ViewerRun r = qcheck::RunViewer(launch, 120);
    const std::string& said = r.output;
    EXPECT_TRUE(!r.signalled && r.code == 1) << "status " << r.code << ": " << said;
    EXPECT_NE(said.find(cache), std::string::npos) << said;
    EXPECT_NE(said.find("tiles.bin"), std::string::npos) << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;
    EXPECT_EQ(Entries(cache), 1u) << "more than the lock file left in the cache";
    EXPECT_TRUE(fs::is_empty(fs::u8path(tmp)));
    EXPECT_FALSE(fs::exists(fs::u8path(dir_ + "/never.png")));
}
#endif

} // namespace
