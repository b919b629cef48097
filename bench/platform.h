// What the benchmarks need from the system, the same on Linux and Windows:
// an OpenGL context without a visible window, an offscreen framebuffer, the
// process's page-fault count and pages that are new to the process.
#ifndef QUORL_BENCH_PLATFORM_H
#define QUORL_BENCH_PLATFORM_H

#include "system_gl.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "headless_gl.h"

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

// An offscreen RGBA8 colour target of the given size, bound while it lives,
// with a projection of one unit per pixel.
class Framebuffer {
  public:
    Framebuffer(int width, int height);
    bool ok() const { return target_.ok(); }

  private:
    qheadless::Target target_;
};

// Page faults the process has taken so far (minor and major).
std::uint64_t PageFaults();

// Memory straight from the system, so that every page is new to the process
// and faulted in on first touch; for measuring what fresh pages cost.
void* FreshPages(std::size_t bytes);
void ReleasePages(void* p, std::size_t bytes);

} // namespace qbench

#endif
