/* A host in C: the header as C99 sees it, the grid without OpenGL, then the
 * drawing check (draw.cpp). */
#include <quorl/quorl.h>

#include <stdio.h>

int quorl_consumer_draw(void);

int main(void)
{
    printf("consumer: Quorl %d.%d.%d\n", QUORL_VERSION_MAJOR, QUORL_VERSION_MINOR,
           QUORL_VERSION_PATCH);
    if (!QuorlInit() || QuorlCreate(1300, 700) != 1 || QuorlGetHBlocks(1) != 3 ||
        !QuorlShutdown()) {
        printf("consumer: unexpected results\n");
        return 1;
    }
    return quorl_consumer_draw();
}
