// What the benchmarks need from the system, the same on Linux and Windows:
// an OpenGL context without a visible window, an offscreen framebuffer, the
// process's page-fault count and pages that are new to the process.
#ifndef QUORL_BENCH_PLATFORM_H
#define QUORL_BENCH_PLATFORM_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <GL/gl.h>

#include <cstddef>
#include <cstdint>
#include <string>

// OpenGL 1.1 headers (Windows) stop short of these.
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_RGBA8
#define GL_RGBA8 0x8058
#endif

namespace qbench {

// Makes a context current on this thread (EGL surfaceless natively, WGL on a
// hidden window on Windows). False with `error` set when there is none.
bool MakeGlContext(std::string* error);
std::string GlRenderer();

// An offscreen RGBA8 colour target of the given size, bound while it lives.
class Framebuffer {
  public:
    Framebuffer(int width, int height);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;
    bool ok() const { return ok_; }

  private:
    unsigned int fbo_ = 0;
    unsigned int rbo_ = 0;
    bool ok_ = false;
};

// Page faults the process has taken so far (minor and major).
std::uint64_t PageFaults();

// Memory straight from the system, so that every page is new to the process
// and faulted in on first touch; for measuring what fresh pages cost.
void* FreshPages(std::size_t bytes);
void ReleasePages(void* p, std::size_t bytes);

} // namespace qbench

#endif
