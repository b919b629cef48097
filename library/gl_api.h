// The one place the library's sources get their OpenGL 1.1 declarations.
#ifndef QUORL_GL_API_H
#define QUORL_GL_API_H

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

#endif
