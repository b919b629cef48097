// A frame without a window: an OpenGL context of its own (surfaceless EGL
// on Mesa under Linux, a never-shown window's WGL context under Windows) and
// a framebuffer object of any size to draw into and read back.
#ifndef QUORL_VIEW_OFFSCREEN_H
#define QUORL_VIEW_OFFSCREEN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "headless_gl.h"

namespace qview {

class Offscreen {
  public:
    Offscreen() = default;
    ~Offscreen();
    Offscreen(const Offscreen&) = delete;
    Offscreen& operator=(const Offscreen&) = delete;

    // Makes the context current and an RGBA8 colour buffer of w x h the
    // target of drawing and reading. False, with a reason, when either cannot
    // be had.
    bool Open(int width, int height, std::string* error);
    int width() const { return width_; }
    int height() const { return height_; }
    // The frame as glReadPixels gives it: rows bottom-up, RGBA.
    std::vector<std::uint8_t> Read() const;
    std::string Renderer() const;

  private:
    int width_ = 0, height_ = 0;
    std::unique_ptr<qheadless::Target> target_;
};

// Writes RGBA rows given bottom-up (as read back) as an RGB PNG, top row
// first. False when the file cannot be written.
bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgbaBottomUp);

} // namespace qview

#endif
