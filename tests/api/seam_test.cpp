// Block seams, where drivers differ most: an image whose every pixel names
// its own coordinates is drawn at many placements around a block corner, and
// every pixel of the frame must be the background or a texel from right
// there. A translucent image must be blended exactly once everywhere, which
// shows both cracks and overlaps between neighbouring blocks.
#include "fixture.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#endif

#include "png_write.h"
#include "reference.h"

namespace {

using qtest::Bgra;
using qtest::HostImage;

// The frame is smaller than one 512 pixel block, so at scale 1 it shows just the surroundings of
// the anchor.
constexpr int kFrameW = 480;
constexpr int kFrameH = 360;
constexpr double kPi = 3.14159265358979323846;
// Pixel centres closer than this (in frame pixels) to the image's outline
// may fall either way under any rasteriser.
constexpr double kEdge = 0.02;

// x and y of up to 4096 x 4096 in red, green and blue; alpha 255. The
// framebuffer's alpha tells image (255) from background (0) and from any
// blend with the 0x40 padding (neither).
Bgra CoordPixel(unsigned int x, unsigned int y)
{
    // The low bytes of x and y go to red and blue, their next four bits share green. For (1029,
    // 514), that is 0x405 and 0x202, red is 0x05, green 0x24 and blue 0x02. Coordinates from 4096
    // on would repeat.
    return {std::uint8_t(y & 0xFF), std::uint8_t(((x >> 8) & 0xF) | (((y >> 8) & 0xF) << 4)),
            std::uint8_t(x & 0xFF), 255};
}

HostImage CoordImage(unsigned int w, unsigned int h)
{
    HostImage img(w, h);
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x)
            img.set(x, y, CoordPixel(x, y));
    return img;
}

bool OnSoftpipe()
{
    // Needs a current context. The seam tests use the answer to leave holes uncounted under
    // softpipe; the other kinds of fault are counted there too.
    return qtest::GlRendererName().find("softpipe") != std::string::npos;
}

// Where the frame's anchor point goes and how the image is laid around it:
// image point (ax, ay) lands on frame point (cx, cy), turned by `degrees`.
struct View {
    double ax, ay;
    // Frame pixels per image pixel; Inverse divides by it, so it must not be zero.
    double scale;
    double offset; // added to the frame centre, in frame pixels
    double degrees;

    // Both frame sides are even, so the integer halves 240 and 180 are exact. Offset 0 then puts
    // the anchor on a boundary between pixels, 0.5 on a pixel centre.
    double cx() const { return kFrameW / 2 + offset; }
    double cy() const { return kFrameH / 2 + offset; }

    // The image point under frame point (X, Y), Y counted from the bottom;
    // v counts rows from the image's first row.
    void Inverse(double X, double Y, double* u, double* v) const
    {
        // Undoes what Place sets up, in reverse: take off the frame position, turn back by the
        // angle, divide by the scale. With anchor (1024, 512), scale 2, no offset and no turn,
        // frame point (250, 190) is 10 right of and 10 above the centre, which gives u = 1024 + 5
        // and v = 512 - 5. The sign of v flips because frame rows count upwards and image rows
        // downwards. A change to Place needs the matching change here.
        const double a = degrees * kPi / 180.0;
        const double dx = X - cx(), dy = Y - cy();
        const double qx = std::cos(a) * dx + std::sin(a) * dy;
        const double qy = -std::sin(a) * dx + std::cos(a) * dy;
        *u = ax + qx / scale;
        *v = ay - qy / scale;
    }
};

std::string Describe(const View& v, unsigned int w, unsigned int h)
{
    // The text names the view in the test trace and in the picture's file name, so it has to
    // differ for each view of a test.
    char buf[160];
    std::snprintf(buf, sizeof buf, "%ux%u anchor (%g, %g) scale %g offset %g rotate %g", w, h, v.ax,
                  v.ay, v.scale, v.offset, v.degrees);
    return buf;
}

std::string FileName(std::string s)
{
    for (char& c : s)
        if (c == ' ' || c == '(' || c == ')' || c == ',')
            c = '_';
    return s;
}

