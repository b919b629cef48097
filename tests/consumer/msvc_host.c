/* A host built the way a Microsoft-toolchain user builds one: compiled by
 * clang for *-pc-windows-msvc and linked by lld-link against Quorl.lib alone.
 * Without Microsoft's C runtime and Windows headers it has its own entry point
 * and no output: the exit status is the number of the first failed check (0
 * when all hold). It makes no OpenGL context, so it sticks to the calls that
 * need none; the consumers draw. */
#include <quorl/quorl.h>

/* The compiler refers to this in any program that uses floating point; the C
 * runtime would define it. */
int _fltused = 0;

int mainCRTStartup(void)
{
    unsigned int x = 0, y = 0, w = 0, h = 0, img;
    if (QuorlZeroHandle() != 0)
        return 1;
    if (!QuorlInit())
        return 2;
    img = QuorlCreate(1300, 700);
    if (img != 1)
        return 3;
    if (QuorlGetHBlocks(img) != 3 || QuorlGetVBlocks(img) != 2)
        return 4;
    if (!QuorlGetBlockDem(img, 1, 2, &x, &y, &w, &h))
        return 5;
    if (x != 1024 || y != 512 || w != 276 || h != 188)
        return 6;
    if (QuorlGetBlockDem(img, 2, 0, &x, &y, &w, &h))
        return 7;
    if (QuorlSetBlockPtr(img, 0, 0, 0, 4 * 512))
        return 8; /* null pixels are refused before any OpenGL call */
    QuorlTranslate(img, 1.5f, 2.5f, 0.0f);
    QuorlRotate(img, 0.0f, 0.0f, 30.0f);
    QuorlScale(img, 2.0f, 2.0f, 0);
    QuorlAlpha(img, 128);
    if (QuorlCreate(0xFFFFFFFFu, 0xFFFFFFFFu) != 0)
        return 9;
    if (QuorlCreate(5, 5) != 2)
        return 10;
    if (!QuorlShutdown())
        return 11;
    if (QuorlCreate(5, 5) != 0)
        return 12; /* no instance after the shutdown */
    return 0;
}
