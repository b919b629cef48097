// A C++ host: the header alone, and the declarations it promises.
#include <quorl/quorl.h>

#include <cstdio>
#include <type_traits>

static_assert(
    std::is_same<decltype(&QuorlGetHBlocks), unsigned int(QUORL_CALL*)(unsigned int)>::value,
    "QuorlGetHBlocks signature");
static_assert(sizeof(bool) == 1, "bool results are one byte");
// The project's version (SONAME, version resource, package names) is read
// from the header; a header edit the parse missed would show here.
static_assert(QUORL_VERSION_MAJOR == QUORL_TEST_PROJECT_VERSION_MAJOR &&
                  QUORL_VERSION_MINOR == QUORL_TEST_PROJECT_VERSION_MINOR &&
                  QUORL_VERSION_PATCH == QUORL_TEST_PROJECT_VERSION_PATCH,
              "header version and CMake project version differ");

int main()
{
    const bool ok = QuorlInit() && QuorlInit();
    const unsigned int img = QuorlCreate(1000, 600);
    const bool counts = QuorlGetHBlocks(img) == 2 && QuorlGetVBlocks(img) == 2;
    QuorlTranslate(img, 1.0f, 2.0f, 3.0f);
    QuorlRotate(img, 0.0f, 0.0f, 90.0f);
    QuorlDestroy(img);
    const bool kept = QuorlGetHBlocks(img) == 2;
    if (!ok || img != 1 || !counts || !kept || !QuorlShutdown() || QuorlGetHBlocks(img) != 0) {
        std::printf("C++ host: unexpected results\n");
        return 1;
    }
    std::printf("C++ host: ok\n");
    return 0;
}
