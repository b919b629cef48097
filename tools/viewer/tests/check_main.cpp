// quorl-view-check: the viewer's test suite, and with --verify a check of a
// PNG written by quorl-view --snapshot against the frame its command line
// calls for:
//     quorl-view-check --verify --snapshot OUT.png --size WxH [...] [IMAGE]
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "check.h"
#if defined(QUORL_VIEW_HAVE_VIPS)
#include "large.h"
#endif
#include "sources/pattern.h"
#if defined(QUORL_VIEW_HAVE_REMOTE)
#include <unistd.h>

#include "remote/servers.h"
#endif

namespace {

#if defined(QUORL_VIEW_HAVE_REMOTE)
// --delay-proxy UPSTREAM_PORT ONE_WAY_MS JITTER_MS: the tests' delaying
// proxy on its own, for scripts (a far server for a benchmark). Prints
// "port N" once it listens, and runs until its standard input ends.
int DelayProxy(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: --delay-proxy UPSTREAM_PORT ONE_WAY_MS JITTER_MS\n");
        return 2;
    }
    qcheck::DelayProxy proxy(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    if (!proxy.ok())
        return 1;
    std::printf("port %d\n", proxy.port());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::printf("requests %d\n", proxy.requests());
    return 0;
}
#endif

// Returns the process exit code: 2 when the command line is no snapshot's, 1 when an image can't
// be had or the frame fails the check, 0 when it passes.
int Verify(const std::vector<std::string>& args)
{
    qcheck::Options o;
    std::string error;
    // The viewer's own parser reads the arguments, so sizes, paths and defaults mean here what
    // they mean there. A line that parses but asks for another mode is turned away too.
    if (!qview::ParseOptions(args, &o, &error) || o.mode != qview::Mode::Snapshot) {
        std::fprintf(stderr, "verify: want the snapshot's own command line (%s)\n", error.c_str());
        return 2;
    }
    qview::Image source, shot;
    if (o.image.empty()) {
        if (!qview::MakeTestPattern(o.defaultW, o.defaultH, &source)) {
            std::fprintf(stderr, "verify: no memory for the default image\n");
            return 1;
        }
    } else if (qview::LoadImageFile(o.image, &source).error != qview::LoadError::None) {
        std::fprintf(stderr, "verify: cannot load the source %s\n", o.image.c_str());
        return 1;
    }
    const qview::LoadResult r = qview::LoadImageFile(o.output, &shot);
    if (r.error != qview::LoadError::None) {
        std::fprintf(stderr, "verify: %s\n", r.message.c_str());
        return 1;
    }
    // This has to come before the comparison: Compare indexes the pixels by the expected frame's
    // size and doesn't look at the vector's length.
    if (int(shot.width) != o.frameW || int(shot.height) != o.frameH) {
        std::fprintf(stderr, "verify: %s is %u x %u, not %d x %d\n", o.output.c_str(), shot.width,
                     shot.height, o.frameW, o.frameH);
        return 1;
    }
    // The PNG's rows run top-down in BGRA now; the comparison wants them as
    // read back from OpenGL: bottom-up RGBA.
    std::vector<std::uint8_t> rgba(shot.bytes());
    for (unsigned int y = 0; y < shot.height; ++y)
        for (unsigned int x = 0; x < shot.width; ++x) {
            // Row 0 of the result is the PNG's last row: with a height of 600, y = 0 reads row 599
            // and y = 599 reads row 0.
            const std::uint8_t* s = shot.at(x, shot.height - 1 - y);
            std::uint8_t* d = rgba.data() + (std::size_t(y) * shot.width + x) * 4;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    const qcheck::Expected e = qcheck::ExpectFrame(o, source);
    const qcheck::Comparison c = qcheck::Compare(e, rgba);
    // The cast comes before the multiplication, so a large frame's product isn't formed in int.
    const std::size_t pixels = std::size_t(o.frameW) * o.frameH;
    std::printf("verify %s: %zu of %zu pixels checked, %zu wrong\n", o.output.c_str(), c.checked,
                pixels, c.wrong);
    if (c.wrong) {
        std::printf("first wrong: %s\n", c.firstWrong.c_str());
        return 1;
    }
    // Unknown pixels are skipped, so a frame made only of them would have none wrong and pass. A
    // 300 x 200 frame needs at least 20000 of its 60000 pixels checked.
    if (c.checked < pixels / 3) {
        std::printf("too few pixels can be told apart for a check\n");
        return 1;
    }
    return 0;
}

} // namespace

#if defined(_WIN32)
// Wide arguments, so that a file of any name can be verified.
int wmain(int argc, wchar_t** argv)
{
    if (argc > 1 && std::wcscmp(argv[1], L"--verify") == 0) {
        std::vector<std::string> args;
        for (int i = 2; i < argc; ++i)
            args.push_back(qview::Utf8(argv[i]));
        return Verify(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#else
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--verify") == 0)
        return Verify(std::vector<std::string>(argv + 2, argv + argc));
#if defined(QUORL_VIEW_HAVE_VIPS)
    if (argc > 1 && std::strcmp(argv[1], "--make-image") == 0)
        return qcheck::MakeImage(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--compare") == 0)
        return qcheck::CompareImages(argc, argv);
#endif
#if defined(QUORL_VIEW_HAVE_REMOTE)
    if (argc > 1 && std::strcmp(argv[1], "--delay-proxy") == 0)
        return DelayProxy(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
