// The one-pass staging of a block against the plain definition of the texture
// image: every texel either the block's pixel with blue and red exchanged or
// the fill value. Every kernel is checked, at every alignment the vector
// paths have to handle (row widths and paddings that are not multiples of
// their step, unaligned source and target); one that is not compiled in or
// that the processor cannot run is reported as skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "staging.h"

using ArdoQuorl::StageBlockWith;
using ArdoQuorl::StagingKernel;
using ArdoQuorl::StagingKernelAvailable;
using ArdoQuorl::StagingKernelName;

namespace {

constexpr unsigned char kFill = 0x40;
constexpr unsigned char kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

// Source rows `stride` bytes apart; the buffer ends right after the last
// row's last pixel, so reading past the block runs off it (seen by ASan).
// Gap bytes between rows differ from every pixel so a copied gap shows.
struct Source {
    std::vector<unsigned char> bytes;
    std::size_t offset; // where the block starts: unaligned on purpose
    std::size_t stride;

    Source(unsigned int width, unsigned int height, std::size_t gap, std::mt19937& rng)
        : offset(4), stride(std::size_t(width) * 4 + gap)
    {
        bytes.assign(offset + (height - 1) * stride + std::size_t(width) * 4, 0xEE);
        for (unsigned int y = 0; y < height; ++y)
            for (std::size_t i = 0; i < std::size_t(width) * 4; ++i)
                bytes[offset + y * stride + i] = static_cast<unsigned char>(rng() % 0xE0);
    }
    const unsigned char* Block() const { return bytes.data() + offset; }
};

std::vector<unsigned char> Reference(const Source& s, unsigned int texWidth, unsigned int texHeight,
                                     unsigned int width, unsigned int height)
{
    std::vector<unsigned char> tex(std::size_t(texWidth) * texHeight * 4, kFill);
    for (unsigned int y = 0; y < height; ++y)
        for (unsigned int x = 0; x < width; ++x) {
            const unsigned char* p = s.Block() + y * s.stride + std::size_t(x) * 4;
            unsigned char* t = &tex[(std::size_t(y) * texWidth + x) * 4];
            t[0] = p[2];
            t[1] = p[1];
            t[2] = p[0];
            t[3] = p[3];
        }
    return tex;
}

// Stages into a target that starts 4 bytes past a 16-byte boundary, with
// guard bytes on both sides; returns the first difference, or "" if none.
std::string Check(StagingKernel kernel, const Source& s, unsigned int texWidth,
                  unsigned int texHeight, unsigned int width, unsigned int height)
{
    const std::size_t size = std::size_t(texWidth) * texHeight * 4;
    std::vector<unsigned char> target(kGuardBytes + 4 + size + kGuardBytes, kGuard);
    unsigned char* dst = target.data() + kGuardBytes + 4;
    StageBlockWith(kernel, dst, texWidth, texHeight, s.Block(), s.stride, width, height, kFill);

    const std::vector<unsigned char> want = Reference(s, texWidth, texHeight, width, height);
    for (std::size_t i = 0; i < size; ++i)
        if (dst[i] != want[i]) {
            const std::size_t texel = i / 4;
            return "byte " + std::to_string(i % 4) + " of texel (" +
                   std::to_string(texel % texWidth) + ", " + std::to_string(texel / texWidth) +
                   "): " + std::to_string(dst[i]) + ", want " + std::to_string(want[i]);
        }
    for (std::size_t i = 0; i < kGuardBytes + 4; ++i)
        if (target[i] != kGuard)
            return "wrote before the texture";
    for (std::size_t i = 0; i < kGuardBytes; ++i)
        if (dst[size + i] != kGuard)
            return "wrote past the texture";
    return "";
}

// Every kernel is a case of its own: one this processor (or this build)
// cannot run shows up as skipped, not as a kernel nobody tested.
class Staging : public testing::TestWithParam<StagingKernel> {
  protected:
    void SetUp() override
    {
        if (!StagingKernelAvailable(GetParam()))
            GTEST_SKIP() << StagingKernelName(GetParam())
                         << " is not compiled in or the processor cannot run it";
    }
};

TEST_P(Staging, EveryWidthAndPaddingMatchesReference)
{
    const StagingKernel kernel = GetParam();
    std::mt19937 rng(7);
    for (unsigned int width = 1; width <= 64; ++width)
        for (unsigned int pad = 0; pad <= 40; ++pad)
            for (std::size_t gap : {std::size_t(0), std::size_t(12)})
                // Rows below the block, or none.
                for (unsigned int extraRows : {0u, 2u}) {
                    const unsigned int height = 3;
                    const Source s(width, height, gap, rng);
                    const std::string diff =
                        Check(kernel, s, width + pad, height + extraRows, width, height);
                    ASSERT_EQ(diff, "") << "width " << width << ", padding " << pad << ", row gap "
                                        << gap << ", rows below " << extraRows;
                }
}

TEST_P(Staging, BlockShapesOfRealImagesMatchReference)
{
    const StagingKernel kernel = GetParam();
    struct Shape {
        unsigned int width, height, texWidth, texHeight;
        std::size_t gap; // bytes between the block's rows in the host image
    };
    const Shape shapes[] = {
        {512, 512, 512, 512, 0},     // gapless on both sides: one run
        {512, 512, 512, 512, 2048},  // a column of a wider image
        {276, 188, 512, 256, 0},     // last block of a 2836 x 1212 image
        {276, 188, 512, 256, 10000}, //
        {1, 512, 1, 512, 0},         // one pixel wide
        {1, 512, 1, 512, 2048},      // last column of a 513-wide image
        {512, 1, 512, 1, 0},         // one row
        {300, 1, 512, 1, 0},         //
        {1, 1, 1, 1, 0},             //
    };
    std::mt19937 rng(11);
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.width) + "x" + std::to_string(sh.height) + " gap " +
                     std::to_string(sh.gap));
        const Source s(sh.width, sh.height, sh.gap, rng);
        EXPECT_EQ(Check(kernel, s, sh.texWidth, sh.texHeight, sh.width, sh.height), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Staging,
                         testing::Values(StagingKernel::Portable, StagingKernel::Sse2,
                                         StagingKernel::Avx2),
                         [](const testing::TestParamInfo<StagingKernel>& info) {
                             return std::string(StagingKernelName(info.param));
                         });

} // namespace
