// Drawing through QuorlDraw against a real OpenGL: pixels compared with an
// independent reference, the calls seen by the recording layer, and the GL
// state the draw leaves.
#include "fixture.h"

#include <array>
#include <cmath>
#include <cstring>

#include "reference.h"

namespace {

using qtest::Expected;
using qtest::GlCall;
using qtest::HostImage;
using qtest::Mat4;
using qtest::Placement;

// Used both to clear the framebuffer and as the reference's backdrop, so the two must stay the
// same. The coverage test also counts a pixel as drawn when it differs from this colour.
const std::array<std::uint8_t, 4> kBackground = {20, 40, 60, 255};

// Supplies the path most pixel tests take: upload an image, place it, draw it under a host matrix,
// and compare the framebuffer with a reference computed from the same inputs.
class DrawTest : public qtest::QuorlTest {
  protected:
    void SetUp() override
    {
        QuorlTest::SetUp();
        ASSERT_TRUE(api->Init());
    }

    // Sends the whole placement through the four setters. The final 0 makes the scale relative, so
    // sx and sy are units per image pixel. The doubles narrow to float here, as the API takes
    // floats.
    void Place(unsigned int h, const Placement& p)
    {
        api->Translate(h, float(p.tx), float(p.ty), float(p.tz));
        api->Rotate(h, float(p.rx), float(p.ry), float(p.rz));
        api->Scale(h, float(p.sx), float(p.sy), 0);
        api->Alpha(h, p.alpha);
    }

