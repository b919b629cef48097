// Bad input across every export: no instance, unknown handles, released and
// handed-out-again handles, rows and columns beyond the grid, refused
// strides, edge sizes and non-finite placement. Each case gets its
// documented result, leaves no GL error and changes nothing else.
#include "fixture.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>

namespace {

using qtest::GlCall;
using qtest::HostImage;

// SetUp hands out handles 1, 2 and 3 and then releases 3, so the next two creations must return 3
// and 4. RefusedCallsChangeNothing ends by checking exactly that, which shows that no refused call
// took or freed a handle. Adding an image to SetUp shifts this value and the literal handles in
// the case table.
constexpr unsigned int kNever = 4; // next free is 3; 4 was never handed out

// Holds three images in the three states a handle can be in after Init: live, reused and released.
// Tests compare Snapshot before and after a call to find a change in one of them.
class BadInputTest : public qtest::QuorlTest {
  protected:
    void SetUp() override
    {
        QuorlTest::SetUp();
        ASSERT_TRUE(api->Init());
        // 1: live, every block uploaded, placement set.
        witness = qtest::CreateAndUpload(*api, img);
        // These values differ from the ones the refused calls pass, such as Translate(1, 1, 1) or
        // Alpha(1), so a setter that hit the wrong image would alter the snapshot.
        api->Translate(witness, 5, 6, 7);
        api->Rotate(witness, 1, 2, 3);
        api->Scale(witness, 0.5f, 0.25f, 0);
        api->Alpha(witness, 77);
        // 2: handed out again, over a 513 x 2 record that had a late texture.
        again = api->Create(513, 2);
        api->Destroy(again);
        // A released handle still accepts uploads into its old grid. 513 pixels make columns 0 and
        // 1, the second one pixel wide, and the next Create must replace that grid with a single
        // 40 x 30 block under the same handle.
        api->SetBlockPtr(again, 0, 1, img.at(0, 0), img.stride);
        ASSERT_EQ(api->Create(40, 30), again);
        // 3: released; its record (600 x 100) stays reachable.
        released = qtest::CreateAndUpload(*api, img600);
        api->Destroy(released);
        // The lambdas in the case table cannot reach the fixture's members and use the literals 1,
        // 2 and 3, so the numbering is pinned here.
        ASSERT_EQ(witness, 1u);
        ASSERT_EQ(again, 2u);
        ASSERT_EQ(released, 3u);
        ASSERT_TRUE(qtest::DrainGlErrors().empty());
    }

    // Everything the exports can tell about the three images.
    std::string Snapshot()
    {
        std::string s;
        for (unsigned int h : {witness, again, released}) {
            s += std::to_string(api->GetHBlocks(h)) + "x" + std::to_string(api->GetVBlocks(h));
            for (unsigned int r = 0; r < api->GetVBlocks(h); ++r)
                for (unsigned int c = 0; c < api->GetHBlocks(h); ++c) {
                    unsigned int x = 0, y = 0, w = 0, hh = 0;
                    api->GetBlockDem(h, r, c, &x, &y, &w, &hh);
                    s += " " + std::to_string(x) + "," + std::to_string(y) + "," +
                         std::to_string(w) + "," + std::to_string(hh);
                }
            // Placement, opacity and textures have no getter here, so they are observed through
            // the GL calls a draw makes.
            qtest::GlRecording rec;
            api->Draw(h);
            for (const GlCall& c : rec.Stop()) {
                s += "\n  " + c.ToString();
                // A draw may bind a name whose texture has been deleted, and the recorded call
                // alone would look the same. The lookup runs after the recording has stopped, so
                // it does not appear in it.
                if (c.name == "glBindTexture" && c.args[1] != 0 && !glIsTexture(GLuint(c.args[1])))
                    s += " (not alive)";
            }
            s += "\n";
        }
        return s;
    }

