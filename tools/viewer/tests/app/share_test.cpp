// A view handed on: C's command and script line, and P's numbered frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/interactive.h"
#include "app/offscreen.h"
#include "app/play.h"
#include "app/sources.h"
#include "check.h"
#include "read_all.h"
#include "sources/decoder.h"
#include "sources/pattern.h"
#include "temp_folder.h"

#if !defined(_WIN32)
#include <wordexp.h>

#include "viewer_process.h"
#endif

namespace {

namespace fs = std::filesystem;

// The buffer is larger than the window on both sides, so one of its rows is 1000 pixels long, not
// 640. Code that reads the window back has to step by kFrameW and stop at kWinW.
constexpr int kFrameW = 1000, kFrameH = 700; // the offscreen buffer
constexpr int kWinW = 640, kWinH = 400;      // the window drawn into it

// The window's frame as a PNG decodes it: BGRA, top row first.
std::vector<std::uint8_t> WindowPixels(const qview::Offscreen& frame)
{
    const std::vector<std::uint8_t> rgba = frame.Read();
    std::vector<std::uint8_t> out(std::size_t(kWinW) * kWinH * 4);
    for (int y = 0; y < kWinH; ++y)
        for (int x = 0; x < kWinW; ++x) {
            // The buffer's rows run bottom-up and the window fills its lower left corner, so the
            // window's top row, y = 0, is buffer row 399 and starts at byte 399 * 1000 * 4.
            const std::uint8_t* p = rgba.data() + (std::size_t(kWinH - 1 - y) * kFrameW + x) * 4;
            std::uint8_t* q = out.data() + (std::size_t(y) * kWinW + x) * 4;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            // Alpha is forced to 255 here and in PngPixels, so comparing the two results compares
            // colour alone.
            q[3] = 255;
        }
    return out;
}

// Pixels of a written PNG (BGRA, top first); empty when it cannot be read.
std::vector<std::uint8_t> PngPixels(const std::string& path, int* w, int* h)
{
    std::unique_ptr<qview::BandSource> src;
    std::vector<std::uint8_t> px;
    std::string notice;
    // On failure *w and *h keep their old values. The tests start them at 0, so a PNG that cannot
    // be read also fails their size checks.
    if (qview::OpenImageSource(path, &src, &notice).error != qview::LoadError::None ||
        qview::ReadAll(*src, &px).error != qview::LoadError::None)
        return {};
    *w = int(src->width());
    *h = int(src->height());
    for (std::size_t i = 3; i < px.size(); i += 4)
        px[i] = 255;
    return px;
}

// The frame is opened before each test because Interactive draws into it and WindowPixels reads it
// back. A fatal failure in SetUp keeps the test body from running.
class Share : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(frame_.Open(kFrameW, kFrameH, &error)) << error;
    }
    qview::Offscreen frame_;
    qcheck::TempFolder tmp_;
};

// How a user gets to a view: each step a key, the wheel or a drag.
struct Moves {
    const char* name;
    void (*apply)(qview::Interactive&);
};
// Each entry is applied to a fresh Interactive, so entries do not build on one another, and its
// name marks the failures it causes. Fractional wheel steps and drags lead to zooms and centres
// that are not round numbers, which a command or script line printed with too few digits would
// lose.
const Moves kMoves[] = {
    {"fitted", [](qview::Interactive&) {}},
    {"zoomed, turned, panned",
     [](qview::Interactive& a) {
         a.Wheel(2.3, 100.0, 310.0);
         a.Press(qview::Key::Rotate);
         a.Press(qview::Key::Rotate);
         a.Drag(-37.25, 12.5);
         a.Press(qview::Key::PanUp);
     }},
    {"doubled, dragged, turned once",
     [](qview::Interactive& a) {
         a.DoubleClick(200.0, 150.0, false);
         a.Drag(-333.0, -409.0);
         a.Press(qview::Key::Rotate);
     }},
    {"doubled twice, dragged, turned three times",
     [](qview::Interactive& a) {
         a.DoubleClick(513.0, 77.0, false);
         a.DoubleClick(100.0, 390.0, false);
         a.Drag(123.0, -7.0);
         for (int i = 0; i < 3; ++i)
             a.Press(qview::Key::Rotate);
     }},
    {"wheel in fractions, turned back twice",
     [](qview::Interactive& a) {
         // Seven small steps, each at another point of the window, from (40, 30) to (400, 300).
         for (int i = 0; i < 7; ++i)
             a.Wheel(0.37, 40.0 + 60 * i, 30.0 + 45 * i);
         a.Press(qview::Key::RotateBack);
         a.Press(qview::Key::RotateBack);
         a.Drag(0.5, 0.25);
     }},
    {"1:1, turned back, translucent",
     [](qview::Interactive& a) {
         a.Press(qview::Key::OneToOne);
         a.Press(qview::Key::RotateBack);
         a.Press(qview::Key::AlphaDown);
         a.Drag(201.0, -55.0);
     }},
};

