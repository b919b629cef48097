// OpenGL 1.1 as each platform's system headers declare it (on Windows
// <GL/gl.h> needs <windows.h> first). For the programs around the library:
// tests, benchmarks and the viewer.
#ifndef QUORL_SYSTEM_GL_H
#define QUORL_SYSTEM_GL_H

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

#ifndef APIENTRY
#define APIENTRY
#endif

#endif
