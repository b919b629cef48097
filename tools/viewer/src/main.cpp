// quorl-view: shows an image through the Quorl library, in a window or as a
// single frame written to a PNG. Uses only the library's public header.
#include <cstdio>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "system_gl.h"
#include "image.h"
#include "offscreen.h"
#include "options.h"
#include "pattern.h"
#include "scene.h"
#include "shell.h"

using namespace qview;

namespace {

// For failures after the image is in hand, or in the library. An image that cannot be had exits
// with its LoadError value instead, so scripts can tell the kinds apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

double MiB(std::uint64_t b)
{
    return double(b) / (1024.0 * 1024.0);
}

// The image the options name, or the generated default; exit status on
// failure (0 when loaded).
int ObtainImage(const Options& o, Image* img, double* seconds)
{
    // *seconds is written on success only; callers return before using it otherwise.
    const double t0 = Now();
    if (o.image.empty()) {
        if (!MakeTestPattern(o.defaultW, o.defaultH, img)) {
            std::fprintf(stderr, "quorl-view: no memory for a default image of %u x %u\n",
                         o.defaultW, o.defaultH);
            // The generated image has no LoadResult of its own, so running out of memory borrows
            // the exit status of a file that is too large.
            return int(LoadError::TooLarge);
        }
    } else {
        const LoadResult r = LoadImageFile(o.image, img);
        if (r.error != LoadError::None) {
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
    }
    *seconds = Now() - t0;
    return 0;
}

// The size comes from the options or from probing the file, and no block is uploaded: the grid is
// described from the handle alone.
int RunInfo(const Options& o)
{
    unsigned int w = o.infoW, h = o.infoH;
    if (!o.infoSize) {
        const LoadResult r = ProbeImageFile(o.image, &w, &h);
        if (r.error != LoadError::None) {
            std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
            return int(r.error);
        }
    }
    // Only the grid is asked for: no OpenGL context is needed.
    QuorlInit();
    const unsigned int handle = QuorlCreate(w, h);
    Layout layout;
    if (!handle || !DescribeGrid(handle, &layout)) {
        std::fprintf(stderr, "quorl-view: the library cannot hold a grid of %u x %u\n", w, h);
        QuorlShutdown();
        return kExitFailure;
    }
    layout.width = w; // a side of 0 gives no blocks to add up
    layout.height = h;
    // Widened before multiplying: 70000 x 70000 x 4 is 19,600,000,000 bytes, more than 32 bits
    // hold.
    layout.imageBytes = std::uint64_t(w) * h * 4;
    std::printf("%s", FormatLayout(layout).c_str());
    QuorlShutdown();
    return 0;
}

// The image is obtained first, so a bad file is reported without any OpenGL being touched. Every
// later step needs the one before it: context, library, handle, blocks, frame.
int RunSnapshot(const Options& o)
{
    Image img;
    double loadSecs = 0.0;
    if (const int rc = ObtainImage(o, &img, &loadSecs))
        return rc;
    Offscreen frame;
    std::string error;
    // Has to come before the upload and the drawing: it makes the context current and leaves its
    // framebuffer bound, which is where DrawFrame's output is read back from.
    if (!frame.Open(o.frameW, o.frameH, &error)) {
        std::fprintf(stderr, "quorl-view: no headless OpenGL: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!QuorlInit()) {
        std::fprintf(stderr, "quorl-view: QuorlInit failed\n");
        return kExitFailure;
    }
    const unsigned int handle = QuorlCreate(img.width, img.height);
    if (!handle) {
        std::fprintf(stderr, "quorl-view: QuorlCreate refused %u x %u\n", img.width, img.height);
        return kExitFailure;
    }
    const UploadStats up = UploadBlocks(handle, img, !o.quiet);
    // One refused block is enough to stop, since the picture would be written with a part missing.
    if (up.failed) {
        std::fprintf(stderr, "quorl-view: %u blocks were refused\n", up.failed);
        return kExitFailure;
    }
    std::vector<Layer> layers;
    // Every layer names the same handle, so the blocks are uploaded once however many views are
    // drawn.
    for (const View& v : SnapshotViews(o, img.width, img.height))
        layers.push_back({handle, img.width, img.height, v});

    const double t0 = Now();
    DrawFrame(o.frameW, o.frameH, kBackground, layers);
    // Waits until the drawing is done; without it drawSecs would cover little more than handing
    // over the commands. Reading back falls between the two timings and is counted in neither.
    glFinish();
    const double drawSecs = Now() - t0;
    const std::vector<std::uint8_t> px = frame.Read();
    const double t1 = Now();
    const bool written = WritePng(o.output, o.frameW, o.frameH, px);
    const double pngSecs = Now() - t1;
    QuorlDestroy(handle);
    QuorlShutdown();
    // Looked at only after the handle and the library are released, so a failed write cleans up as
    // a good one does.
    if (!written) {
        std::fprintf(stderr, "quorl-view: cannot write '%s'\n", o.output.c_str());
        return kExitFailure;
    }
    if (!o.quiet) {
        // Decimal megabytes for the rate, unlike the binary MiB of the texture memory: 100,000,000
        // bytes in 0.5 s print as 200 MB/s. A time of 0 prints 0 instead of dividing by it.
        const double mb = double(img.bytes()) / 1e6;
        std::printf("image        %u x %u, %s in %.2f s\n", img.width, img.height,
                    o.image.empty() ? "generated" : "loaded", loadSecs);
        std::printf("upload       %u blocks in %.2f s (%.0f MB/s), texture memory %.1f MiB\n",
                    up.blocks, up.seconds, up.seconds > 0 ? mb / up.seconds : 0.0,
                    MiB(up.textureBytes));
        std::printf("frame        %d x %d, %u layer(s) drawn in %.1f ms on %s\n", o.frameW,
                    o.frameH, unsigned(layers.size()), drawSecs * 1e3, frame.Renderer().c_str());
        std::printf("wrote        %s (%.2f s)\n", o.output.c_str(), pngSecs);
    }
    return 0;
}

int RunInteractive(const Options& o)
{
    Image img;
    double loadSecs = 0.0;
    if (const int rc = ObtainImage(o, &img, &loadSecs))
        return rc;
    if (!o.quiet)
        std::fprintf(stderr, "%u x %u %s in %.2f s\n", img.width, img.height,
                     o.image.empty() ? "default image generated" : "image loaded", loadSecs);
    // The pixels move into app, so img must not be read after this; the size is printed above for
    // that reason.
    Interactive app(std::move(img), o.quiet);
    return RunWindow(app, o.frameW, o.frameH);
}

} // namespace

int main(int argc, char** argv)
{
    // Leaves out the program's name, so ParseOptions sees the arguments alone.
    std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    std::string error;
    if (!ParseOptions(args, &o, &error)) {
        std::fprintf(stderr, "quorl-view: %s\n%s", error.c_str(), UsageText());
        return kExitUsage;
    }
    // Usage that was asked for goes to standard output with status 0; after a bad option it goes
    // to standard error with kExitUsage.
    switch (o.mode) {
    case Mode::Help:
        std::printf("%s", UsageText());
        return 0;
    case Mode::Info:
        return RunInfo(o);
    case Mode::Snapshot:
        return RunSnapshot(o);
    case Mode::Window:
        return RunInteractive(o);
    }
    // Reached only if mode holds none of the four values; the switch has no default.
    return kExitFailure;
}
