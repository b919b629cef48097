// The consumer's drawing check: a two-block image uploaded and drawn one unit
// per pixel into an offscreen target, every pixel read back. A library that
// loaded but swapped channels, lost a block or placed it wrong fails here.
#include <quorl/quorl.h>

#include "headless_gl.h"
#include "system_gl.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 600; // a full block and one of 88 columns
constexpr int kHeight = 40;

// BGRA in memory; every pixel different enough to show a misplaced one.
void Colour(int x, int y, unsigned char* bgra)
{
    bgra[0] = static_cast<unsigned char>(x & 0xFF);
    bgra[1] = static_cast<unsigned char>(y * 6);
    bgra[2] = static_cast<unsigned char>(x >= 512 ? 200 : 50);
    bgra[3] = 255;
}

} // namespace

extern "C" int quorl_consumer_draw(void)
{
    std::string error;
    if (!qheadless::MakeContext(&error)) {
        std::printf("consumer: no OpenGL: %s\n", error.c_str());
        return 1;
    }
    qheadless::Target target(kWidth, kHeight);
    if (!target.ok()) {
        std::printf("consumer: no offscreen target\n");
        return 1;
    }
    glViewport(0, 0, kWidth, kHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, kWidth, 0, kHeight, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    std::vector<unsigned char> pixels(std::size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            Colour(x, y, &pixels[(std::size_t(y) * kWidth + x) * 4]);

    if (!QuorlInit())
        return 1;
    const unsigned int img = QuorlCreate(kWidth, kHeight);
    if (QuorlGetHBlocks(img) != 2 || QuorlGetVBlocks(img) != 1) {
        std::printf("consumer: grid %u x %u, want 2 x 1\n", QuorlGetHBlocks(img),
                    QuorlGetVBlocks(img));
        return 1;
    }
    for (unsigned int col = 0; col < 2; ++col) {
        unsigned int x = 0, y = 0, w = 0, h = 0;
        if (!QuorlGetBlockDem(img, 0, col, &x, &y, &w, &h) ||
            !QuorlSetBlockPtr(img, 0, col, &pixels[(std::size_t(y) * kWidth + x) * 4],
                              kWidth * 4)) {
            std::printf("consumer: block %u not uploaded\n", col);
            return 1;
        }
    }
    QuorlDraw(img);
    const std::vector<std::uint8_t> rgba = target.Read(); // bottom row first

    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            unsigned char want[4];
            Colour(x, y, want);
            const std::uint8_t* got = &rgba[(std::size_t(kHeight - 1 - y) * kWidth + x) * 4];
            if (got[0] != want[2] || got[1] != want[1] || got[2] != want[0] || got[3] != want[3]) {
                if (wrong++ == 0)
                    std::printf("consumer: pixel %d,%d is %d %d %d %d (RGBA), want %d %d %d %d\n",
                                x, y, got[0], got[1], got[2], got[3], want[2], want[1], want[0],
                                want[3]);
            }
        }
    if (!QuorlShutdown())
        return 1;
    if (wrong) {
        std::printf("consumer: %d of %d pixels wrong\n", wrong, kWidth * kHeight);
        return 1;
    }
    std::printf("consumer: drew %d x %d, every pixel right, on %s\n", kWidth, kHeight,
                qheadless::Renderer().c_str());
    return 0;
}