void WriteFrame(const std::string& name, const std::vector<std::uint8_t>& bottomUp)
{
    // PNG rows start at the top while the frame's rows start at the bottom, so output row 0 is
    // taken from input row 359.
    std::vector<std::uint8_t> topDown(bottomUp.size());
    const std::size_t row = std::size_t(kFrameW) * 4;
    for (int y = 0; y < kFrameH; ++y)
        std::memcpy(&topDown[std::size_t(y) * row], &bottomUp[std::size_t(kFrameH - 1 - y) * row],
                    row);
#if defined(_WIN32)
    // The result is ignored because the directory usually exists already from an earlier failure.
    _mkdir(qtest::FailureDir().c_str());
#else
    mkdir(qtest::FailureDir().c_str(), 0755);
#endif
    qtest::WritePng(qtest::FailureDir() + "/" + FileName(name) + ".png", kFrameW, kFrameH, topDown);
}

// Signed distance, in frame pixels, from the image's outline (positive inside).
double Inside(double u, double v, unsigned int w, unsigned int h, double scale)
{
    // The smallest of the distances to the four sides, taken in image pixels and then scaled.
    // Beyond a corner it is the larger overshoot along one axis, not the straight distance: u =
    // -3, v = -4 at scale 1 gives -4. That is enough here, as callers only compare the result with
    // the narrow band of kEdge.
    const double d = std::fmin(std::fmin(u, w - u), std::fmin(v, h - v));
    return d * scale;
}

// Counts the bad pixels of one frame by kind. Only the first one is described in words, so a frame
// that is wrong throughout still gives a short message.
struct Faults {
    int holes = 0, foreign = 0, misplaced = 0, outside = 0;
    std::string first;

    int total() const { return holes + foreign + misplaced + outside; }
    void Note(int& counter, const char* what, int X, int Y, const std::uint8_t* px, double u,
              double v)
    {
        // Tested before the counter goes up, so the text is written just once, for the first fault
        // of any kind. The counter passed in must be one of this object's own, or total() would
        // stay at 0 and the text would be overwritten.
        if (total() == 0) {
            char buf[200];
            std::snprintf(buf, sizeof buf,
                          "first: %s at frame (%d, %d) from the bottom, colour %d %d %d %d, "
                          "image point (%.3f, %.3f)",
                          what, X, Y, px[0], px[1], px[2], px[3], u, v);
            first = buf;
        }
        ++counter;
    }
};

class SeamTest : public qtest::QuorlTest {
  protected:
    void SetUp() override
    {
        // The base set-up has to come first, since Init below is already called through `api`. If
        // Init fails, the fatal assertion keeps the test body from running.
        QuorlTest::SetUp();
        ASSERT_TRUE(api->Init());
    }

    void Place(unsigned int h, unsigned int imgH, const View& v)
    {
        // The image's origin is its lower left corner with y pointing up, so the anchor's height
        // is imgH - ay. The translation is in scaled units and moves the anchor to the origin, so
        // that the rotation turns the image about the anchor. For 1300 x 700 with anchor (1024,
        // 512) at scale 0.5 it is (-512, -94).
        api->Scale(h, float(v.scale), float(v.scale), 0);
        api->Rotate(h, 0, 0, float(v.degrees));
        api->Translate(h, float(-v.ax * v.scale), float(-(imgH - v.ay) * v.scale), 0);
        // Carries the anchor from the origin to its place in the frame. This replaces the current
        // matrix, so the tests load the identity again after drawing.
        glLoadMatrixd(qtest::Translation(v.cx(), v.cy(), 0).data());
    }
};

