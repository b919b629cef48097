// Scripted sessions: what a script may say, where its steps put the view,
// and the summary line a run ends with.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/play.h"
#include "drawing/view.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qview::PlayAction;
using qview::PlayCommand;

// Lines 1 to 3 are good (a comment, a blank line, a command): the bad line
// after them is line 4.
const std::string kHead = "# a tour\n\nsize 800x600\n";

TEST(PlayScript, BadLineIsRefusedWithItsNumber)
{
    struct Case {
        std::string text;
        int line;
        const char* says; // part of the reason
    };
    const Case cases[] = {
        {kHead + "jump 1 2 3", 4, "unknown command 'jump'"},
        {kHead + "Pan 1 2 3", 4, "unknown command"},
        {"view 1 0 0\r\nsettle\r\npan 1 2\r\n", 3, "pan takes"},
        {kHead + "pan 1 2 3 4", 4, "pan takes"},
        {kHead + "view 1 2", 4, "view takes"},
        {kHead + "view 1 2 3 4 5", 4, "view takes"},
        {kHead + "zoom 2", 4, "zoom takes"},
        {kHead + "settle now", 4, "settle takes"},
        {kHead + "size 800 600", 4, "size takes"},
        {kHead + "snap", 4, "file name"},
        {kHead + "snap  \t ", 4, "file name"},
        // Numbers: the whole word, finite.
        {kHead + "pan 1 x 3", 4, "'x' is not"},
        {kHead + "view 2 10 3e", 4, "'3e' is not"},
        {kHead + "view 1 0 0 ten", 4, "'ten' is not"},
        {kHead + "view inf 0 0", 4, "not a finite"},
        {kHead + "pan nan 0 3", 4, "not a finite"},
        {kHead + "pan 1e999 0 3", 4, "not a finite"},
        {kHead + "view 1 2e12 0", 4, "beyond"},
        {kHead + "pan 0 -2e12 1", 4, "beyond"},
        // The zoom range of the window, and factors no zoom range allows.
        {kHead + "view 0.00009 0 0", 4, "ZOOM"},
        {kHead + "view 10001 0 0", 4, "ZOOM"},
        {kHead + "view 0 0 0", 4, "ZOOM"},
        {kHead + "view -2 0 0", 4, "ZOOM"},
        {kHead + "zoom 0 5", 4, "FACTOR"},
        {kHead + "zoom -2 5", 4, "FACTOR"},
        {kHead + "zoom 1.01e8 5", 4, "FACTOR"},
        // Frame counts.
        {kHead + "pan 1 1 0", 4, "FRAMES"},
        {kHead + "pan 1 1 -3", 4, "FRAMES"},
        {kHead + "pan 1 1 2.5", 4, "FRAMES"},
        {kHead + "zoom 2 100001", 4, "FRAMES"},
        {kHead + "zoom 2 99999999999999999999", 4, "FRAMES"},
        // Frame sizes.
        {kHead + "size 0x600", 4, "size wants"},
        {kHead + "size 16385x600", 4, "size wants"},
        {kHead + "size 800x", 4, "size wants"},
        {kHead + "size x600", 4, "size wants"},
        {kHead + "size 800*600", 4, "size wants"},
        {kHead + "size 8x6x4", 4, "size wants"},
        {kHead + "size -8x6", 4, "size wants"},
        {kHead + "size +8x6", 4, "size wants"},
        // Past a NUL, strtod and fopen would see less than was written.
        {kHead + std::string("pan 1 2 3\0 9", 12), 4, "NUL"},
        {kHead + std::string("snap a.png\0.txt", 15), 4, "NUL"},
        // The first bad line is reported, wherever good ones follow.
        {kHead + "settle\n# x\nzoom 2 0\nsnap a.png\nzoom 2 0", 6, "FRAMES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qview::Script script;
        script.commands.resize(1);
        std::string error;
        EXPECT_FALSE(qview::ParseScript(c.text, &script, &error));
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(script.commands.size(), 1u) << "a refused script leaves nothing behind";
    }
}

TEST(PlayScript, ReadsEveryCommandAndItsLimits)
{
    const std::string text = "\xEF\xBB\xBF"
                             "size 16384X1\r\n"
                             "   # indented comment\n"
                             "\t view 0.0001 -5 1e3\n"
                             "view 10000 12.5 7 -30\n"
                             "pan -3.5 4 100000\n"
                             "zoom 1e-8 1\n"
                             "settle\n"
                             "snap  shots/frame one.png \r\n"
                             "size 1x1"; // no final newline
    qview::Script s;
    std::string error;
    ASSERT_TRUE(qview::ParseScript(text, &s, &error)) << error;
    ASSERT_EQ(s.commands.size(), 8u);
    const auto& c = s.commands;
    using Op = PlayCommand::Op;
    EXPECT_EQ(c[0].op, Op::Size);
    EXPECT_EQ(c[0].w, 16384);
    EXPECT_EQ(c[0].h, 1);
    EXPECT_EQ(c[1].op, Op::View);
    EXPECT_EQ(c[1].line, 3);
    EXPECT_EQ(c[1].zoom, 0.0001);
    EXPECT_EQ(c[1].x, -5.0);
    EXPECT_EQ(c[1].y, 1000.0);
    EXPECT_EQ(c[1].degrees, 0.0) << "the turn defaults to none";
    EXPECT_EQ(c[2].degrees, -30.0);
    EXPECT_EQ(c[3].op, Op::Pan);
    EXPECT_EQ(c[3].dx, -3.5);
    EXPECT_EQ(c[3].dy, 4.0);
    EXPECT_EQ(c[3].frames, 100000);
    EXPECT_EQ(c[4].op, Op::Zoom);
    EXPECT_EQ(c[4].factor, 1e-8);
    EXPECT_EQ(c[5].op, Op::Settle);
    EXPECT_EQ(c[6].op, Op::Snap);
    EXPECT_EQ(c[6].path, "shots/frame one.png");
    EXPECT_EQ(c[6].line, 8);
    EXPECT_EQ(c[7].line, 9);

    ASSERT_TRUE(qview::ParseScript("\n# nothing\n\n", &s, &error)) << error;
    EXPECT_TRUE(s.commands.empty());
}

TEST(PlayScript, LoadNamesTheFileAndRefusesLargeOnes)
{
    const qcheck::TempFolder temp;
    const fs::path dir = temp.dir();
    const std::string good = (dir / "good.txt").string(), bad = (dir / "bad.txt").string(),
                      big = (dir / "big.txt").string();
    std::ofstream(good) << "size 10x10\nsnap a.png\n";
    std::ofstream(bad) << "size 10x10\nsnap\n";
    // Comments only: the largest allowed, and one byte more (binary: no CR
    // added on Windows).
    const std::string edge = (dir / "edge.txt").string();
    std::ofstream(edge, std::ios::binary) << std::string(qview::kMaxScriptBytes - 1, '#') << "\n";
    std::ofstream(big, std::ios::binary) << std::string(qview::kMaxScriptBytes - 1, '#') << "\n\n";

    qview::Script s;
    std::string error;
    EXPECT_EQ(qview::LoadScript(edge, &s, &error), 0) << error;
    ASSERT_EQ(qview::LoadScript(good, &s, &error), 0) << error;
    EXPECT_EQ(s.commands.size(), 2u);
    struct Case {
        std::string path;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {bad, 2, "line 2: snap needs a file name"},
        {big, 2, "too large"},
        {(dir / "none.txt").string(), 3, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qview::LoadScript(c.path, &s, &error), c.status) << c.path;
        EXPECT_EQ(error.rfind(c.path + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // A folder opens as a file on Linux, and only its reading fails.
#if defined(_WIN32)
    EXPECT_EQ(qview::LoadScript(dir.string(), &s, &error), 3);
#else
    EXPECT_EQ(qview::LoadScript(dir.string(), &s, &error), 4);
#endif
    EXPECT_EQ(s.commands.size(), 2u) << "a failed load leaves the script as it was";
}

// Runs a script on a 4000 x 3000 image, fitted in a frame of 800 x 600.
class PlayRun : public ::testing::Test {
  protected:
    static constexpr unsigned int kW = 4000, kH = 3000;
    void Start(const std::string& text)
    {
        qview::Script s;
        std::string error;
        ASSERT_TRUE(qview::ParseScript(text, &s, &error)) << error;
        player_ = std::make_unique<qview::Player>(std::move(s));
        view_ = qview::FitView(kW, kH, frameW_, frameH_);
    }
    PlayAction Step() { return player_->Step(&view_, &frameW_, &frameH_, kW, kH); }
    // Steps until an action other than Draw (kept in after_); how many
    // Draws there were.
    int Draws(const std::function<void()>& each = nullptr)
    {
        int n = 0;
        for (;;) {
            const PlayAction a = Step();
            // Only a pan's or a zoom's frames are Draws, and only they move.
            if (a.kind != PlayAction::Kind::Draw) {
                EXPECT_FALSE(a.moving);
                after_ = a;
                return n;
            }
            EXPECT_TRUE(a.moving);
            ++n;
            if (each)
                each();
        }
    }
    // The image point at the frame's centre.
    void Centre(double* x, double* y) const
    {
        qview::ImagePoint(view_, kW, kH, frameW_ / 2.0, frameH_ / 2.0, x, y);
    }
    std::unique_ptr<qview::Player> player_;
    qview::View view_;
    int frameW_ = 800, frameH_ = 600;
    PlayAction after_;
};

TEST_F(PlayRun, StepsLandOnTheViewsTheScriptNames)
{
    Start("view 2 1000 700 390\n"
          "snap a.png\n"
          "size 500x301\n"
          "snap b.png\n"
          "view 0.5 2000 1500\n"
          "pan 100 -40 7\n"
          "snap p.png\n"
          "zoom 8 97\n"
          "snap z.png\n"
          "zoom 0.1 3\n"
          "settle\n"
          "snap c.png\n");
    double x, y;
    // Jumps draw nothing by themselves: the snap shows them.
    PlayAction a = Step();
    ASSERT_EQ(a.kind, PlayAction::Kind::Snap);
    EXPECT_EQ(a.path, "a.png");
    EXPECT_EQ(player_->line(), 2);
    Centre(&x, &y);
    EXPECT_NEAR(x, 1000.0, 1e-9);
    EXPECT_NEAR(y, 700.0, 1e-9);
    EXPECT_EQ(view_.zoom, 2.0);
    EXPECT_NEAR(view_.angle, 30.0, 1e-12) << "a turn as the window's keys keep it";
    EXPECT_FALSE(view_.fitted);

    // A set view keeps its point at the centre of the new frame.
    ASSERT_EQ(Step().kind, PlayAction::Kind::Snap);
    EXPECT_EQ(frameW_, 500);
    EXPECT_EQ(frameH_, 301);
    Centre(&x, &y);
    EXPECT_NEAR(x, 1000.0, 1e-9);
    EXPECT_NEAR(y, 700.0, 1e-9);

    // Pan: equal steps that move the picture right and up (y down in the
    // script), the total exact. The frame is unturned now, so image pixels
    // are frame pixels / 0.5.
    double lastX = 2000.0, lastY = 1500.0;
    const int pans = Draws([&] {
        Centre(&x, &y);
        EXPECT_NEAR(lastX - x, 200.0 / 7, 1e-9);
        EXPECT_NEAR(y - lastY, 80.0 / 7, 1e-9);
        lastX = x;
        lastY = y;
    });
    EXPECT_EQ(pans, 7);
    EXPECT_EQ(after_.kind, PlayAction::Kind::Snap);
    Centre(&x, &y);
    EXPECT_NEAR(x, 1800.0, 1e-9);
    EXPECT_NEAR(y, 1580.0, 1e-9);
    // The view before the pan, from the same jump.
    qview::View start = view_;
    start.zoom = 0.5;
    start.angle = 0.0;
    qview::LookAt(&start, kW, kH, 2000.0, 1500.0, frameW_, frameH_);
    EXPECT_EQ(view_.cx, start.cx + 100.0);
    EXPECT_EQ(view_.cy, start.cy + 40.0);

    // Zoom: geometric steps about the centre, the product exact at the end
    // however many steps it took.
    double lastZoom = view_.zoom;
    const double ratio = std::pow(8.0, 1.0 / 97);
    const int zooms = Draws([&] {
        EXPECT_NEAR(view_.zoom / lastZoom, ratio, 1e-12);
        lastZoom = view_.zoom;
        Centre(&x, &y);
        EXPECT_NEAR(x, 1800.0, 1e-6);
        EXPECT_NEAR(y, 1580.0, 1e-6);
    });
    EXPECT_EQ(zooms, 97);
    EXPECT_EQ(after_.kind, PlayAction::Kind::Snap);
    EXPECT_DOUBLE_EQ(view_.zoom, 4.0);
    EXPECT_EQ(Draws(), 3);
    EXPECT_DOUBLE_EQ(view_.zoom, 0.4);

    // Settle holds until the host says it is over.
    EXPECT_EQ(after_.kind, PlayAction::Kind::Settle);
    EXPECT_EQ(player_->line(), 11);
    EXPECT_EQ(Step().kind, PlayAction::Kind::Settle);
    player_->Settled();
    a = Step();
    EXPECT_EQ(a.kind, PlayAction::Kind::Snap);
    EXPECT_EQ(a.path, "c.png");
    EXPECT_EQ(Step().kind, PlayAction::Kind::Done);
    EXPECT_EQ(Step().kind, PlayAction::Kind::Done);
    EXPECT_TRUE(player_->done());
}

TEST_F(PlayRun, SizeRefitsAFittedView)
{
    Start("size 1000x1000\nsnap a.png\n");
    view_.alpha = 100;
    ASSERT_EQ(Step().kind, PlayAction::Kind::Snap);
    const qview::View fit = qview::FitView(kW, kH, 1000, 1000);
    EXPECT_DOUBLE_EQ(view_.zoom, fit.zoom);
    EXPECT_DOUBLE_EQ(view_.cx, 500.0);
    EXPECT_DOUBLE_EQ(view_.cy, 500.0);
    EXPECT_TRUE(view_.fitted);
    EXPECT_EQ(view_.alpha, 100) << "opacity is the user's, not the fit's";
}

TEST(PlayStats, SummaryTakesNearestRanks)
{
    struct Case {
        std::vector<double> ms; // in any order
        const char* times;
    };
    std::vector<double> hundreds;
    for (int i = 200; i >= 1; --i)
        hundreds.push_back(i * 0.5);
    const Case cases[] = {
        // Interpolating would give 5.5 and 9.9.
        {{5, 1, 9, 3, 7, 2, 8, 4, 10, 6}, "median 5.0 p99 10.0 max 10.0"},
        // Rank 100 and 198 of 200.
        {hundreds, "median 50.0 p99 99.0 max 100.0"},
        {{7.24}, "median 7.2 p99 7.2 max 7.2"},
        {{}, "median - p99 - max -"},
    };
    for (const Case& c : cases) {
        qview::PlayStats stats;
        for (std::size_t i = 0; i < c.ms.size(); ++i)
            stats.AddFrame(c.ms[i] / 1000.0, i % 3 == 0);
        stats.tilesLoaded = 830;
        stats.uploads = 829;
        stats.evictions = 120;
        stats.peakTextureBytes = std::uint64_t(311.5 * 1024 * 1024);
        const std::size_t standIns = (c.ms.size() + 2) / 3;
        EXPECT_EQ(stats.Summary(), "play: " + std::to_string(c.ms.size()) + " frames, frame ms " +
                                       c.times +
                                       ", tiles loaded 830, uploads 829, evictions 120, peak "
                                       "texture 311.5 MiB, frames with stand-ins " +
                                       std::to_string(standIns));
    }
}

// The moving frames' line has their times alone, and is left out without any.
TEST(PlayStats, MovingFramesAreSummedApart)
{
    qview::PlayStats stats;
    EXPECT_EQ(stats.MovingSummary(), "");
    stats.AddFrame(0.040, true, false);
    EXPECT_EQ(stats.MovingSummary(), "");
    stats.AddFrame(0.004, false, true, true);
    EXPECT_EQ(stats.MovingSummary(),
              "play: 1 moving frames (pans and zooms), ms median 4.0 p99 4.0 max 4.0; 0 with "
              "stand-ins; 0 without uploads, ms median - p99 - max -");
    // Moving or not, uploading or not, with stand-ins or not: only moving
    // frames count in the moving line's stand-ins, and only moving frames
    // without an upload are in its last set.
    struct Frame {
        double ms;
        bool standIn, moving, uploaded;
    };
    const Frame frames[] = {{2, true, true, false},   {3, false, true, false},
                            {30, true, false, false}, {9, true, true, true},
                            {50, false, false, true}, {1, true, false, false}};
    for (const Frame& f : frames)
        stats.AddFrame(f.ms / 1000.0, f.standIn, f.moving, f.uploaded);
    EXPECT_EQ(stats.MovingSummary(),
              "play: 4 moving frames (pans and zooms), ms median 3.0 p99 9.0 max 9.0; 2 with "
              "stand-ins; 2 without uploads, ms median 2.0 p99 3.0 max 3.0");
    EXPECT_EQ(stats.Summary().rfind("play: 8 frames, frame ms median 4.0 p99 50.0 max 50.0", 0),
              0u);
    EXPECT_NE(stats.Summary().find("frames with stand-ins 5"), std::string::npos)
        << stats.Summary();
}

} // namespace