    // Draws `img` with placement `p` on top of the host matrix `host` into a
    // fbW x fbH framebuffer and compares every certain pixel.
    void DrawAndCompare(const std::string& name, const HostImage& img, const Placement& p,
                        const Mat4& host, int fbW, int fbH, int tolerance = 0,
                        int minCompared = 100)
    {
        // A failed ASSERT in this helper returns from the helper only; the calling test carries on
        // with its next case.
        qtest::Framebuffer fb(fbW, fbH);
        ASSERT_TRUE(fb.ok());
        fb.Clear(kBackground[0], kBackground[1], kBackground[2], kBackground[3]);
        const unsigned int h = qtest::CreateAndUpload(*api, img);
        ASSERT_NE(h, 0u);
        Place(h, p);
        // The draw multiplies its placement onto the current matrix, so the host's must be loaded
        // first. It is reset straight afterwards so that the next draw does not inherit it.
        glLoadMatrixd(host.data());
        api->Draw(h);
        glLoadIdentity();
        const std::vector<std::uint8_t> actual = fb.Read();
        // The reference gets the host matrix on the left of the placement, the same order in which
        // GL composes them.
        const Expected want = qtest::RenderReference(
            img, p, qtest::Multiply(host, qtest::PlacementMatrix(p)), fbW, fbH, kBackground);
        const qtest::Comparison c = qtest::Compare(want, actual, tolerance, name);
        // Without a minimum, an image that landed outside the framebuffer would leave nothing to
        // compare and still pass.
        EXPECT_GE(c.comparedInside, minCompared) << name << ": too few image pixels certain";
        EXPECT_EQ(c.mismatched, 0) << name << ": " << c.mismatched << " of " << c.compared
                                   << " pixels differ; " << c.firstMismatch;
        api->Destroy(h);
    }
};

TEST_F(DrawTest, DefaultPlacementShowsEveryPixelWithRowZeroOnTop)
{
    // 1300 x 700: six blocks, partial column and row; blocks must meet
    // without gaps or overlap.
    const HostImage img = qtest::PatternImage(1300, 700);
    // Tolerance 0 asks for exact bytes, and at least 905000 of the 910000 pixels must be certain,
    // so the seams between blocks cannot quietly drop out of the comparison.
    DrawAndCompare("default-1300x700", img, Placement{}, qtest::Identity(), 1300, 700, 0,
                   1300 * 700 - 5000);
}

// One row of the placement table: image size, placement, host matrix and framebuffer size. The
// name also labels the comparison's output.
struct PlacementCase {
    const char* name;
    unsigned int w, h;
    Placement p;
    Mat4 host;
    int fbW, fbH;
    int tolerance;
};

// Arguments run translation, rotation in degrees about x, y and z, then scale and opacity.
Placement P(double tx, double ty, double tz, double rx, double ry, double rz, double sx, double sy,
            std::uint8_t alpha = 255)
{
    Placement p;
    p.tx = tx;
    p.ty = ty;
    p.tz = tz;
    p.rx = rx;
    p.ry = ry;
    p.rz = rz;
    p.sx = sx;
    p.sy = sy;
    p.alpha = alpha;
    return p;
}

TEST_F(DrawTest, PlacementsMatchTheReference)
{
    // Rotated and mirrored images extend to negative coordinates; moving the origin to (300, 300)
    // keeps enough of them in view.
    const Mat4 centre = qtest::Translation(300, 300, 0);
    // In the 90 degree case the translation is turned along with the image: x runs from 100 to 700
    // and becomes y, so with the centre added the image covers x 200 to 300 and y 400 to 1000.
    // That is why its framebuffer is 1000 high.
    const PlacementCase cases[] = {
        {"scale-down", 1000, 600, P(0, 0, 0, 0, 0, 0, 0.3, 0.35), qtest::Identity(), 320, 220, 0},
        {"scale-down-translated", 1000, 600, P(10, 20, 0, 0, 0, 0, 0.3, 0.35), qtest::Identity(),
         330, 240, 0},
        {"magnified", 70, 40, P(3, 5, 0, 0, 0, 0, 3, 2), qtest::Identity(), 260, 120, 0},
        {"rotate-z-90-translation-turns", 600, 100, P(100, 0, 0, 0, 0, 90, 1, 1), centre, 600, 1000,
         0},
        {"rotate-z-30", 700, 520, P(-200, -150, 0, 0, 0, 30, 0.5, 0.5), centre, 600, 600, 0},
        {"rotate-x-50-then-z-90", 520, 300, P(0, 0, 0, 50, 0, 90, 1, 1), centre, 600, 600, 0},
        {"rotate-y-45-x-30-z-10", 520, 300, P(-100, -50, 0, 30, 45, 10, 0.75, 0.75), centre, 600,
         600, 0},
        {"mirror-x", 600, 100, P(0, 0, 0, 0, 0, 0, -0.6, 1), centre, 600, 600, 0},
        {"mirror-y", 600, 100, P(0, 0, 0, 0, 0, 0, 0.6, -1.3), centre, 600, 600, 0},
        {"translucent", 520, 300, P(10, 10, 0, 0, 0, 0, 1, 1, 128), qtest::Identity(), 560, 330, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the translucent case gets pixels that are themselves translucent, so pixel alpha
        // 200 and opacity 128 must both take effect, giving about 100 of 255. Its tolerance of 2
        // leaves room for rounding in the blend.
        const std::uint8_t pixelAlpha = c.p.alpha == 255 ? 255 : 200;
        const HostImage img = qtest::PatternImage(c.w, c.h, pixelAlpha);
        DrawAndCompare(c.name, img, c.p, c.host, c.fbW, c.fbH, c.tolerance);
    }
}

TEST_F(DrawTest, RotationOrderIsZThenYThenX)
{
    // The reference for the opposite order must differ, or the case shows nothing.
    Placement p = P(0, 0, 0, 50, 0, 90, 1, 1);
    const HostImage img = qtest::PatternImage(520, 300);
    const Mat4 centre = qtest::Translation(300, 300, 0);
    // Matrices act on a point from right to left, so this product turns about x first and z
    // second. The tested order turns about z first. Ry is left out because the y angle is 0.
    Mat4 wrong = qtest::Multiply(qtest::Rotation(90, 0, 0, 1), qtest::Rotation(50, 1, 0, 0));
    wrong = qtest::Multiply(centre, wrong);
    const Expected right = qtest::RenderReference(
        img, p, qtest::Multiply(centre, qtest::PlacementMatrix(p)), 600, 600, kBackground);
    const Expected other = qtest::RenderReference(img, p, wrong, 600, 600, kBackground);
    int differ = 0;
    // Only pixels that both references are sure of count, so uncertain edge pixels cannot make up
    // the difference.
    for (std::size_t i = 0; i < right.known.size(); ++i)
        if (right.known[i] && other.known[i] &&
            std::memcmp(&right.rgba[i * 4], &other.rgba[i * 4], 4) != 0)
            ++differ;
    // Proves that the two orders are far enough apart for the comparison below to tell them apart.
    EXPECT_GT(differ, 10000);
    DrawAndCompare("order-zyx", img, p, centre, 600, 600);
}

TEST_F(DrawTest, OpacityMultipliesPixelAlpha)
{
    // The right half keeps its colours but gets alpha 0, so it must show the background at every
    // opacity. The left half is opaque and fades with the image's opacity alone.
    HostImage img = qtest::PatternImage(64, 64, 255);
    for (unsigned int y = 0; y < 64; ++y)
        for (unsigned int x = 32; x < 64; ++x)
            img.set(x, y, {img.pixel(x, y).b, img.pixel(x, y).g, img.pixel(x, y).r, 0});
    // 255 and 0 are the ends, fully shown and invisible; 1 checks that the faintest opacity is not
    // treated as either.
    const std::uint8_t alphas[] = {255, 200, 128, 1, 0};
    for (std::uint8_t a : alphas) {
        SCOPED_TRACE(testing::Message() << "alpha " << int(a));
        DrawAndCompare("alpha-" + std::to_string(a), img, P(0, 0, 0, 0, 0, 0, 1, 1, a),
                       qtest::Identity(), 64, 64, 2, 64 * 64 - 400);
    }
}

TEST_F(DrawTest, CallsFollowTheBlockGrid)
{
    // 1000 x 600: 2 x 2 blocks, quads from (0, 600) to (512, 88) and so on.
    const unsigned int h = api->Create(1000, 600);
    qtest::GlRecording rec;
    api->Draw(h);
    const std::vector<GlCall> calls = rec.Stop();
    // GL constants appear as decimal numbers because the recording prints them so. The final
    // translation is the image height, 600 at scale 1, which lifts the origin to the top edge; the
    // blocks then run down into negative y.
    std::vector<std::string> want = {"glPushMatrix()",
                                     "glEnable(3042)",
                                     "glEnable(3553)",
                                     "glBlendFunc(770, 771)",
                                     "glColor4ub(255, 255, 255, 255)",
                                     "glTexEnvi(8960, 8704, 8448)",
                                     "glRotatef(0, 1, 0, 0)",
                                     "glRotatef(0, 0, 1, 0)",
                                     "glRotatef(0, 0, 0, 1)",
                                     "glTranslatef(0, 600, 0)"};
    // Corners on the blocks' own edges: neighbours share them exactly.
    struct Block {
        // Two opposite corners of the quad, and the texture coordinates at the second one.
        double x0, y0, x1, y1, u, v;
    };
    // Partial blocks use only part of their power-of-two texture: 1000 - 512 = 488 columns of 512
    // give 0.953125, and 600 - 512 = 88 rows of 128 give 0.6875. Blocks go row by row, left to
    // right.
    const Block blocks[4] = {{0, 0, 512, -512, 1, 1},
                             {512, 0, 1000, -512, 0.953125, 1},
                             {0, -512, 512, -600, 1, 0.6875},
                             {512, -512, 1000, -600, 0.953125, 0.6875}};
    auto num = [](double d) {
        char buf[32];
        // Nine significant digits are enough to tell any two floats apart, so equal text means
        // equal values.
        std::snprintf(buf, sizeof buf, "%.9g", d);
        return std::string(buf);
    };
    auto vertex = [&](double x, double y) {
        return "glVertex3f(" + num(x) + ", " + num(y) + ", 0)";
    };
    for (const Block& b : blocks) {
        // Nothing was uploaded, so every block binds texture 0, yet its quad is still drawn.
        want.push_back("glBindTexture(3553, 0)");
        want.push_back("glBegin(7)");
        want.push_back("glNormal3f(0, 0, 1)");
        // The corners go top left, top right, bottom right, bottom left. Texture row 0 belongs to
        // the top edge, so the second coordinate grows downwards.
        want.push_back("glTexCoord2f(0, 0)");
        want.push_back(vertex(b.x0, b.y0));
        want.push_back("glTexCoord2f(" + num(b.u) + ", 0)");
        want.push_back(vertex(b.x1, b.y0));
        want.push_back("glTexCoord2f(" + num(b.u) + ", " + num(b.v) + ")");
        want.push_back(vertex(b.x1, b.y1));
        want.push_back("glTexCoord2f(0, " + num(b.v) + ")");
        want.push_back(vertex(b.x0, b.y1));
        want.push_back("glEnd()");
    }
    // Texturing is switched off again and the matrix restored, but blending stays enabled.
    want.push_back("glDisable(3553)");
    want.push_back("glPopMatrix()");
    // The sizes must match before the loop, which indexes both lists by position.
    ASSERT_EQ(calls.size(), want.size()) << qtest::Describe(calls);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(calls[i].ToString(), want[i]) << "call " << i;
}

TEST_F(DrawTest, ArithmeticIsDoneInDoubleAndRoundedOnce)
{
    // 3 * 0.1f + (-0.3f) is -7.45e-09 in double; rounding the product to
    // float first would give exactly 0.
    const unsigned int h = api->Create(5, 3);
    api->Scale(h, 1.0f, 0.1f, 0);
    api->Translate(h, 0.0f, -0.3f, 0.0f);
    qtest::GlRecording rec;
    api->Draw(h);
    const auto tr = qtest::OnlyNamed(rec.Stop(), "glTranslatef");
    ASSERT_FALSE(tr.empty());
    // Each factor is widened to double before the multiplication; multiplying as floats would give
    // the 0 that the next check rules out.
    EXPECT_EQ(float(tr[0].args[1]), float(3.0 * double(0.1f) + double(-0.3f)));
    EXPECT_NE(float(tr[0].args[1]), 0.0f);
}

// With absolute set, sx and sy are the target size in units rather than factors. The rectangle is
// half open: x0 and y0 are covered, x1 and y1 are not.
struct CoverageCase {
    const char* name;
    unsigned int w, h;
    float sx, sy;
    bool absolute;
    float tx, ty;
    int x0, y0, x1, y1; // covered rectangle, pixels
};

TEST_F(DrawTest, ScaledImagesCoverExactlyTheirRectangle)
{
    // A negative factor extends the image the other way from its translation. The fourth case
    // spans x from 280 - 300 = -20 to 280, and the framebuffer cuts it at 0; the fifth spans y
    // from 210 - 200 = 10 to 210.
    const CoverageCase cases[] = {
        {"1000x600 at a quarter", 1000, 600, 0.25f, 0.25f, false, 0, 0, 0, 0, 250, 150},
        {"1000x600 at a quarter, translated", 1000, 600, 0.25f, 0.25f, false, 10, 20, 10, 20, 260,
         170},
        {"600x400 fitted into 300x200", 600, 400, 300, 200, true, 0, 0, 0, 0, 300, 200},
        {"mirrored left of the translation", 600, 400, -0.5f, 0.5f, false, 280, 0, 0, 0, 280, 200},
        {"mirrored below the translation", 600, 400, 0.5f, -0.5f, false, 0, 210, 0, 10, 300, 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostImage img = qtest::PatternImage(c.w, c.h);
        qtest::Framebuffer fb(320, 240);
        fb.Clear(kBackground[0], kBackground[1], kBackground[2], kBackground[3]);
        const unsigned int h = qtest::CreateAndUpload(*api, img);
        api->Scale(h, c.sx, c.sy, c.absolute);
        api->Translate(h, c.tx, c.ty, 0);
        api->Draw(h);
        const auto px = fb.Read();
        int inside = 0, outside = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const bool bg =
                    std::memcmp(&px[(std::size_t(y) * 320 + x) * 4], kBackground.data(), 4) == 0;
                if (x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1)
                    inside += bg ? 0 : 1;
                else
                    outside += bg ? 0 : 1;
            }
        // The full area inside means no gap between blocks, and none outside means no spill past
        // the edges.
        EXPECT_EQ(inside, (c.x1 - c.x0) * (c.y1 - c.y0));
        EXPECT_EQ(outside, 0);
        api->Destroy(h);
    }
}

// The GL state a draw leaves, read back with glGet.
struct GlState {
    GLboolean blend, texture2d, depth, cull, lighting;
    GLint blendSrc, blendDst, envMode, binding, matrixMode, shadeModel, stackDepth;
    GLint viewport[4];
    GLfloat colour[4], normal[3], texCoord[4], modelview[16];

    static GlState Read()
    {
        GlState s{};
        s.blend = glIsEnabled(GL_BLEND);
        s.texture2d = glIsEnabled(GL_TEXTURE_2D);
        s.depth = glIsEnabled(GL_DEPTH_TEST);
        s.cull = glIsEnabled(GL_CULL_FACE);
        s.lighting = glIsEnabled(GL_LIGHTING);
        glGetIntegerv(GL_BLEND_SRC, &s.blendSrc);
        glGetIntegerv(GL_BLEND_DST, &s.blendDst);
        glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &s.envMode);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.binding);
        glGetIntegerv(GL_MATRIX_MODE, &s.matrixMode);
        glGetIntegerv(GL_SHADE_MODEL, &s.shadeModel);
        glGetIntegerv(GL_MODELVIEW_STACK_DEPTH, &s.stackDepth);
        glGetIntegerv(GL_VIEWPORT, s.viewport);
        glGetFloatv(GL_CURRENT_COLOR, s.colour);
        glGetFloatv(GL_CURRENT_NORMAL, s.normal);
        glGetFloatv(GL_CURRENT_TEXTURE_COORDS, s.texCoord);
        glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
        return s;
    }
    // Flattens the state into numbers so that two states compare with one equality, without
    // touching the struct's padding bytes.
    std::vector<double> Values() const
    {
        std::vector<double> v = {double(blend),      double(texture2d),  double(depth),
                                 double(cull),       double(lighting),   double(blendSrc),
                                 double(blendDst),   double(envMode),    double(binding),
                                 double(matrixMode), double(shadeModel), double(stackDepth)};
        v.insert(v.end(), viewport, viewport + 4);
        v.insert(v.end(), colour, colour + 4);
        v.insert(v.end(), normal, normal + 3);
        v.insert(v.end(), texCoord, texCoord + 4);
        v.insert(v.end(), modelview, modelview + 16);
        return v;
    }
};

