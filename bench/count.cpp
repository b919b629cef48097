// Uploads every block of a width x height image once, for callgrind to count
// the instructions spent per texel (scripts/bench.sh picks the functions).
#include <quorl/quorl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s width height\n", argv[0]);
        return 2;
    }
    const unsigned int width = unsigned(std::atoi(argv[1]));
    const unsigned int height = unsigned(std::atoi(argv[2]));
    std::string error;
    if (!QuorlInit() || !qbench::MakeGlContext(&error)) {
        std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
        return 1;
    }
    const std::size_t stride = std::size_t(width) * 4;
    std::vector<unsigned char> pixels(stride * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 7 + (i >> 12));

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
    QuorlShutdown();
    return 0;
}
