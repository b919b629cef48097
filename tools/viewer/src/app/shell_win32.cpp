#include "app/shell.h"

#include <cstdio>
#include <memory>
#include <string>

#include "system_gl.h"

#include <shellapi.h>
#include <windowsx.h>

namespace qview {

namespace {

struct State {
    Interactive* app = nullptr;
    // Full screen: the window's style and place before it.
    bool fullScreen = false;
    LONG_PTR windowedStyle = 0;
    RECT windowedRect{};
    bool dragging = false;
    int lastX = 0, lastY = 0;
    bool running = true;
    bool dirty = true;
};

State g_state;

bool HandleKey(WPARAM vk)
{
    const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    Interactive& app = *g_state.app;
    switch (vk) {
    case 'R':
        return app.Press(shift ? Key::RotateBack : Key::Rotate);
    case VK_OEM_4: // [ on US layouts
        return app.Press(Key::AlphaDown);
    case VK_OEM_6: // ]
        return app.Press(Key::AlphaUp);
    case 'F':
        return app.Press(Key::Fit);
    case VK_HOME:
        return app.Press(Key::Fit);
    case '1':
    case VK_NUMPAD1:
        return app.Press(Key::OneToOne);
    case VK_LEFT:
        return app.Press(Key::PanLeft);
    case VK_RIGHT:
        return app.Press(Key::PanRight);
    case VK_UP:
        return app.Press(Key::PanUp);
    case VK_DOWN:
        return app.Press(Key::PanDown);
    case '0':
    case VK_NUMPAD0:
        return app.Press(Key::Reset);
    case VK_OEM_PLUS:
    case VK_ADD:
        return app.Press(Key::ZoomIn);
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
        return app.Press(Key::ZoomOut);
    case 'C':
        return app.Press(Key::ShareView);
    case 'P':
        return app.Press(Key::SaveFrame);
    case 'N':
        return app.Press(Key::Navigator);
    case VK_F11:
        return app.Press(Key::FullScreen);
    case 'S':
        return app.Press(Key::ScaleBar);
    case 'H':
    case VK_F1:
        return app.Press(Key::Help);
    // Modifiers alone are no key to hide the help with.
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
        return true;
    case VK_ESCAPE:
        return app.Press(Key::Quit);
    default:
        app.OtherKey();
        return true;
    }
}

// A borderless window over the whole monitor it is on, and back.
void ToggleFullScreen(HWND wnd)
{
    if (g_state.fullScreen) {
        SetWindowLongPtrW(wnd, GWL_STYLE, g_state.windowedStyle);
        const RECT& r = g_state.windowedRect;
        SetWindowPos(wnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_NOZORDER | SWP_FRAMECHANGED);
        g_state.fullScreen = false;
        return;
    }
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetWindowRect(wnd, &g_state.windowedRect) ||
        !GetMonitorInfoW(MonitorFromWindow(wnd, MONITOR_DEFAULTTOPRIMARY), &mi))
        return;
    g_state.windowedStyle = GetWindowLongPtrW(wnd, GWL_STYLE);
    SetWindowLongPtrW(wnd, GWL_STYLE, (g_state.windowedStyle & ~WS_OVERLAPPEDWINDOW) | WS_POPUP);
    const RECT& m = mi.rcMonitor;
    SetWindowPos(wnd, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                 SWP_FRAMECHANGED);
    g_state.fullScreen = true;
}

// UTF-8 text onto the clipboard as Unicode text, for any program to paste.
void CopyToClipboard(HWND wnd, const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0 || !OpenClipboard(wnd))
        return;
    EmptyClipboard();
    // The clipboard owns the memory once SetClipboardData takes it.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, std::size_t(n) * sizeof(wchar_t));
    bool given = false;
    if (mem) {
        if (void* p = GlobalLock(mem)) {
            MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, static_cast<wchar_t*>(p), n);
            GlobalUnlock(mem);
            given = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
        }
        if (!given)
            GlobalFree(mem);
    }
    CloseClipboard();
}

