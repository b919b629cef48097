// Shared by the viewer's checks: source images, drawing a snapshot's frame
// in-process, and the frame a snapshot's options call for.
#ifndef QUORL_VIEW_CHECK_H
#define QUORL_VIEW_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "expect.h"
#include "sources/image.h"

namespace qcheck {

using qview::Options;

enum class Source {
    Noise,      // 1300 x 1100, every pixel unlike its neighbours, opaque
    NoiseAlpha, // 700 x 600, the same with varying alpha
    Pattern,    // the viewer's default image at 3000 x 2000
    Pixel,      // 1 x 1
    Strip,      // 1500 x 3
};

// Made once per process.
const qview::Image& SourceImage(Source s);

// The frame quorl-view --snapshot draws for `o` (read back, rows bottom-up).
bool RenderFrame(const Options& o, const qview::Image& img, std::vector<std::uint8_t>* rgba,
                 std::string* error);

// The same frame worked out from the options' meaning and the image's pixels.
Expected ExpectFrame(const Options& o, const qview::Image& img);

// Keeps a failed frame for looking at, in viewer-failures/.
void SaveFailure(const std::string& name, int w, int h, const std::vector<std::uint8_t>& rgba);

} // namespace qcheck

#endif
