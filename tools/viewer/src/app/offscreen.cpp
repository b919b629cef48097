/*
 * Makes an OpenGL frame without a window and saves pixels as a PNG. Open has to succeed first: it
 * makes the context, checks the size against the limit it reports and only then builds the
 * framebuffer that Read copies from. WritePng stands apart from the class and takes rows in the
 * order Read returns them, so it turns the picture over itself.
 */
#include "app/offscreen.h"

#include <cstdio>

#include "sources/image.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace qview {

Offscreen::~Offscreen() = default;

bool Offscreen::Open(int width, int height, std::string* error)
{
    if (!qheadless::MakeContext(error))
        return false;
    const int maxSize = qheadless::MaxTargetSize();
    if (width < 1 || height < 1 || width > maxSize || height > maxSize) {
        *error = "frame size must be 1 to " + std::to_string(maxSize) + " on each side";
        return false;
    }
    target_.reset(new qheadless::Target(width, height));
    if (!target_->ok()) {
        *error = "framebuffer of " + std::to_string(width) + " x " + std::to_string(height) +
                 " is not complete";
        return false;
    }
    // Recorded last, so width() and height() stay 0 until an Open has succeeded.
    width_ = width;
    height_ = height;
    return true;
}

std::vector<std::uint8_t> Offscreen::Read() const
{
    return target_ ? target_->Read() : std::vector<std::uint8_t>();
}

std::string Offscreen::Renderer() const
{
    return qheadless::Renderer() + ", OpenGL " + qheadless::Version();
}

bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgbaBottomUp)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // Row 0 of the PNG is the last one read back: with height 3, y = 0 copies row 2. Widening
        // to size_t first keeps the offset from overflowing int.
        const std::uint8_t* src = rgbaBottomUp.data() + std::size_t(height - 1 - y) * width * 4;
        std::uint8_t* dst = rgb.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            dst[x * 3 + 0] = src[x * 4 + 0];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4 + 2];
        }
    }
    // Through OpenFile, so that any output name works on Windows too; a
    // full disk shows in fwrite or fclose, not in the encoder.
    std::FILE* f = OpenFile(path, "wb");
    if (!f)
        return false;
    struct Sink {
        std::FILE* file;
        bool ok;
    } sink{f, true};
    const int made = stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            Sink* s = static_cast<Sink*>(ctx);
            // Once false, ok stays false, so a later write that succeeds can't hide a short one.
            if (std::fwrite(data, 1, std::size_t(size), s->file) != std::size_t(size))
                s->ok = false;
        },
        &sink, width, height, 3, rgb.data(), width * 3);
    const bool closed = std::fclose(f) == 0;
    return made != 0 && sink.ok && closed;
}

} // namespace qview