#if !defined(_WIN32)
// The command, split as a shell splits it (never running what it names).
std::vector<std::string> Words(const std::string& command)
{
    wordexp_t we;
    std::vector<std::string> out;
    // WRDE_NOCMD turns a command substitution into an error and WRDE_UNDEF does the same for an
    // unset variable, so a badly quoted name gives an empty list instead of being run or silently
    // shortened. The words are copied out before wordfree releases them.
    if (wordexp(command.c_str(), &we, WRDE_NOCMD | WRDE_UNDEF) != 0)
        return out;
    for (std::size_t i = 0; i < we.we_wordc; ++i)
        out.push_back(we.we_wordv[i]);
    wordfree(&we);
    return out;
}

// The noise image as a PNG: every pixel unlike its neighbours, so that a
// view off by a fraction of a pixel shows.
void WriteNoise(const std::string& path)
{
    const qview::Image& img = qcheck::SourceImage(qcheck::Source::Noise);
    std::vector<std::uint8_t> rgba(std::size_t(img.width) * img.height * 4);
    for (unsigned int y = 0; y < img.height; ++y)
        for (unsigned int x = 0; x < img.width; ++x) {
            // Both the channel order and the row order change on the way to WritePng: BGRA becomes
            // RGBA, and buffer row 0 takes the image's last row, 1099 of 1100.
            const std::uint8_t* p = img.at(x, img.height - 1 - y);
            std::uint8_t* q = rgba.data() + (std::size_t(y) * img.width + x) * 4;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = p[3];
        }
    ASSERT_TRUE(qview::WritePng(path, int(img.width), int(img.height), rgba));
}

// For each set of moves the window's pixels are taken first, then the shared command is split into
// words and run as a separate viewer process, and the PNG it leaves must match byte for byte. The
// image's name holds an apostrophe and spaces, so the command has to quote it correctly to get
// that far.
TEST_F(Share, TheCommandRunDrawsTheWindowsFrame)
{
    // A name a shell would split or unquote.
    const std::string image = tmp_.sub("it's a slide.png");
    WriteNoise(image);
    for (const Moves& m : kMoves) {
        SCOPED_TRACE(m.name);
        qview::OpenedImage opened;
        ASSERT_EQ(qview::OpenImage(image, &opened).error, qview::LoadError::None);
        qview::Interactive app(std::move(opened), "it's a slide.png", true);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        m.apply(app);
        app.Press(qview::Key::Navigator); // the picture alone: the frame the command draws
        // Capturing covers this key press alone, so the printed text can be compared whole: the
        // command, then the script line, each ending in a newline.
        testing::internal::CaptureStdout();
        app.Press(qview::Key::ShareView);
        const std::string printed = testing::internal::GetCapturedStdout();
        app.Draw();
        const std::vector<std::uint8_t> window = WindowPixels(frame_);
        const std::string command = app.ShareCommand();
        EXPECT_EQ(printed, command + "\n" + app.ShareScriptLine() + "\n");
        std::string copied;
        EXPECT_TRUE(app.TakeClipboard(&copied));
        EXPECT_EQ(copied, command);
        EXPECT_FALSE(app.TakeClipboard(&copied)) << "once per press";
        app.Stop();

        std::vector<std::string> words = Words(command);
        // An empty list from Words stops the test here, before words[0] and back() are used.
        ASSERT_GT(words.size(), 2u) << command;
        EXPECT_EQ(words[0], "quorl-view");
        EXPECT_EQ(words.back(), image) << command;
        // RunViewer gets the arguments without the program's name.
        words.erase(words.begin());
        qcheck::ViewerLaunch run;
        run.args = words;
        // The command names its output by a relative path, so the working directory decides that
        // view.png lands in the temporary folder.
        run.cwd = run.tmp = tmp_.path();
        run.log = tmp_.sub("log.txt");
        const qcheck::ViewerRun r = qcheck::RunViewer(run, 60);
        ASSERT_EQ(r.code, 0) << command << "\n" << r.output;
        int w = 0, h = 0;
        const std::vector<std::uint8_t> snap = PngPixels(tmp_.sub("view.png"), &w, &h);
        // Both sizes are fatal checks because the loop below indexes window by snap's length;
        // equal sizes make both 640 * 400 * 4 bytes.
        ASSERT_EQ(w, kWinW);
        ASSERT_EQ(h, kWinH);
        std::size_t differ = 0;
        // Counts bytes, not pixels: one pixel can add up to three. A count keeps the failure
        // message short where comparing the vectors would print their contents.
        for (std::size_t i = 0; i < snap.size(); ++i)
            differ += snap[i] != window[i] ? 1 : 0;
        EXPECT_EQ(differ, 0u) << command;
        // Removed so that the next set of moves cannot be compared with this one's picture.
        fs::remove(tmp_.sub("view.png"));
    }
}
#endif

