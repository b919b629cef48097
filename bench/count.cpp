// Fixed amounts of work for callgrind to count instructions in; scripts/
// bench.sh picks the functions to count.
//   upload WIDTH HEIGHT   every block of the image once, through QuorlSetBlockPtr
//   texture SIDE ROUNDS   ROUNDS uploads of one SIDE x SIDE block each through
//                         QuorlSetBlockPtr, by hand with the library's calls, and
//                         by hand without the pixel-store save and restore
//   draw BLOCKS FRAMES    FRAMES draws each through QuorlDraw and by hand of an
//                         image of BLOCKS x BLOCKS full blocks, into a 64 x 64 target
#include <quorl/quorl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hand_gl.h"
#include "platform.h"

namespace {

std::vector<unsigned char> Pixels(std::size_t bytes)
{
    std::vector<unsigned char> pixels(bytes);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    return pixels;
}

unsigned int Pow2(unsigned int v)
{
    unsigned int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void Upload(unsigned int width, unsigned int height)
{
    const std::size_t stride = std::size_t(width) * 4;
    const std::vector<unsigned char> pixels = Pixels(stride * height);
    const unsigned int h = QuorlCreate(width, height);
    unsigned long long blockTexels = 0, textureTexels = 0;
    for (unsigned int r = 0; r < QuorlGetVBlocks(h); ++r)
        for (unsigned int c = 0; c < QuorlGetHBlocks(h); ++c) {
            unsigned int x, y, w, bh;
            QuorlGetBlockDem(h, r, c, &x, &y, &w, &bh);
            QuorlSetBlockPtr(h, r, c, pixels.data() + y * stride + std::size_t(x) * 4, int(stride));
            GLint tw = 0, th = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
            blockTexels += std::uint64_t(w) * bh;
            textureTexels += std::uint64_t(tw) * std::uint64_t(th);
        }
    std::printf("TEXELS\t%llu\t%llu\n", blockTexels, textureTexels);
}

// What callgrind counts: each variant's calls behind a function of its own,
// reached only after one call of each has warmed up (lazy binding, Mesa's
// first-use work), so the counts are per call in the steady state.
#if defined(__GNUC__)
#define COUNTED __attribute__((noinline))
#else
#define COUNTED
#endif

COUNTED void CountedQuorlUpload(unsigned int h, const unsigned char* block, unsigned int side)
{
    QuorlSetBlockPtr(h, 0, 0, block, int(side * 4));
}

// As the library does on a re-upload: the new texture replaces the old one.
void ReplaceByHand(GLuint* texture, GLsizei side, const unsigned char* ready, bool saveRestore)
{
    const GLuint name = qbench::HandUpload(side, side, GL_RGBA, 0, ready, saveRestore);
    if (*texture != 0)
        glDeleteTextures(1, texture);
    *texture = name;
}

COUNTED void CountedHandUpload(GLuint* texture, GLsizei side, const unsigned char* ready)
{
    ReplaceByHand(texture, side, ready, true);
}

COUNTED void CountedBareUpload(GLuint* texture, GLsizei side, const unsigned char* ready)
{
    ReplaceByHand(texture, side, ready, false);
}

COUNTED void CountedQuorlDraw(unsigned int h)
{
    QuorlDraw(h);
}

COUNTED void CountedHandDraw(const std::vector<qbench::HandBlock>& blocks, unsigned int height,
                             float scale)
{
    qbench::HandDraw(blocks, height, scale, scale);
}

void Texture(unsigned int side, unsigned int rounds)
{
    const std::vector<unsigned char> block = Pixels(std::size_t(side) * side * 4);
    const GLsizei tex = GLsizei(Pow2(side));
    const std::vector<unsigned char> ready = Pixels(std::size_t(tex) * std::size_t(tex) * 4);
    const unsigned int h = QuorlCreate(side, side);
    GLuint hand = 0, bare = 0;
    QuorlSetBlockPtr(h, 0, 0, block.data(), int(side * 4));
    ReplaceByHand(&hand, tex, ready.data(), true);
    ReplaceByHand(&bare, tex, ready.data(), false);
    for (unsigned int i = 0; i < rounds; ++i) {
        CountedQuorlUpload(h, block.data(), side);
        CountedHandUpload(&hand, tex, ready.data());
        CountedBareUpload(&bare, tex, ready.data());
    }
}

void Draw(unsigned int blocksPerSide, unsigned int frames)
{
    constexpr unsigned int kBlock = 512;
    constexpr int kTarget = 64;
    const std::vector<unsigned char> pixels = Pixels(std::size_t(kBlock) * kBlock * 4);
    const unsigned int side = blocksPerSide * kBlock;
    const unsigned int h = QuorlCreate(side, side);
    std::vector<qbench::HandBlock> blocks;
    for (unsigned int r = 0; r < QuorlGetVBlocks(h); ++r)
        for (unsigned int c = 0; c < QuorlGetHBlocks(h); ++c) {
            unsigned int x, y, w, bh;
            QuorlGetBlockDem(h, r, c, &x, &y, &w, &bh);
            QuorlSetBlockPtr(h, r, c, pixels.data(), int(kBlock * 4));
            GLint name = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
            blocks.push_back({GLuint(name), x, y, w, bh, kBlock, kBlock});
        }
    qbench::Framebuffer fb(kTarget, kTarget);
    QuorlScale(h, float(kTarget), float(kTarget), 1);
    const float scale = static_cast<float>(double(kTarget) / double(side));
    for (unsigned int i = 0; i <= frames; ++i) {
        glClear(GL_COLOR_BUFFER_BIT);
        if (i == 0)
            QuorlDraw(h);
        else
            CountedQuorlDraw(h);
        glFinish();
        glClear(GL_COLOR_BUFFER_BIT);
        if (i == 0)
            qbench::HandDraw(blocks, side, scale, scale);
        else
            CountedHandDraw(blocks, side, scale);
        glFinish();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s upload|texture|draw N M\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const unsigned int a = unsigned(std::atoi(argv[2]));
    const unsigned int b = unsigned(std::atoi(argv[3]));
    std::string error;
    if (!QuorlInit() || !qbench::MakeGlContext(&error)) {
        std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
        return 1;
    }
    if (mode == "upload")
        Upload(a, b);
    else if (mode == "texture")
        Texture(a, b);
    else if (mode == "draw")
        Draw(a, b);
    else
        return 2;
    QuorlShutdown();
    return 0;
}