    // 1300 x 700 gives 3 columns and 2 rows of 512-pixel blocks, the last being 276 x 188. The 600
    // x 100 image below gives 2 columns and 1 row, the last block being 88 wide. The table's
    // out-of-grid indices follow from these sizes.
    HostImage img = qtest::PatternImage(1300, 700);
    HostImage img600 = qtest::PatternImage(600, 100);
    unsigned int witness = 0, again = 0, released = 0;
};

// The call returns what it observed as text, so cases with several results of different types
// compare against one string.
struct Case {
    const char* name;
    std::function<std::string(const qtest::QuorlApi&, const HostImage&)> call;
    const char* result;
    std::size_t reports; // strides below the block's row, reported in debug builds
};

// Smallest power of two not below v, the texture side expected for a block side: 511 gives 512 and
// 1 gives 1. Block sides are at most 512, and the doubling relies on v being no more than 2^31.
unsigned int Pow2(unsigned int v)
{
    unsigned int p = 1;
    while (p < v)
        p *= 2;
    return p;
}

std::string B(bool v)
{
    return v ? "true" : "false";
}

// The outputs start at 9 because 0 is a valid block position. A refused query must leave them
// alone and therefore reads "false 9,9,9,9".
std::string Dem(const qtest::QuorlApi& q, unsigned int h, unsigned int r, unsigned int c)
{
    unsigned int x = 9, y = 9, w = 9, hh = 9;
    const bool ok = q.GetBlockDem(h, r, c, &x, &y, &w, &hh);
    return B(ok) + " " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) +
           "," + std::to_string(hh);
}

// Stands in for the result of exports that return nothing; such cases are judged by the snapshot
// and the GL recording alone.
std::string Void()
{
    return "void";
}

const float kNan = std::nanf("");