void SetHostState()
{
    // Blending, environment mode, colour, normal and texture coordinate are set to values a draw
    // does not leave behind, so each one it changes is visible afterwards.
    glDisable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_DEPTH_TEST);
    // The depth test is on, but every fragment passes, so it cannot hide the drawing.
    glDepthFunc(GL_ALWAYS);
    glEnable(GL_CULL_FACE);
    // Selects both faces while culling ends up disabled. If a draw enabled culling, its quads
    // would vanish.
    glCullFace(GL_FRONT_AND_BACK);
    glDisable(GL_CULL_FACE);
    glShadeModel(GL_FLAT);
    glBlendFunc(GL_ONE, GL_ZERO);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
    glNormal3f(1, 0, 0);
    glTexCoord2f(0.5f, 0.5f);
    glBindTexture(GL_TEXTURE_2D, 0);
    // A matrix other than identity makes a missing restore show up in the comparison.
    glLoadIdentity();
    glTranslatef(5, 7, 0);
    glRotatef(10, 0, 0, 1);
}

TEST_F(DrawTest, LeavesTheDocumentedState)
{
    const HostImage img = qtest::PatternImage(1300, 700);
    qtest::Framebuffer fb(64, 64);
    const unsigned int h = qtest::CreateAndUpload(*api, img);
    api->Alpha(h, 77);
    // The last block's texture: row 1, column 2, uploaded last.
    qtest::GlRecording up;
    // A fresh upload of the last block reveals its texture name through the recording. The draw
    // goes block by block, so this texture is the one still bound at the end.
    ASSERT_TRUE(api->SetBlockPtr(h, 1, 2, img.at(1024, 512), img.stride));
    const GLuint last = GLuint(qtest::OnlyNamed(up.Stop(), "glGenTextures")[0].args[1]);

    // Set after the uploads, so that the state compared is what the draw alone found and left.
    SetHostState();
    glEnable(0xFFFF); // an error of the host's own, to stay pending
    const GlState before = GlState::Read();
    api->Draw(h);
    const GlState after = GlState::Read();

    EXPECT_EQ(glGetError(), GLenum(GL_INVALID_ENUM)) << "the host's error must stay pending";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_TRUE(after.blend);
    EXPECT_FALSE(after.texture2d);
    EXPECT_EQ(after.blendSrc, GL_SRC_ALPHA);
    EXPECT_EQ(after.blendDst, GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(after.envMode, GL_MODULATE);
    // Holds only while the last block in the grid is also the last one drawn.
    EXPECT_EQ(after.binding, GLint(last));
    EXPECT_FLOAT_EQ(after.colour[0], 1.0f);
    EXPECT_FLOAT_EQ(after.colour[3], 77 / 255.0f);
    EXPECT_EQ(after.normal[0], 0.0f);
    EXPECT_EQ(after.normal[2], 1.0f);
    // The last corner sent is the bottom left of the last block: 0 across, and 188 used rows of a
    // 256-row texture down.
    EXPECT_EQ(after.texCoord[0], 0.0f);
    EXPECT_FLOAT_EQ(after.texCoord[1], 188.0f / 256.0f);
    // Untouched.
    EXPECT_EQ(0, std::memcmp(after.modelview, before.modelview, sizeof before.modelview));
    // An unchanged depth, together with the unchanged matrix, shows that the push was matched by a
    // pop.
    EXPECT_EQ(after.stackDepth, before.stackDepth);
    EXPECT_EQ(after.matrixMode, before.matrixMode);
    EXPECT_EQ(after.depth, before.depth);
    EXPECT_EQ(after.cull, before.cull);
    EXPECT_EQ(after.lighting, before.lighting);
    EXPECT_EQ(after.shadeModel, before.shadeModel);
    EXPECT_EQ(0, std::memcmp(after.viewport, before.viewport, sizeof before.viewport));
    // The draw leaves these as the host set them, so the test itself puts them back.
    glDisable(GL_DEPTH_TEST);
    glShadeModel(GL_SMOOTH);
    glLoadIdentity();
}

TEST_F(DrawTest, EarlyReturnsTouchNothing)
{
    // One empty image and one for each side being 0. Together with handle 0 and the unused 77,
    // they cover the draws that must return before touching GL.
    const unsigned int empty = api->Create(0, 0);
    const unsigned int tall = api->Create(0, 700);
    const unsigned int wide = api->Create(700, 0);
    qtest::Framebuffer fb(16, 16);
    SetHostState();
    const GlState before = GlState::Read();
    qtest::GlRecording rec;
    for (unsigned int h : {empty, tall, wide, 0u, 77u})
        api->Draw(h);
    // No texture was ever uploaded here, so the shutdown has nothing to delete and the recording
    // stays empty. Handle 1, valid until now, must then draw nothing.
    api->Shutdown();
    api->Draw(1);
    EXPECT_TRUE(rec.Stop().empty());
    EXPECT_EQ(GlState::Read().Values(), before.Values());
    glDisable(GL_DEPTH_TEST);
    glShadeModel(GL_SMOOTH);
    glLoadIdentity();
}

TEST_F(DrawTest, ReleasedImageDrawsUntexturedWithItsLastPlacement)
{
    const HostImage img = qtest::PatternImage(600, 100);
    qtest::Framebuffer fb(400, 200);
    fb.Clear(0, 0, 0, 255);
    const unsigned int h = qtest::CreateAndUpload(*api, img);
    // At half width the 600 x 100 image covers 300 x 100 units from (20, 30), which gives the
    // sampled range below.
    api->Scale(h, 0.5f, 1.0f, 0);
    api->Translate(h, 20, 30, 0);
    api->Destroy(h);
    qtest::GlRecording rec;
    api->Draw(h);
    const auto calls = rec.Stop();
    for (const GlCall& c : qtest::OnlyNamed(calls, "glBindTexture"))
        EXPECT_EQ(c.args[1], 0.0) << "a destroyed image binds texture 0";
    // Both blocks, 512 and 88 pixels wide, are still drawn. Texture 0 has no image here, so GL
    // applies no texture and the quads show the plain white vertex colour.
    EXPECT_EQ(qtest::OnlyNamed(calls, "glBegin").size(), 2u);
    const auto px = fb.Read();
    // Covered: x 20..320, y 30..130, plain white.
    auto at = [&](int x, int y) { return &px[(std::size_t(y) * 400 + x) * 4]; };
    // The outer samples lie one pixel inside the edges at 20, 320, 30 and 130, so a shifted or
    // shrunken rectangle is noticed.
    for (int y : {31, 80, 129})
        for (int x : {21, 150, 319}) {
            EXPECT_EQ(at(x, y)[0], 255) << x << "," << y;
            EXPECT_EQ(at(x, y)[2], 255);
        }
    EXPECT_EQ(at(330, 80)[0], 0);
    EXPECT_EQ(at(100, 140)[0], 0);

    // Handed out again: the new image with the default placement.
    EXPECT_EQ(api->Create(10, 10), h);
    qtest::GlRecording again;
    api->Draw(h);
    const auto tr = qtest::OnlyNamed(again.Stop(), "glTranslatef");
    ASSERT_FALSE(tr.empty());
    // The reused handle starts from translation 0 and scale 1, so only the new height of 10
    // remains; the old placement would have shown 20 and 30 in it.
    EXPECT_EQ(tr[0].ToString(), "glTranslatef(0, 10, 0)");
}

} // namespace