// Works without starting a process: the script line is parsed and played on a fresh view, which
// must end up where the keys and the mouse took the window.
TEST_F(Share, TheScriptLinePutsTheViewBack)
{
    for (const Moves& m : kMoves) {
        SCOPED_TRACE(m.name);
        qview::Image img;
        ASSERT_TRUE(qview::MakeTestPattern(900, 500, &img));
        qview::Interactive app(qview::HeldSource(std::move(img)), "", true);
        ASSERT_EQ(app.Start(kWinW, kWinH), 0);
        m.apply(app);
        const std::string line = app.ShareScriptLine();
        EXPECT_NE(app.ShareCommand().find("--default-size 900x500"), std::string::npos)
            << "the generated image made again at its size: " << app.ShareCommand();
        qview::Script script;
        std::string error;
        ASSERT_TRUE(qview::ParseScript(line + "\n", &script, &error)) << line << ": " << error;
        qview::Player player(std::move(script));
        // Starting from the reset view means that zoom, centre and angle can match only if the
        // line sets them or the moves left them at their reset values. Alpha is copied over
        // beforehand and not compared.
        qview::View v = qview::ResetView(kWinW, kWinH);
        v.alpha = app.view().alpha;
        int w = kWinW, h = kWinH;
        player.Step(&v, &w, &h, 900, 500);
        // Zoom and angle must agree to within 4 units in the last place; the centre may be off by
        // 1e-9.
        EXPECT_DOUBLE_EQ(v.zoom, app.view().zoom) << line;
        EXPECT_NEAR(v.cx, app.view().cx, 1e-9) << line;
        EXPECT_NEAR(v.cy, app.view().cy, 1e-9) << line;
        EXPECT_DOUBLE_EQ(v.angle, app.view().angle) << line;
        app.Stop();
    }
}

TEST_F(Share, SavedFramesAreNumberedAndNeverOverwrite)
{
    qview::Image img;
    ASSERT_TRUE(qview::MakeTestPattern(900, 500, &img));
    qview::Interactive app(qview::HeldSource(std::move(img)), "", true);
    app.SetFrameFolder(tmp_.path());
    ASSERT_EQ(app.Start(kWinW, kWinH), 0);
    { // someone's file, in the way of the first number
        // The temporary stream is closed at the end of the statement, so the file is on disk
        // before the first save looks for a free number.
        std::ofstream(tmp_.sub("quorl-view-0001.png")) << "keep";
    }
    app.Wheel(3.0, 200.0, 100.0); // the overview shows: it is not in the saved frame
    // The key only asks for the frame; the next Draw writes the file and prints its path, which is
    // why capturing starts after the press.
    app.Press(qview::Key::SaveFrame);
    testing::internal::CaptureStdout();
    app.Draw();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(app.navigator().valid);
    // With the overview switched off, the window is drawn again to get the picture the saved file
    // should hold, although the overview was on the screen when it was saved.
    app.Press(qview::Key::Navigator);
    app.Draw();
    const std::vector<std::uint8_t> window = WindowPixels(frame_);
    EXPECT_EQ(app.lastSavedFrame(), tmp_.sub("quorl-view-0002.png"));
    EXPECT_EQ(printed, app.lastSavedFrame() + "\n");
    std::ifstream kept(tmp_.sub("quorl-view-0001.png"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    int w = 0, h = 0;
    // Comparing whole vectors also compares their sizes, so together with the width check below
    // this settles the height.
    EXPECT_EQ(PngPixels(app.lastSavedFrame(), &w, &h), window);
    EXPECT_EQ(w, kWinW);
    // Once per press: the next frame writes nothing, the next press 0003.
    app.Draw();
    EXPECT_FALSE(fs::exists(tmp_.sub("quorl-view-0003.png")));
    app.Press(qview::Key::SaveFrame);
    app.Draw();
    EXPECT_EQ(app.lastSavedFrame(), tmp_.sub("quorl-view-0003.png"));
    app.Stop();
}

} // namespace
