// A window with an OpenGL context around an Interactive: GLFW on Linux,
// plain Win32 and WGL on Windows. Returns the process exit status.
#ifndef QUORL_VIEW_SHELL_H
#define QUORL_VIEW_SHELL_H

#include "app/interactive.h"

namespace qview {

int RunWindow(Interactive& app, int width, int height);

} // namespace qview

#endif
