#include <quorl/quorl.h>

#include <stdio.h>

int main(void)
{
    if (!QuorlInit() || QuorlCreate(1300, 700) != 1 || QuorlGetHBlocks(1) != 3 ||
        !QuorlShutdown()) {
        printf("consumer: unexpected results\n");
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
