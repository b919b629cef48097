// The tests' view of the headless OpenGL context and a framebuffer object to
// draw into with one unit per pixel.
#ifndef QUORL_TEST_GL_CONTEXT_H
#define QUORL_TEST_GL_CONTEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "headless_gl.h"
#include "system_gl.h"

namespace qtest {

// Creates the process's context once and makes it current; false (with a
// message in `error`) when no OpenGL is to be had.
bool EnsureGlContext(std::string* error);
std::string GlRendererName();

// An RGBA8 colour buffer of w x h, bound as the draw and read framebuffer,
// with the viewport on it, an orthographic projection of one unit per pixel
// (origin bottom-left) and an identity model-view matrix current.
class Framebuffer {
  public:
    Framebuffer(int width, int height);

    bool ok() const { return target_.ok(); }
    int width() const { return target_.width(); }
    int height() const { return target_.height(); }
    void Clear(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
    // Rows bottom-up as OpenGL stores them; 4 bytes RGBA per pixel.
    std::vector<std::uint8_t> Read() const { return target_.Read(); }

  private:
    qheadless::Target target_;
};

// Texture level 0 of `name` read back as RGBA rows; its size in *w, *h.
std::vector<std::uint8_t> ReadTexture(GLuint name, int* w, int* h);

// Every pending error flag, cleared.
std::vector<GLenum> DrainGlErrors();

} // namespace qtest

#endif