TEST_F(SeamTest, EveryPixelIsBackgroundOrTheTexelUnderIt)
{
    // Anchors on a corner where four blocks meet; both images end in a
    // partial column and a partial row, so padding lies right beside the
    // anchor's lower and right neighbours.
    struct Image {
        unsigned int w, h, ax, ay;
    };
    // The corner at (1024, 512) has a column 276 wide to its right and a row 188 high below it;
    // the one at (512, 512) has 88 and 18. Each neighbour is narrower than its power-of-two
    // texture, so its padding is within reach of a sampling error.
    const Image images[] = {{1300, 700, 1024, 512}, {600, 530, 512, 512}};
    const double scales[] = {1, 0.5, 0.25, 2, 3};
    // The offsets move the seam relative to the pixel centres: on a pixel boundary, exactly
    // through a centre, and in between.
    const double offsets[] = {0, 0.5, 0.25};
    const double rotations[] = {0, 90, 7};
    const bool softpipe = OnSoftpipe();

    qtest::Framebuffer fb(kFrameW, kFrameH);
    ASSERT_TRUE(fb.ok());
    for (const Image& im : images) {
        const HostImage img = CoordImage(im.w, im.h);
        const unsigned int h = qtest::CreateAndUpload(*api, img);
        ASSERT_NE(h, 0u);
        for (double s : scales)
            for (double off : offsets)
                for (double deg : rotations) {
                    const View view{double(im.ax), double(im.ay), s, off, deg};
                    const std::string name = Describe(view, im.w, im.h);
                    SCOPED_TRACE(name);
                    // Cleared to alpha 0, which no pixel of the image has, so untouched pixels can
                    // be told from the image's own black texel at (0, 0).
                    fb.Clear(0, 0, 0, 0);
                    Place(h, im.h, view);
                    api->Draw(h);
                    glLoadIdentity();
                    const std::vector<std::uint8_t> px = fb.Read();

                    Faults f;
                    int covered = 0;
                    for (int Y = 0; Y < kFrameH; ++Y)
                        for (int X = 0; X < kFrameW; ++X) {
                            const std::uint8_t* p = &px[(std::size_t(Y) * kFrameW + X) * 4];
                            double u = 0, v = 0;
                            // The half steps to the pixel's centre, the point at which a
                            // rasteriser decides whether the pixel is covered.
                            view.Inverse(X + 0.5, Y + 0.5, &u, &v);
                            const double inside = Inside(u, v, im.w, im.h, s);
                            const bool background =
                                p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
                            if (background) {
                                // Background is right outside the outline and allowed within kEdge
                                // of it; further in, it means that neither neighbouring block
                                // covered the pixel.
                                if (inside > kEdge && !softpipe)
                                    f.Note(f.holes, "hole", X, Y, p, u, v);
                                continue;
                            }
                            if (p[3] != 255) {
                                f.Note(f.foreign, "not a texel of the image", X, Y, p, u, v);
                                continue;
                            }
                            ++covered;
                            if (inside < -kEdge) {
                                f.Note(f.outside, "drawn outside the image", X, Y, p, u, v);
                                continue;
                            }
                            // Reverses CoordPixel: red 0x05, green 0x24 and blue 0x02 give tx =
                            // 0x05 + 0x400 = 1029 and ty = 0x02 + 0x200 = 514.
                            const int tx = p[0] | ((p[1] & 0xF) << 8);
                            const int ty = p[2] | ((p[1] >> 4) << 8);
                            const double fu = std::floor(u), fv = std::floor(v);
                            // One texel of leeway in each direction covers rounding where a sample
                            // falls on the border between two texels. A texel taken from the far
                            // side of a block would be off by far more.
                            if (tx >= int(im.w) || ty >= int(im.h) || std::fabs(tx - fu) > 1 ||
                                std::fabs(ty - fv) > 1)
                                f.Note(f.misplaced, "texel from elsewhere", X, Y, p, u, v);
                        }
                    // Without this, a frame left empty by a wrong placement could pass under
                    // softpipe, where holes are not counted. The limit is 8640 pixels; the
                    // smallest view, 600 x 530 at scale 0.25, covers about 150 x 132 = 19800.
                    EXPECT_GT(covered, kFrameW * kFrameH / 20) << "the view misses the image";
                    EXPECT_EQ(f.total(), 0)
                        << f.holes << " holes, " << f.foreign << " foreign colours, " << f.misplaced
                        << " misplaced texels, " << f.outside << " pixels outside; " << f.first;
                    if (f.total() != 0)
                        WriteFrame("seam " + name, px);
                }
        api->Destroy(h);
    }
}