// A dropped file replaces the image; one that cannot be opened leaves the
// current image as it is.
void DropFile(HDROP drop)
{
    const UINT n = DragQueryFileW(drop, 0, nullptr, 0);
    std::wstring wide(std::size_t(n) + 1, L'\0');
    const bool got = n > 0 && DragQueryFileW(drop, 0, &wide[0], n + 1) == n;
    DragFinish(drop);
    if (!got)
        return;
    const std::string path = Utf8(wide.c_str());
    OpenedImage src;
    const LoadResult r = OpenImage(path, &src, g_state.app->textureBudget());
    if (r.error != LoadError::None) {
        std::fprintf(stderr, "quorl-view: %s\n", r.message.c_str());
        return;
    }
    if (!src.notice.empty())
        std::fprintf(stderr, "quorl-view: note: %s\n", src.notice.c_str());
    std::string name = path;
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    g_state.app->Open(std::move(src), name);
    g_state.dirty = true;
}

LRESULT CALLBACK WndProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (!g_state.app)
        return DefWindowProcW(wnd, msg, wp, lp);
    switch (msg) {
    case WM_KEYDOWN: {
        if (!HandleKey(wp))
            g_state.running = false;
        std::string shared;
        if (g_state.app->TakeClipboard(&shared))
            CopyToClipboard(wnd, shared);
        if (g_state.app->TakeFullScreenRequest())
            ToggleFullScreen(wnd);
        g_state.dirty = true;
        return 0;
    }
    case WM_NCLBUTTONDBLCLK:
        // A double click on the title: full screen rather than maximised.
        if (wp != HTCAPTION)
            return DefWindowProcW(wnd, msg, wp, lp);
        g_state.app->Press(Key::FullScreen);
        if (g_state.app->TakeFullScreenRequest())
            ToggleFullScreen(wnd);
        g_state.dirty = true;
        return 0;
    case WM_LBUTTONDBLCLK:
        // In place of the second press: the drag it starts is nothing.
        SetCapture(wnd);
        g_state.dragging = true;
        g_state.lastX = GET_X_LPARAM(lp);
        g_state.lastY = GET_Y_LPARAM(lp);
        g_state.app->DoubleClick(g_state.lastX, g_state.lastY, (wp & MK_SHIFT) != 0);
        g_state.dirty = true;
        return 0;
    case WM_LBUTTONDOWN:
        SetCapture(wnd);
        g_state.dragging = true;
        g_state.lastX = GET_X_LPARAM(lp);
        g_state.lastY = GET_Y_LPARAM(lp);
        g_state.app->Hover(g_state.lastX, g_state.lastY);
        g_state.app->ButtonDown(g_state.lastX, g_state.lastY);
        g_state.dirty = true;
        return 0;
    case WM_LBUTTONUP:
        ReleaseCapture();
        g_state.dragging = false;
        g_state.app->ButtonUp();
        return 0;
    case WM_MOUSEMOVE:
        g_state.app->Hover(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        g_state.dirty = true; // the readout follows the cursor
        if (g_state.dragging) {
            const int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
            g_state.app->Drag(x - g_state.lastX, y - g_state.lastY);
            g_state.lastX = x;
            g_state.lastY = y;
            g_state.dirty = true;
        }
        return 0;
    case WM_MOUSEWHEEL: {
        // Wheel positions are in screen coordinates.
        POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        ScreenToClient(wnd, &p);
        g_state.app->Wheel(GET_WHEEL_DELTA_WPARAM(wp) / double(WHEEL_DELTA), p.x, p.y);
        g_state.dirty = true;
        return 0;
    }
    case WM_SIZE:
        g_state.app->Resize(LOWORD(lp), HIWORD(lp));
        g_state.dirty = true;
        return 0;
    case WM_PAINT:
        // Exposed (uncovered, restored): drawn by the loop, not here.
        ValidateRect(wnd, nullptr);
        g_state.dirty = true;
        return 0;
    case WM_DROPFILES:
        DropFile(reinterpret_cast<HDROP>(wp));
        return 0;
    case WM_CLOSE:
        g_state.running = false;
        return 0;
    default:
        return DefWindowProcW(wnd, msg, wp, lp);
    }
}

} // namespace

