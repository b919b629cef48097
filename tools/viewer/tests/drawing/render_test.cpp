// Frames drawn by the viewer's own code (placement, upload, headless
// context) through the library, compared pixel by pixel with what the source
// image says they must show.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/offscreen.h"
#include "app/options.h"
#include "check.h"
#include "drawing/scene.h"
#include "expect.h"
#include "sources/pattern.h"
#include "system_gl.h"

namespace qcheck {

namespace {

struct RenderCase {
    const char* name;
    Source source;
    std::vector<std::string> args; // as on quorl-view's command line
};

void PrintTo(const RenderCase& c, std::ostream* os)
{
    *os << c.name;
}

const RenderCase kCases[] = {
    // The whole grid at once, through QuorlScale's absolute mode.
    {"fitted", Source::Noise, {"--size", "640x480"}},
    {"fitted_wide_frame", Source::Pattern, {"--size", "900x200"}},
    // One frame pixel per image pixel around a corner where four blocks meet:
    // every pixel is known exactly, so any seam or shifted block shows.
    {"zoom1_block_corner", Source::Noise, {"--size", "320x240", "--zoom", "1", "--at", "512,512"}},
    {"zoom1_last_blocks", Source::Noise, {"--size", "400x300", "--zoom", "1", "--at", "1200,1000"}},
    {"zoomed_in", Source::Noise, {"--size", "300x200", "--zoom", "7.3", "--at", "1023.6,511.2"}},
    {"zoomed_out", Source::Noise, {"--size", "500x400", "--zoom", "0.37", "--at", "700,400"}},
    {"rotated",
     Source::Noise,
     {"--size", "400x400", "--zoom", "1.3", "--rotate", "15", "--at", "512,512"}},
    {"rotated_quarter", Source::Noise, {"--size", "480x640", "--rotate", "90"}},
    {"rotated_fitted", Source::Pattern, {"--size", "640x480", "--rotate", "-75"}},
    // Opacity multiplies into the image's own alpha (the pattern has a
    // region where it falls from 255 to 16).
    {"translucent", Source::Pattern, {"--size", "640x480", "--alpha", "128"}},
    {"translucent_alpha_region",
     Source::Pattern,
     {"--size", "400x300", "--zoom", "0.53", "--alpha", "200", "--at", "2300,1550"}},
    {"translucent_rotated",
     Source::NoiseAlpha,
     {"--size", "300x300", "--zoom", "2", "--rotate", "33", "--alpha", "77", "--at", "512,300"}},
    // The demo frame: the fitted image and a turned, translucent copy drawn
    // over it from the same textures.
    {"demo_two_layers", Source::Pattern, {"--size", "640x400", "--demo"}},
    // Grids that are all edge: one pixel, a one-pixel-high row of blocks.
    {"single_pixel", Source::Pixel, {"--size", "64x64", "--zoom", "20"}},
    // Taken modulo 360: in radians as given it overflows and draws nothing.
    {"huge_angle", Source::Noise, {"--size", "300x300", "--zoom", "1.5", "--rotate", "1e308"}},
    {"thin_strip", Source::Strip, {"--size", "520x40", "--zoom", "0.5", "--rotate", "180"}},
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, FrameMatchesSourceImage)
{
    const RenderCase& c = GetParam();
    Options o;
    std::vector<std::string> args = {"--snapshot", "unused.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    ASSERT_TRUE(ParseOptions(args, &o, &error)) << error;
    const qview::Image& img = SourceImage(c.source);

    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(RenderFrame(o, img, &frame, &error)) << error;
    const Expected e = ExpectFrame(o, img);
    // A case that checks too few pixels proves little.
    ASSERT_GT(e.known, std::size_t(o.frameW) * o.frameH / 3) << "too few pixels can be told";
    const Comparison r = Compare(e, frame);
    if (r.wrong)
        SaveFailure(c.name, o.frameW, o.frameH, frame);
    EXPECT_EQ(r.wrong, 0u) << r.wrong << " of " << r.checked
                           << " pixels wrong; first: " << r.firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Frames, Render, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault in the host's placement that the comparison must see: the same
// frame with the image moved by one pixel does not pass.
TEST(RenderCheck, OnePixelShiftIsCaught)
{
    Options o;
    std::string error;
    ASSERT_TRUE(
        ParseOptions({"--snapshot", "x.png", "--size", "200x200", "--zoom", "1", "--at", "512,512"},
                     &o, &error));
    const qview::Image& img = SourceImage(Source::Noise);
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(RenderFrame(o, img, &frame, &error)) << error;
    o.atX += 1.0;
    const Comparison r = Compare(ExpectFrame(o, img), frame);
    EXPECT_GT(r.wrong, r.checked / 2);
}

} // namespace

} // namespace qcheck