TEST_F(SeamTest, TranslucentImageIsBlendedExactlyOnce)
{
    const std::array<std::uint8_t, 4> bg = {20, 40, 60, 255};
    const Bgra colour{50, 100, 200, 255};
    struct Alphas {
        std::uint8_t pixel, image;
    };
    // The first two pairs have the same product but reach it through the pixel's alpha or the
    // image's, so both ways in are tested; the third uses both at once.
    const Alphas alphas[] = {{255, 128}, {128, 255}, {200, 128}};
    const double scales[] = {1, 0.5, 0.37, 3};
    const double offsets[] = {0, 0.5, 0.25};
    const double rotations[] = {0, 7};
    const bool softpipe = OnSoftpipe();
    const unsigned int w = 1300, hgt = 700;

    qtest::Framebuffer fb(kFrameW, kFrameH);
    ASSERT_TRUE(fb.ok());
    for (const Alphas& al : alphas) {
        HostImage img(w, hgt);
        for (unsigned int y = 0; y < hgt; ++y)
            for (unsigned int x = 0; x < w; ++x)
                img.set(x, y, {colour.b, colour.g, colour.r, al.pixel});
        const unsigned int h = qtest::CreateAndUpload(*api, img);
        ASSERT_NE(h, 0u);
        api->Alpha(h, al.image);
        // Pixel alpha and image alpha multiply. For 255 and 128 the factor is 0.502, which gives
        // red 200 * 0.502 + 20 * 0.498 = 110, then green 70, blue 55 and alpha 191. Alpha is
        // weighted by itself like the colours, so it falls below the background's 255. A second
        // blend would take red to 155, well outside the tolerance used below.
        const double a = (al.pixel / 255.0) * (al.image / 255.0);
        const double src[4] = {double(colour.r), double(colour.g), double(colour.b), a * 255.0};
        int once[4];
        for (int k = 0; k < 4; ++k)
            once[k] = int(std::lround(src[k] * a + bg[k] * (1 - a)));

        for (double s : scales)
            for (double off : offsets)
                for (double deg : rotations) {
                    const View view{1024, 512, s, off, deg};
                    const std::string name = Describe(view, w, hgt) + " alpha " +
                                             std::to_string(al.pixel) + "/" +
                                             std::to_string(al.image);
                    SCOPED_TRACE(name);
                    fb.Clear(bg[0], bg[1], bg[2], bg[3]);
                    Place(h, hgt, view);
                    api->Draw(h);
                    glLoadIdentity();
                    const std::vector<std::uint8_t> px = fb.Read();

                    Faults f;
                    for (int Y = 0; Y < kFrameH; ++Y)
                        for (int X = 0; X < kFrameW; ++X) {
                            const std::uint8_t* p = &px[(std::size_t(Y) * kFrameW + X) * 4];
                            double u = 0, v = 0;
                            view.Inverse(X + 0.5, Y + 0.5, &u, &v);
                            const double inside = Inside(u, v, w, hgt, s);
                            // The background has to match exactly, as nothing was drawn over it. A
                            // blended value may be off by 2 for rounding to 8 bits. The two cannot
                            // both hold: even the closest pair, blue 56 against 60 with alphas 200
                            // and 128, is further apart than that.
                            bool isBg = true, isOnce = true;
                            for (int k = 0; k < 4; ++k) {
                                isBg = isBg && p[k] == bg[k];
                                isOnce = isOnce && std::abs(int(p[k]) - once[k]) <= 2;
                            }
                            if (isOnce) {
                                if (inside < -kEdge)
                                    f.Note(f.outside, "drawn outside the image", X, Y, p, u, v);
                            } else if (isBg) {
                                if (inside > kEdge && !softpipe)
                                    f.Note(f.holes, "hole", X, Y, p, u, v);
                            } else {
                                // Overlapping blocks, which blend twice, and padding that shows
                                // through both end up here, whether inside the outline or not.
                                f.Note(f.foreign, "blended other than once", X, Y, p, u, v);
                            }
                        }
                    EXPECT_EQ(f.total(), 0)
                        << f.holes << " holes, " << f.foreign << " pixels blended other than once, "
                        << f.outside << " pixels outside; want " << once[0] << " " << once[1] << " "
                        << once[2] << " " << once[3] << "; " << f.first;
                    if (f.total() != 0)
                        WriteFrame("blend " + name, px);
                }
        api->Destroy(h);
    }
}

} // namespace
