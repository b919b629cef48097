// OpenGL without a visible window, for the tests, the benchmarks and the
// viewer's snapshots: a context of the process's own (surfaceless EGL on Mesa
// under Linux, a never-shown window's WGL context under Windows) and RGBA8
// framebuffer objects of any size to draw into and read back.
#ifndef QUORL_HEADLESS_GL_H
#define QUORL_HEADLESS_GL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qheadless {

// Makes the context current on this thread, once per process, and fetches
// the framebuffer-object entry points (the Windows headers stop at GL 1.1).
// False, with a reason, when either cannot be had.
bool MakeContext(std::string* error);

// Releases the context from this thread (false) or makes it current again
// (true), so that code can be tried with no context current. Objects made
// before survive. False when the platform refuses.
bool SetCurrent(bool current);

// GL_RENDERER and GL_VERSION of the current context ("?" when absent).
std::string Renderer();
std::string Version();

// Largest side a Target may have.
int MaxTargetSize();

// An RGBA8 colour buffer of width x height, bound as the draw and read
// framebuffer while it lives; the default framebuffer is bound again after.
class Target {
  public:
    Target(int width, int height);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    bool ok() const { return ok_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Rows bottom-up as glReadPixels gives them, 4 bytes RGBA per pixel.
    std::vector<std::uint8_t> Read() const;

  private:
    int width_, height_;
    unsigned int fbo_ = 0, colour_ = 0;
    bool ok_ = false;
};

} // namespace qheadless

#endif