int RunWindow(Interactive& app, int width, int height)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    // A Unicode window: an ANSI one keeps its title in the ANSI code page,
    // and a file name outside it would show as question marks.
    WNDCLASSW wc{};
    wc.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = L"QuorlView";
    if (!RegisterClassW(&wc)) {
        std::fprintf(stderr, "quorl-view: RegisterClass failed\n");
        return 1;
    }
    // The outer size that gives a client area of width x height.
    RECT r{0, 0, width, height};
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
    HWND wnd = CreateWindowW(wc.lpszClassName, L"quorl-view", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                             CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                             inst, nullptr);
    if (!wnd) {
        std::fprintf(stderr, "quorl-view: cannot open a window\n");
        return 1;
    }
    HDC dc = GetDC(wnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cAlphaBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(dc, &pfd);
    HGLRC rc = nullptr;
    if (format == 0 || !SetPixelFormat(dc, format, &pfd) || !(rc = wglCreateContext(dc)) ||
        !wglMakeCurrent(dc, rc)) {
        std::fprintf(stderr, "quorl-view: no OpenGL context for the window\n");
        DestroyWindow(wnd);
        return 1;
    }
    using SwapInterval = BOOL(WINAPI*)(int);
    if (auto swap = reinterpret_cast<SwapInterval>(
            reinterpret_cast<void*>(wglGetProcAddress("wglSwapIntervalEXT"))))
        swap(1);

    // Titles are UTF-8 inside (a file name); the window takes them wide.
    auto setTitle = [wnd](const std::string& t) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, t.c_str(), -1, nullptr, 0);
        std::wstring w(n > 0 ? std::size_t(n) : 1u, L'\0');
        if (n > 0)
            MultiByteToWideChar(CP_UTF8, 0, t.c_str(), -1, &w[0], n);
        SetWindowTextW(wnd, w.c_str());
    };
    // Shown before the image streams in: its frames so far are shown and the
    // window's messages handled meanwhile (a key, a resize, closing it).
    auto pump = [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                g_state.running = false;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    };
    g_state.app = &app;
    DragAcceptFiles(wnd, TRUE);
    ShowWindow(wnd, SW_SHOWNORMAL);
    app.SetPresenter([&] {
        SwapBuffers(dc);
        setTitle(app.Title(0.0));
        pump();
        return g_state.running;
    });
    RECT client;
    GetClientRect(wnd, &client);
    if (const int status = app.Start(client.right, client.bottom)) {
        g_state.app = nullptr;
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(rc);
        DestroyWindow(wnd);
        return status;
    }
    setTitle(app.Title(0.0));

    // A frame only when something changed: idle, the process sleeps in
    // MsgWaitForMultipleObjects.
    FrameRate rate;
    while (g_state.running) {
        pump();
        if (!g_state.running)
            break;
        if (g_state.dirty) {
            app.Draw();
            SwapBuffers(dc);
            g_state.dirty = false;
            if (rate.Framed())
                setTitle(app.Title(rate.rate()));
        }
        if (rate.Idle())
            setTitle(app.Title(0.0));
        int w, h;
        if (app.TakeSizeRequest(&w, &h)) {
            // The client area, not the window with its frame, is the size.
            RECT r = {0, 0, w, h};
            AdjustWindowRect(&r, DWORD(GetWindowLongPtrW(wnd, GWL_STYLE)), FALSE);
            SetWindowPos(wnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                         SWP_NOMOVE | SWP_NOZORDER);
        }
        if (app.finished())
            break;
        // A script playing, or tiles still coming: the next frame now or
        // soon, whether or not a message comes.
        const double next = app.nextFrameIn();
        MsgWaitForMultipleObjectsEx(0, nullptr,
                                    next < 0.0 ? DWORD(rate.wait() * 1000.0) : DWORD(next * 1000.0),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (next >= 0.0)
            g_state.dirty = true;
    }
    app.Stop();
    g_state.app = nullptr;
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(rc);
    DestroyWindow(wnd);
    return 0;
}

} // namespace qview
