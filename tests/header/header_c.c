/* A C host: the header alone, no GL or system headers before it. */
#include <quorl/quorl.h>

#include <stdio.h>

int main(void)
{
    bool ok = QuorlInit();
    unsigned int img = QuorlCreate(1300, 700);
    unsigned int x = 0, y = 0, w = 0, h = 0;
    bool dem = QuorlGetBlockDem(img, 1, 2, &x, &y, &w, &h);
    QuorlScale(img, 300.0f, 200.0f, 1);
    QuorlAlpha(img, 128);
    bool down = QuorlShutdown();
    if (!ok || img != 1 || !dem || x != 1024 || y != 512 || w != 276 || h != 188 || !down ||
        QuorlZeroHandle() != 0 || QuorlCreate(1, 1) != 0) {
        printf("C host: unexpected results\n");
        return 1;
    }
    printf("C host: ok\n");
    return 0;
}