// Calls that must come back refused or empty-handed and change nothing.
const Case kRefused[] = {
    {"handle 0: blocks",
     [](auto& q, auto&) { return std::to_string(q.GetHBlocks(0) + q.GetVBlocks(0)); }, "0", 0},
    {"handle 0: block", [](auto& q, auto&) { return Dem(q, 0, 0, 0); }, "false 9,9,9,9", 0},
    {"handle 0: upload",
     [](auto& q, auto& i) { return B(q.SetBlockPtr(0, 0, 0, i.at(0, 0), i.stride)); }, "false", 0},
    {"handle 0: destroy",
     [](auto& q, auto&) {
         q.Destroy(0);
         return Void();
     },
     "void", 0},
    {"handle 0: placement and draw",
     [](auto& q, auto&) {
         q.Translate(0, 1, 1, 1);
         q.Rotate(0, 1, 1, 1);
         q.Scale(0, 2, 2, 1);
         q.Alpha(0, 1);
         q.Draw(0);
         return Void();
     },
     "void", 0},
    {"never handed out: every export",
     [](auto& q, auto& i) {
         q.Destroy(kNever);
         q.Translate(kNever, 1, 1, 1);
         q.Rotate(kNever, 1, 1, 1);
         q.Scale(kNever, 9, 9, 1);
         q.Alpha(kNever, 1);
         q.Draw(kNever);
         return std::to_string(q.GetHBlocks(kNever) + q.GetVBlocks(kNever)) + " " +
                Dem(q, kNever, 0, 0) + " " + B(q.SetBlockPtr(kNever, 0, 0, i.at(0, 0), i.stride));
     },
     "0 false 9,9,9,9 false", 0},
    {"0xFFFFFFFF: every export",
     [](auto& q, auto& i) {
         // As a signed number this handle is -1, and adding 1 wraps it to 0, so it catches range
         // checks that do either.
         const unsigned int h = 0xFFFFFFFFu;
         q.Destroy(h);
         q.Translate(h, 1, 1, 1);
         q.Rotate(h, 1, 1, 1);
         q.Scale(h, 9, 9, 0);
         q.Alpha(h, 1);
         q.Draw(h);
         return std::to_string(q.GetHBlocks(h) + q.GetVBlocks(h)) + " " + Dem(q, h, 0, 0) + " " +
                B(q.SetBlockPtr(h, 0, 0, i.at(0, 0), i.stride));
     },
     "0 false 9,9,9,9 false", 0},
    {"witness: rows and columns at and beyond the grid",
     [](auto& q, auto&) {
         // Row 2 and column 3 are the first ones outside the 2 x 3 grid. With 0xFFFFFFFF, a check
         // written as row + 1 <= rows would wrap to 0 and let the row through.
         return Dem(q, 1, 2, 0) + " " + Dem(q, 1, 0, 3) + " " + Dem(q, 1, 0xFFFFFFFFu, 0) + " " +
                Dem(q, 1, 0, 0xFFFFFFFFu) + " " + Dem(q, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
     },
     "false 9,9,9,9 false 9,9,9,9 false 9,9,9,9 false 9,9,9,9 false 9,9,9,9", 0},
    {"released: rows and columns beyond its grid",
     [](auto& q, auto& i) {
         // A released image keeps its bounds: its grid is one row of two columns, so row 1 and
         // column 2 are the first outside.
         return Dem(q, 3, 1, 0) + " " + Dem(q, 3, 0, 2) + " " +
                B(q.SetBlockPtr(3, 1, 0, i.at(0, 0), i.stride)) + " " +
                B(q.SetBlockPtr(3, 0, 0xFFFFFFFFu, i.at(0, 0), i.stride));
     },
     "false 9,9,9,9 false 9,9,9,9 false false", 0},
    {"handed out again: the old grid's blocks are gone",
     [](auto& q, auto& i) {
         return Dem(q, 2, 0, 1) + " " + B(q.SetBlockPtr(2, 0, 1, i.at(0, 0), i.stride));
     },
     "false 9,9,9,9 false", 0},
    {"released: refused strides and null pixels",
     [](auto& q, auto& i) {
         std::string s;
         // Column 1 is 600 - 512 = 88 pixels wide and needs 352 bytes per row. The two expected
         // reports belong to 351 and 1, which are positive but too short; zero, negative strides
         // and null pixels are refused without one.
         for (int stride : {0, -1, INT_MIN, 88 * 4 - 1, 1})
             s += B(q.SetBlockPtr(3, 0, 1, i.at(0, 0), stride)) + " ";
         return s + B(q.SetBlockPtr(3, 0, 1, nullptr, i.stride));
     },
     "false false false false false false", 2},
    {"destroy twice",
     [](auto& q, auto&) {
         // SetUp has already released handle 3, so both calls are repeats. If a repeat listed the
         // handle as free again, the creations at the end of the test would return 3 twice.
         q.Destroy(3);
         q.Destroy(3);
         return Void();
     },
     "void", 0},
};

// All cases run against the same three images, so each snapshot also builds on the previous cases
// having changed nothing.
TEST_F(BadInputTest, RefusedCallsChangeNothing)
{
    for (const Case& c : kRefused) {
        SCOPED_TRACE(c.name);
        const std::string before = Snapshot();
        // This must come before the recording starts, or the deliberate bad call would itself be
        // recorded and the check for no GL calls would fail.
        glEnable(0xFFFF); // the host's pending error must survive a refused call
        qtest::ReportCapture capture;
        qtest::GlRecording rec;
        EXPECT_EQ(c.call(*api, img), c.result);
        const auto calls = rec.Stop();
        EXPECT_EQ(capture.Stop().size(), qtest::kReportsEnabled ? c.reports : 0u);
        EXPECT_TRUE(calls.empty()) << qtest::Describe(calls);
        // Reading the error also clears it, so the drain that follows must find nothing more.
        EXPECT_EQ(glGetError(), GLenum(GL_INVALID_ENUM));
        EXPECT_TRUE(qtest::DrainGlErrors().empty());
        EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_EQ(api->Create(1, 1), released) << "the lowest free handle moved";
    EXPECT_EQ(api->Create(1, 1), kNever);
}

TEST_F(BadInputTest, WithoutInstanceEveryHandleIsUnknown)
{
    // The recording starts after this shutdown, so GL calls made while releasing the uploaded
    // images are not counted against the refused calls.
    ASSERT_TRUE(api->Shutdown());
    unsigned int x = 9, y = 9, w = 9, h = 9;
    qtest::GlRecording rec;
    for (unsigned int handle : {0u, witness, again, released, kNever, 0xFFFFFFFFu}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(api->GetHBlocks(handle) + api->GetVBlocks(handle), 0u);
        EXPECT_FALSE(api->GetBlockDem(handle, 0, 0, &x, &y, &w, &h));
        EXPECT_FALSE(api->SetBlockPtr(handle, 0, 0, img.at(0, 0), img.stride));
        api->Translate(handle, kNan, 1, 1);
        api->Rotate(handle, 1, INFINITY, 1);
        api->Scale(handle, 1, 1, 1);
        api->Alpha(handle, 0);
        api->Draw(handle);
        api->Destroy(handle);
    }
    EXPECT_EQ(api->Create(0xFFFFFFFFu, 1), 0u);
    EXPECT_TRUE(api->Shutdown());
    EXPECT_TRUE(rec.Stop().empty());
    // Four untouched 9s add up to 36.
    EXPECT_EQ(x + y + w + h, 36u);
    EXPECT_TRUE(qtest::DrainGlErrors().empty());
    ASSERT_TRUE(api->Init());
    // A new instance numbers from 1 again, although three handles were in use before.
    EXPECT_EQ(api->Create(3, 3), 1u);
}

TEST_F(BadInputTest, StridesAtTheirLimits)
{
    // Blocks 1 and 188 pixels wide, and blocks of one row.
    const unsigned int thin = api->Create(1, 2);
    const unsigned int row = api->Create(700, 1);
    // A row needs width * 4 bytes: 4, 752 and 2048 for the widths used here, so 3 and 2047 are
    // each one byte short. INT_MAX is accepted for a single row because no second row is ever
    // stepped to.
    const struct {
        const char* name;
        unsigned int handle, r, c;
        int stride;
        bool ok;
    } cases[] = {
        {"width 1, stride 3", thin, 0, 0, 3, false},
        {"width 1, stride 4", thin, 0, 0, 4, true},
        {"width 188, stride 188 * 4", row, 0, 1, 188 * 4, true},
        {"one row, stride INT_MAX", row, 0, 1, INT_MAX, true},
        {"one row of 512, stride 2047", row, 0, 0, 2047, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::ReportCapture capture;
        EXPECT_EQ(api->SetBlockPtr(c.handle, c.r, c.c, img.at(0, 0), c.stride), c.ok);
        EXPECT_EQ(capture.Stop().size(), !c.ok && qtest::kReportsEnabled ? 1u : 0u);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

TEST_F(BadInputTest, EdgeSizes)
{
    // The column count must round up without overflow: 4294967295 + 511 wraps to 510, which would
    // give 0 columns. The right count is 8388608, and the last block starts at 8388607 * 512 =
    // 4294966784, leaving 511 pixels.
    const unsigned int kMax = 0xFFFFFFFFu;
    const struct {
        unsigned int w, h;
        unsigned int cols, rows;
        unsigned int lastW, lastH; // the last block, in the last row and column
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 0, 1, 0, 0, 0},
        {0, 513, 0, 2, 0, 0},
        {1, 1, 1, 1, 1, 1},
        {511, 512, 1, 1, 511, 512},
        {512, 513, 1, 2, 512, 1},
        {513, 511, 2, 1, 1, 511},
        {kMax, 0, 8388608, 0, 0, 0},
        {0, kMax, 0, 8388608, 0, 0},
        {kMax, 1, 8388608, 1, 511, 1},
        {1, kMax, 1, 8388608, 1, 511},
        {kMax, 512, 8388608, 1, 511, 512},
        {kMax, kMax, 0, 0, 0, 0}, // more blocks than 32 bits count: refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        api->Shutdown(); // each huge grid is ~200 MB
        ASSERT_TRUE(api->Init());
        qtest::GlRecording rec;
        const unsigned int h = api->Create(c.w, c.h);
        // An image of 0 x 0 is valid and takes a handle, so the zero width tells it apart from the
        // grid that is refused.
        const bool refused = c.cols == 0 && c.rows == 0 && c.w != 0;
        EXPECT_EQ(h, refused ? 0u : 1u);
        EXPECT_EQ(api->GetHBlocks(h), c.cols);
        EXPECT_EQ(api->GetVBlocks(h), c.rows);
        unsigned int x = 9, y = 9, w = 9, bh = 9;
        const bool blocks = c.cols != 0 && c.rows != 0;
        // With a count of 0 the subtraction wraps to 0xFFFFFFFF, an index outside every grid, so
        // the query must fail.
        EXPECT_EQ(api->GetBlockDem(h, c.rows - 1, c.cols - 1, &x, &y, &w, &bh), blocks);
        if (blocks) {
            EXPECT_EQ(x, (c.cols - 1) * 512);
            EXPECT_EQ(y, (c.rows - 1) * 512);
            EXPECT_EQ(w, c.lastW);
            EXPECT_EQ(bh, c.lastH);
            EXPECT_FALSE(api->GetBlockDem(h, c.rows, 0, &x, &y, &w, &bh));
            EXPECT_FALSE(api->GetBlockDem(h, 0, c.cols, &x, &y, &w, &bh));
        }
        // Grids that have blocks are not drawn, since the largest would issue over eight million
        // quads.
        if (!blocks)
            api->Draw(h); // a side of 0: no GL call at all
        EXPECT_TRUE(rec.Stop().empty());
        if (blocks && std::uint64_t(c.cols) * c.rows > 4) {
            // The last block of a huge grid takes an upload like any other.
            qtest::GlRecording up;
            EXPECT_TRUE(api->SetBlockPtr(h, c.rows - 1, c.cols - 1, img.at(0, 0), img.stride));
            const auto images = qtest::OnlyNamed(up.Stop(), "glTexImage2D");
            ASSERT_EQ(images.size(), 1u);
            // Arguments 3 and 4 are the texture's width and height, recorded as doubles. A
            // 511-pixel side becomes 512.
            EXPECT_EQ(images[0].args[3], Pow2(c.lastW) * 1.0);
            EXPECT_EQ(images[0].args[4], Pow2(c.lastH) * 1.0);
        }
        if (refused) {
            // The refused Create must leave handle 1 free.
            EXPECT_EQ(api->Create(1, 1), 1u) << "a refused grid used up a handle";
        }
        EXPECT_TRUE(qtest::DrainGlErrors().empty());
    }
}

TEST_F(BadInputTest, NonFiniteAndHugePlacementReachesGlWithoutError)
{
    const float values[] = {kNan, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 1e30f};
    for (float v : values) {
        SCOPED_TRACE(v);
        api->Translate(witness, v, v, v);
        api->Rotate(witness, v, v, v);
        api->Scale(witness, v, v, 0);
        GLint depth = 0, after = 0;
        // Equal depths before and after show that the draw's push and pop stay paired even with
        // unusable coordinates.
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &depth);
        qtest::GlRecording rec;
        api->Draw(witness);
        const auto calls = rec.Stop();
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &after);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_EQ(after, depth);
        const auto rot = qtest::OnlyNamed(calls, "glRotatef");
        ASSERT_EQ(rot.size(), 3u);
        // NaN compares unequal to itself, so it needs its own test.
        for (const GlCall& r : rot)
            EXPECT_TRUE(std::isnan(v) ? std::isnan(r.args[0]) : r.args[0] == v) << r.ToString();
        // All 3 x 2 blocks are still drawn; nothing is skipped because its position is not finite.
        EXPECT_EQ(qtest::OnlyNamed(calls, "glBegin").size(), 6u);
    }
    // Absolute sizes below 1 count as 1; NaN is kept; the rest divides by the
    // image's width and height in double.
    const struct {
        float in;
        double perPixelX; // units per pixel along x, 1300 pixels wide
    } absolute[] = {{kNan, NAN},      {-INFINITY, 1.0 / 1300}, {0, 1.0 / 1300},
                    {-5, 1.0 / 1300}, {INFINITY, INFINITY},    {FLT_MAX, double(FLT_MAX) / 1300}};
    for (const auto& a : absolute) {
        SCOPED_TRACE(a.in);
        // The height equals the image's own, so y stays at one unit per pixel and only x varies.
        api->Scale(witness, a.in, 700, 1);
        qtest::GlRecording rec;
        api->Draw(witness);
        const auto vertices = qtest::OnlyNamed(rec.Stop(), "glVertex3f");
        ASSERT_GE(vertices.size(), 2u);
        // The expected edge follows the same rounding as the draw: units per pixel are rounded to
        // float first, multiplied by the block width of 512 in double, then rounded to float for
        // the vertex.
        const double want = float(512.0 * double(float(a.perPixelX)));
        const double got = vertices[1].args[0]; // the first quad's right edge
        EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << got << " vs " << want;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

} // namespace
