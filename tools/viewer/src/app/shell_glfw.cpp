/*
 * Opens a GLFW window, passes its input to an Interactive, and redraws when something has changed.
 * RunWindow keeps a State on its stack and hangs it on the window, where the callbacks find it
 * through Of. They pass events on to the app and set dirty; the drawing itself is left to the main
 * loop, or to the app while it starts. Positions reach the app in framebuffer pixels, whereas GLFW
 * reports the cursor in screen coordinates.
 */
#include "app/shell.h"

#include <cmath>
#include <cstdio>
#include <string>

#include <GLFW/glfw3.h>

namespace qview {

namespace {

// GLFW reports presses only: a second one this soon and this near is a
// double click (the usual system defaults).
constexpr double kDoubleClickSeconds = 0.5, kDoubleClickPixels = 4.0;

struct State {
    Interactive* app;
    bool dragging = false;
    // The last cursor position, in screen coordinates as GLFW gives it.
    double lastX = 0.0, lastY = 0.0;
    // When and where the last single press came, in seconds and framebuffer pixels. A negative
    // pressedAt means there is no press for the next one to pair with.
    double pressedAt = -1.0, pressX = 0.0, pressY = 0.0;
    int windowedX = 0, windowedY = 0, windowedW = 0, windowedH = 0; // before full screen
    // Starts true so that the first pass of the main loop draws.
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

// Full screen on the monitor the window is on (the primary one when it
// cannot tell), and back to where and how large it was.
void ToggleFullScreen(GLFWwindow* w, State* s)
{
    // GLFW names a monitor only for a full-screen window, so a non-null one means it is time to go
    // back.
    if (glfwGetWindowMonitor(w)) {
        glfwSetWindowMonitor(w, nullptr, s->windowedX, s->windowedY, s->windowedW, s->windowedH, 0);
        return;
    }
    // Saved before the switch, since afterwards the window would report its full-screen place and
    // size.
    glfwGetWindowPos(w, &s->windowedX, &s->windowedY);
    glfwGetWindowSize(w, &s->windowedW, &s->windowedH);
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    int count = 0;
    GLFWmonitor** all = glfwGetMonitors(&count);
    // The window's centre decides the monitor. With two 1920-wide monitors side by side, a window
    // at x 1800 that is 400 wide has its centre at 2000 and goes to the second.
    const int cx = s->windowedX + s->windowedW / 2, cy = s->windowedY + s->windowedH / 2;
    for (int i = 0; i < count; ++i) {
        int mx, my;
        glfwGetMonitorPos(all[i], &mx, &my);
        const GLFWvidmode* m = glfwGetVideoMode(all[i]);
        // The far edges are excluded, so a centre on the border between two monitors belongs to
        // just one of them.
        if (m && cx >= mx && cy >= my && cx < mx + m->width && cy < my + m->height)
            monitor = all[i];
    }
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    // Without a video mode the window is left as it is.
    if (mode)
        glfwSetWindowMonitor(w, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

void OnKey(GLFWwindow* w, int key, int, int action, int mods)
{
    // Repeats count as presses, so a held arrow key keeps panning; releases are ignored.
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
    case GLFW_KEY_HOME:
        keep = s->app->Press(Key::Fit);
        break;
    case GLFW_KEY_1:
    case GLFW_KEY_KP_1:
        keep = s->app->Press(Key::OneToOne);
        break;
    case GLFW_KEY_LEFT:
        keep = s->app->Press(Key::PanLeft);
        break;
    case GLFW_KEY_RIGHT:
        keep = s->app->Press(Key::PanRight);
        break;
    case GLFW_KEY_UP:
        keep = s->app->Press(Key::PanUp);
        break;
    case GLFW_KEY_DOWN:
        keep = s->app->Press(Key::PanDown);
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
    case GLFW_KEY_C:
        keep = s->app->Press(Key::ShareView);
        break;
    case GLFW_KEY_H:
    case GLFW_KEY_F1:
        keep = s->app->Press(Key::Help);
        break;
    case GLFW_KEY_S:
        keep = s->app->Press(Key::ScaleBar);
        break;
    case GLFW_KEY_F11:
        keep = s->app->Press(Key::FullScreen);
        break;
    case GLFW_KEY_N:
        keep = s->app->Press(Key::Navigator);
        break;
    case GLFW_KEY_P:
        keep = s->app->Press(Key::SaveFrame);
        break;
    case GLFW_KEY_ESCAPE:
        keep = s->app->Press(Key::Quit);
        break;
    default:
        // Modifiers alone are no key to hide the help with.
        if (key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER)
            return;
        // Such a key causes a redraw only if the app says it had an effect. Returning here also
        // skips the clipboard and full-screen requests below.
        if (s->app->OtherKey())
            s->dirty = true;
        return;
    }
    // This only sets a flag; the main loop notices it and leaves in its own time.
    if (!keep)
        glfwSetWindowShouldClose(w, GLFW_TRUE);
    std::string shared;
    // The app has no access to the window, so a key press leaves its request with the app, and it
    // is collected and carried out here.
    if (s->app->TakeClipboard(&shared))
        glfwSetClipboardString(w, shared.c_str());
    if (s->app->TakeFullScreenRequest())
        ToggleFullScreen(w, s);
    s->dirty = true;
}

// Cursor and wheel positions come in screen coordinates; the frame is drawn
// in framebuffer pixels, which differ on scaled displays.
void ToPixels(GLFWwindow* w, double* x, double* y)
{
    int ww, wh, fw, fh;
    glfwGetWindowSize(w, &ww, &wh);
    glfwGetFramebufferSize(w, &fw, &fh);
    // A window of no size would mean dividing by zero, so the values are then left alone.
    // Otherwise this is a plain scaling without an offset, which is why it serves for distances as
    // well as positions: with 800 units across 1600 pixels, 100 becomes 200.
    if (ww > 0 && wh > 0) {
        *x *= double(fw) / ww;
        *y *= double(fh) / wh;
    }
}

void OnButton(GLFWwindow* w, int button, int action, int mods)
{
    if (button != GLFW_MOUSE_BUTTON_LEFT)
        return;
    State* s = Of(w);
    s->dragging = action == GLFW_PRESS;
    // Noted for presses and releases alike, so that a drag's first step is measured from where the
    // button went down.
    glfwGetCursorPos(w, &s->lastX, &s->lastY);
    if (s->dragging) {
        // Converted in copies, because lastX and lastY must stay in screen coordinates for
        // OnCursor.
        double x = s->lastX, y = s->lastY;
        ToPixels(w, &x, &y);
        s->app->Hover(x, y);
        const double now = glfwGetTime();
        // Presses at 1.0 s and 1.4 s can pair, at 1.0 s and 1.6 s they cannot. Across and down are
        // checked separately, so the allowed area is a square around the first press.
        if (s->pressedAt >= 0.0 && now - s->pressedAt <= kDoubleClickSeconds &&
            std::abs(x - s->pressX) <= kDoubleClickPixels &&
            std::abs(y - s->pressY) <= kDoubleClickPixels) {
            s->app->DoubleClick(x, y, (mods & GLFW_MOD_SHIFT) != 0);
            s->pressedAt = -1.0; // a third press starts anew
        } else {
            s->app->ButtonDown(x, y);
            s->pressedAt = now;
            s->pressX = x;
            s->pressY = y;
        }
    } else {
        s->app->ButtonUp();
    }
    s->dirty = true;
}

void OnCursor(GLFWwindow* w, double x, double y)
{
    State* s = Of(w);
    double px = x, py = y;
    ToPixels(w, &px, &py);
    s->app->Hover(px, py);
    s->dirty = true; // the readout follows the cursor
    if (s->dragging) {
        // The step is taken in screen coordinates, as lastX and lastY are, and scaled afterwards.
        double dx = x - s->lastX, dy = y - s->lastY;
        ToPixels(w, &dx, &dy);
        s->app->Drag(dx, dy);
        s->dirty = true;
    }
    // Updated on each move, dragging or not, so that a step never spans more than one event.
    s->lastX = x;
    s->lastY = y;
}

void OnScroll(GLFWwindow* w, double, double dy)
{
    State* s = Of(w);
    double x, y;
    // A scroll event carries no position, so the cursor is asked for. Sideways scrolling is
    // ignored.
    glfwGetCursorPos(w, &x, &y);
    ToPixels(w, &x, &y);
    s->app->Wheel(dy, x, y);
    s->dirty = true;
}

// A dropped file replaces the image; one that cannot be opened leaves the
// current image as it is.
void OnDrop(GLFWwindow* w, int count, const char** paths)
{
    if (count < 1)
        return;
    OpenedImage src;
    // Only the first of several dropped files is opened.
    const LoadResult r = OpenImage(paths[0], &src, Of(w)->app->textureBudget());
    if (r.error != LoadError::None) {
        std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
        return;
    }
    if (!src.notice.empty())
        std::fprintf(stderr, "quorl-view: note: %s\n", src.notice.c_str());
    // A copy, since GLFW's path strings last only until the callback returns. The app is given the
    // part after the last slash: "scan.tif" for "/data/scan.tif".
    std::string name = paths[0];
    const std::size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    Of(w)->app->Open(std::move(src), name);
    Of(w)->dirty = true;
}

void OnResize(GLFWwindow* w, int fw, int fh)
{
    // This callback reports framebuffer pixels already, so nothing is converted.
    Of(w)->app->Resize(fw, fh);
    Of(w)->dirty = true;
}

} // namespace

int RunWindow(Interactive& app, int width, int height)
{
    // GLFW allows this before glfwInit, and it has to come first for the errors of glfwInit itself
    // to be printed.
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
    // The context must be current before the swap interval is set and before the app makes any
    // OpenGL call.
    glfwMakeContextCurrent(win);
    // Each swap waits for the display's refresh, which also paces a script whose next frame is due
    // at once.
    glfwSwapInterval(1);
    State state{&app};
    // Set before the callbacks are installed, because they use the pointer without checking it.
    // The state outlives the window, which is destroyed before this function returns.
    glfwSetWindowUserPointer(win, &state);
    glfwSetKeyCallback(win, OnKey);
    glfwSetMouseButtonCallback(win, OnButton);
    glfwSetCursorPosCallback(win, OnCursor);
    glfwSetScrollCallback(win, OnScroll);
    glfwSetFramebufferSizeCallback(win, OnResize);
    glfwSetDropCallback(win, OnDrop);

    // While the image streams in, its frames so far are shown and the
    // window's events handled (a key, a resize, closing it).
    app.SetPresenter([win, &app] {
        // The return value tells the app whether to carry on: false once the window has been asked
        // to close.
        glfwSwapBuffers(win);
        glfwSetWindowTitle(win, app.Title(0.0).c_str());
        glfwPollEvents();
        return !glfwWindowShouldClose(win);
    });
    int fw, fh;
    glfwGetFramebufferSize(win, &fw, &fh);
    if (const int status = app.Start(fw, fh)) {
        glfwDestroyWindow(win);
        glfwTerminate();
        return status;
    }
    // A frame only when something changed: idle, the process sleeps in
    // glfwWaitEvents.
    FrameRate rate;
    glfwSetWindowTitle(win, app.Title(0.0).c_str());
    while (!glfwWindowShouldClose(win)) {
        if (state.dirty) {
            app.Draw();
            glfwSwapBuffers(win);
            state.dirty = false;
            if (rate.Framed())
                glfwSetWindowTitle(win, app.Title(rate.rate()).c_str());
        }
        if (rate.Idle())
            glfwSetWindowTitle(win, app.Title(0.0).c_str());
        int w, h;
        if (app.TakeSizeRequest(&w, &h))
            glfwSetWindowSize(win, w, h);
        // Tested after the drawing and before any waiting, so that a finished run leaves at once
        // instead of sleeping until an event.
        if (app.finished())
            break;
        // A script playing, or tiles still coming: the next frame now or
        // soon, whether or not an event comes.
        const double next = app.nextFrameIn();
        // A negative time means no frame is due: the loop sleeps until an event comes or
        // rate.wait() runs out, and draws again only if something set dirty.
        if (next < 0.0) {
            glfwWaitEventsTimeout(rate.wait());
        } else {
            // A positive time is the longest sleep, and an event may cut it short; at zero, events
            // are only polled. The next pass draws in either case.
            if (next > 0.0)
                glfwWaitEventsTimeout(next);
            else
                glfwPollEvents();
            state.dirty = true;
        }
    }
    // Stopped while the window and its context still exist, since OpenGL objects can be released
    // only with their context current.
    app.Stop();
    glfwDestroyWindow(win);
    glfwTerminate();
    return 0;
}

} // namespace qview
