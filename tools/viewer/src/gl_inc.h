// OpenGL 1.1 as each platform's system headers declare it, plus the few
// framebuffer-object names the headless frames need (entry points are looked
// up at run time: the system headers stop at 1.1 on Windows).
#ifndef QUORL_VIEW_GL_INC_H
#define QUORL_VIEW_GL_INC_H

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
