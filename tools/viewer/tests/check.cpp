/*
 * Supplies both sides of the viewer's frame checks. RenderFrame uploads an image to the library,
 * draws the views that the options ask for into an offscreen buffer and reads it back, while
 * ExpectFrame works out the same frame from the options by arithmetic. Both take their image from
 * the caller, usually one that SourceImage has made and kept. The two routes share SnapshotViews
 * only for the demo's second copy, so an error in the main view's placement cannot cancel itself
 * out.
 */
#include "check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <quorl/quorl.h>

#include "app/offscreen.h"
#include "drawing/scene.h"
#include "sources/pattern.h"
#include "system_gl.h"

namespace qcheck {

namespace {

std::uint32_t Hash(std::uint32_t x, std::uint32_t y)
{
    // Unsigned arithmetic wraps modulo 2^32. The constant added to y keeps pixel (0, 0) from
    // hashing to 0, which the later steps would leave at 0, making the 1 x 1 source plain black.
    std::uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

qview::Image Noise(unsigned int w, unsigned int h, bool alpha)
{
    qview::Image img;
    qview::AllocateImage(w, h, &img);
    for (unsigned int y = 0; y < h; ++y)
        for (unsigned int x = 0; x < w; ++x) {
            // One hash fills all four bytes: 0x11223344 gives blue 0x44, green 0x33, red 0x22 and,
            // with alpha on, alpha 0x11. Colour does not depend on the alpha flag.
            const std::uint32_t v = Hash(x, y);
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(v);
            p[1] = std::uint8_t(v >> 8);
            p[2] = std::uint8_t(v >> 16);
            p[3] = alpha ? std::uint8_t(v >> 24) : 255;
        }
    return img;
}

} // namespace

const qview::Image& SourceImage(Source s)
{
    static std::map<Source, std::unique_ptr<qview::Image>> cache;
    // A first request inserts an empty slot, which is then filled; later ones return the same
    // image, so the reference stays good until the process ends. A Source without a case below
    // would yield a default-constructed image.
    auto& slot = cache[s];
    if (!slot) {
        slot = std::make_unique<qview::Image>();
        switch (s) {
        case Source::Noise:
            *slot = Noise(1300, 1100, false);
            break;
        case Source::NoiseAlpha:
            *slot = Noise(700, 600, true);
            break;
        case Source::Pattern:
            qview::MakeTestPattern(3000, 2000, slot.get());
            break;
        case Source::Pixel:
            *slot = Noise(1, 1, false);
            break;
        case Source::Strip:
            *slot = Noise(1500, 3, false);
            break;
        }
    }
    return *slot;
}

bool RenderFrame(const Options& o, const qview::Image& img, std::vector<std::uint8_t>* rgba,
                 std::string* error)
{
    qview::Offscreen frame;
    // The OpenGL context has to exist before QuorlInit. From there on, each way out calls
    // QuorlShutdown while the frame is still open.
    if (!frame.Open(o.frameW, o.frameH, error))
        return false;
    if (!QuorlInit()) {
        *error = "QuorlInit failed";
        return false;
    }
    const unsigned int handle = QuorlCreate(img.width, img.height);
    const qview::UploadStats up = qview::UploadBlocks(handle, img, false);
    if (!handle || up.failed) {
        *error = "the library refused the image or a block";
        QuorlShutdown();
        return false;
    }
    std::vector<qview::Layer> layers;
    for (const qview::View& v : qview::SnapshotViews(o, img.width, img.height))
        layers.push_back({handle, img.width, img.height, v});
    qview::DrawFrame(o.frameW, o.frameH, qview::kBackground, layers);
    *rgba = frame.Read();
    // Read before QuorlShutdown, so that the error reported belongs to the drawing. By then *rgba
    // is already filled, even if false is returned.
    const GLenum glError = glGetError();
    QuorlShutdown();
    if (glError != GL_NO_ERROR) {
        *error = "OpenGL error " + std::to_string(glError) + " while drawing";
        return false;
    }
    return true;
}

Expected ExpectFrame(const Options& o, const qview::Image& img)
{
    const double fw = o.frameW, fh = o.frameH;
    Placement p{&img,   fw / 2.0, fh / 2.0, img.width / 2.0, img.height / 2.0,
                o.zoom, o.rotate, o.alpha};
    if (!o.haveZoom) {
        // Fitted: the turned image's bounding box fills the frame's width or
        // its height.
        const double a = o.rotate * 3.14159265358979323846 / 180.0;
        // The turned box is w|cos| + h|sin| wide and w|sin| + h|cos| high. A 3000 x 2000 image
        // turned by 90 degrees in a 1000 x 700 frame gives min(1000/2000, 700/3000), about 0.233.
        const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
        p.zoom =
            std::min(fw / (img.width * c + img.height * s), fh / (img.width * s + img.height * c));
    }
    if (o.haveAt) {
        p.px = o.atX;
        p.py = o.atY;
    }
    std::vector<Placement> layers{p};
    if (o.demo) {
        // The copy's own settings are the viewer's choice; only what they
        // mean (centre, zoom, turn, opacity) is worked out here.
        const qview::View copy = qview::SnapshotViews(o, img.width, img.height).at(1);
        layers.push_back({&img, copy.cx, copy.cy, img.width / 2.0, img.height / 2.0, copy.zoom,
                          copy.angle, copy.alpha});
    }
    return Expect(o.frameW, o.frameH, qview::kBackground, layers);
}

void SaveFailure(const std::string& name, int w, int h, const std::vector<std::uint8_t>& rgba)
{
    std::error_code ec;
    // An existing folder is no error, and the error code keeps a failure from throwing; the
    // message below appears only if the PNG was written.
    std::filesystem::create_directories("viewer-failures", ec);
    const std::string path = "viewer-failures/" + name + ".png";
    if (qview::WritePng(path, w, h, rgba))
        std::fprintf(stderr, "frame kept in %s\n", path.c_str());
}

} // namespace qcheck
