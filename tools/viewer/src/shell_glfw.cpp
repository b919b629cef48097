/*
 * Runs the viewer in a GLFW window. RunWindow opens the window, starts the app with the context
 * current, then repeats drawing, swapping and polling until the window is to close. The callbacks
 * run on the same thread, so State needs no lock; they find it through the window's user pointer
 * and turn keys, drags, the wheel and resizes into calls on the app.
 */
#include "shell.h"

#include <cstdio>

#include <GLFW/glfw3.h>

namespace qview {

namespace {

struct State {
    Interactive* app;
    bool dragging = false;
    double lastX = 0.0, lastY = 0.0;
    bool dirty = true;
};

State* Of(GLFWwindow* w)
{
    return static_cast<State*>(glfwGetWindowUserPointer(w));
}

void OnError(int code, const char* text)
{
    std::fprintf(stderr, "quorl-view: GLFW error %d: %s\n", code, text);
}

void OnKey(GLFWwindow* w, int key, int, int action, int mods)
{
    if (action != GLFW_PRESS && action != GLFW_REPEAT)
        return;
    State* s = Of(w);
    bool keep = true;
    switch (key) {
    case GLFW_KEY_R:
        keep = s->app->Press((mods & GLFW_MOD_SHIFT) ? Key::RotateBack : Key::Rotate);
        break;
    case GLFW_KEY_LEFT_BRACKET:
        keep = s->app->Press(Key::AlphaDown);
        break;
    case GLFW_KEY_RIGHT_BRACKET:
        keep = s->app->Press(Key::AlphaUp);
        break;
    case GLFW_KEY_F:
        keep = s->app->Press(Key::Fit);
        break;
    case GLFW_KEY_0:
    case GLFW_KEY_KP_0:
        keep = s->app->Press(Key::Reset);
        break;
    case GLFW_KEY_EQUAL:
    case GLFW_KEY_KP_ADD:
        keep = s->app->Press(Key::ZoomIn);
        break;
    case GLFW_KEY_MINUS:
    case GLFW_KEY_KP_SUBTRACT:
        keep = s->app->Press(Key::ZoomOut);
        break;
    case GLFW_KEY_ESCAPE:
        keep = s->app->Press(Key::Quit);
        break;
    default:
        return;
    }
    if (!keep)
        glfwSetWindowShouldClose(w, GLFW_TRUE);
    s->dirty = true;
}

void OnButton(GLFWwindow* w, int button, int action, int)
{
    if (button != GLFW_MOUSE_BUTTON_LEFT)
        return;
    State* s = Of(w);
    s->dragging = action == GLFW_PRESS;
    // Noted on the press so that the first drag step is measured from where the button went down.
    glfwGetCursorPos(w, &s->lastX, &s->lastY);
}

// Cursor and wheel positions come in screen coordinates; the frame is drawn
// in framebuffer pixels, which differ on scaled displays.
void ToPixels(GLFWwindow* w, double* x, double* y)
{
    // Only scales, so it serves for distances as well as positions: in a window 800 wide with 1600
    // framebuffer pixels, a move of 10 becomes 20. A window of no size leaves the values alone
    // instead of dividing by zero.
    int ww, wh, fw, fh;
    glfwGetWindowSize(w, &ww, &wh);
    glfwGetFramebufferSize(w, &fw, &fh);
    if (ww > 0 && wh > 0) {
        *x *= double(fw) / ww;
        *y *= double(fh) / wh;
    }
}

void OnCursor(GLFWwindow* w, double x, double y)
{
    State* s = Of(w);
    if (s->dragging) {
        double dx = x - s->lastX, dy = y - s->lastY;
        ToPixels(w, &dx, &dy);
        s->app->Drag(dx, dy);
        s->dirty = true;
    }
    // Kept in screen coordinates, as the next cursor event reports them; only the difference was
    // scaled.
    s->lastX = x;
    s->lastY = y;
}

void OnScroll(GLFWwindow* w, double, double dy)
{
    State* s = Of(w);
    double x, y;
    glfwGetCursorPos(w, &x, &y);
    ToPixels(w, &x, &y);
    s->app->Wheel(dy, x, y);
    s->dirty = true;
}

void OnResize(GLFWwindow* w, int fw, int fh)
{
    Of(w)->app->Resize(fw, fh);
    Of(w)->dirty = true;
}

} // namespace

int RunWindow(Interactive& app, int width, int height)
{
    // Set before glfwInit so that errors from it are printed too.
    glfwSetErrorCallback(OnError);
    if (!glfwInit()) {
        std::fprintf(stderr, "quorl-view: no window system (is DISPLAY set?); "
                             "--snapshot draws without one\n");
        return 1;
    }
    // The library draws with OpenGL 1.1: any compatibility context will do.
    GLFWwindow* win = glfwCreateWindow(width, height, "quorl-view", nullptr, nullptr);
    if (!win) {
        std::fprintf(stderr, "quorl-view: cannot open an OpenGL window\n");
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(win);
    glfwSwapInterval(1);
    // Lives in this stack frame, which outlasts the window. The callbacks use the pointer
    // unchecked, so it is set before they are.
    State state{&app};
    glfwSetWindowUserPointer(win, &state);
    glfwSetKeyCallback(win, OnKey);
    glfwSetMouseButtonCallback(win, OnButton);
    glfwSetCursorPosCallback(win, OnCursor);
    glfwSetScrollCallback(win, OnScroll);
    glfwSetFramebufferSizeCallback(win, OnResize);

    int fw, fh;
    // The resize callback reports later changes only, so the first size is asked for.
    glfwGetFramebufferSize(win, &fw, &fh);
    if (const int status = app.Start(fw, fh)) {
        glfwDestroyWindow(win);
        glfwTerminate();
        return status;
    }
    // Frames are drawn continuously so that the title's rate is the drawing
    // rate (bounded by the display's refresh where swaps wait for it).
    FpsCounter fps;
    glfwSetWindowTitle(win, app.Title(0.0).c_str());
    while (!glfwWindowShouldClose(win)) {
        app.Draw();
        glfwSwapBuffers(win);
        // Frame is asked first so that it is called for each frame drawn, even when dirty alone
        // would do.
        if (fps.Frame() || state.dirty)
            glfwSetWindowTitle(win, app.Title(fps.fps()).c_str());
        // Cleared before polling: clearing it afterwards would lose what the callbacks set.
        state.dirty = false;
        glfwPollEvents();
    }
    // Called while the window's context still exists; after glfwDestroyWindow it would be gone.
    app.Stop();
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}

} // namespace qview
