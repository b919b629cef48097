// quorl-view's Windows shell driven as a user drives it. RunWindow runs on
// the main thread with one image; a second thread finds the window, drops
// files on it the way the shell gets them from Explorer (a DROPFILES block
// in global memory, posted as WM_DROPFILES), presses keys and closes it. What
// the window shows is read from its title: file name, size and zoom.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h> // DROPFILES

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/interactive.h"
#include "app/offscreen.h"
#include "app/shell.h"
#include "sources/decoder.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Long enough for Wine to start the window and decode a small PNG on a
// loaded machine; every wait ends as soon as the title says what it waits for.
constexpr DWORD kWaitMs = 10000;

// The shell's window title reads "NAME - W x H - zoom Z% - ...".
std::wstring Shown(const std::wstring& name, unsigned w, unsigned h)
{
    return name + L" - " + std::to_wstring(w) + L" x " + std::to_wstring(h) + L" - ";
}

std::wstring Zoom(double percent)
{
    wchar_t buf[32];
    std::swprintf(buf, 32, L"zoom %.1f%%", percent);
    return buf;
}

std::string Narrow(const std::wstring& w)
{
    return qview::Utf8(w.c_str());
}

// A PNG of w x h; only its size matters here. Written under an ASCII name
// (the PNG writer opens narrow names) and then renamed.
void WriteImage(const fs::path& to, int w, int h)
{
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(i % 4 == 3 ? 255 : i * 7);
    const fs::path tmp = to.parent_path() / "writing.png";
    ASSERT_TRUE(qview::WritePng(Narrow(tmp.wstring()), w, h, rgba));
    fs::rename(tmp, to);
}

// What Explorer posts: DROPFILES, then the wide names, each with its NUL,
// and one more NUL to end the list. The receiver frees it (DragFinish).
HDROP MakeDrop(const std::wstring& path)
{
    const std::size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (!h)
        return nullptr;
    auto* df = static_cast<DROPFILES*>(GlobalLock(h));
    df->pFiles = sizeof(DROPFILES);
    df->pt = POINT{20, 20};
    df->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(df) + sizeof(DROPFILES), path.c_str(),
                path.size() * sizeof(wchar_t));
    GlobalUnlock(h);
    return static_cast<HDROP>(h);
}

struct Script {
    fs::path dir;
    std::wstring firstName; // shown by RunWindow from the start
    unsigned firstW = 0, firstH = 0;
    std::wstring dropped; // the image dropped on it, a name outside any code page
    unsigned droppedW = 0, droppedH = 0;
    HANDLE windowDone = nullptr; // RunWindow has returned
    HWND window = nullptr;
    // Filled by the driving thread, reported by the main one once both are done.
    std::vector<std::string> failures;
    bool overlayKeysPosted = false;

    void Fail(const std::string& what) { failures.push_back(what); }
};

std::wstring TitleOf(HWND wnd)
{
    wchar_t buf[1024];
    const int n = GetWindowTextW(wnd, buf, 1024);
    return std::wstring(buf, n > 0 ? std::size_t(n) : 0u);
}

// Until the title holds `want` (true) or the wait ends, the window is gone
// or RunWindow has returned (false; the failure names the last title seen).
bool AwaitTitle(Script& s, const std::wstring& want, const std::string& why)
{
    const DWORD start = GetTickCount();
    std::wstring title;
    while (GetTickCount() - start < kWaitMs) {
        title = TitleOf(s.window);
        if (title.find(want) != std::wstring::npos)
            return true;
        if (!IsWindow(s.window) || WaitForSingleObject(s.windowDone, 20) == WAIT_OBJECT_0)
            break;
    }
    s.Fail(why + ": title never held \"" + Narrow(want) + "\"; last \"" + Narrow(title) + "\"");
    return false;
}

bool Post(Script& s, UINT msg, WPARAM wp, const char* what)
{
    if (PostMessageW(s.window, msg, wp, msg == WM_KEYDOWN ? 1 : 0))
        return true;
    s.Fail(std::string("PostMessageW of ") + what + " failed, error " +
           std::to_string(GetLastError()));
    return false;
}

bool Drop(Script& s, const std::wstring& path)
{
    HDROP drop = MakeDrop(path);
    if (!drop) {
        s.Fail("GlobalAlloc for a drop failed");
        return false;
    }
    // The block as the shell will read it, so that a fault here is not taken
    // for one of the shell's.
    wchar_t back[MAX_PATH * 2];
    if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) != 1 ||
        DragQueryFileW(drop, 0, back, MAX_PATH * 2) != path.size() || path != back) {
        s.Fail("DragQueryFileW does not read back the drop made for " + Narrow(path));
        GlobalFree(drop);
        return false;
    }
    if (PostMessageW(s.window, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0))
        return true;
    s.Fail("PostMessageW of WM_DROPFILES failed, error " + std::to_string(GetLastError()));
    GlobalFree(drop);
    return false;
}

// The clipboard's text once it starts with `prefix`, or empty after the wait.
std::string AwaitClipboard(HWND wnd, const std::wstring& prefix)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < kWaitMs) {
        std::wstring text;
        if (OpenClipboard(wnd)) {
            if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
                    text = p;
                    GlobalUnlock(h);
                }
            }
            CloseClipboard();
        }
        if (text.compare(0, prefix.size(), prefix) == 0)
            return Narrow(text);
        Sleep(20);
    }
    return std::string();
}

// The view handed on and zoomed by the mouse: C's command on the clipboard,
// P's file, double clicks. Posted as the window gets them from the system.
void ShareAndClick(Script& s)
{
    if (OpenClipboard(s.window)) {
        EmptyClipboard(); // nothing left from another run
        CloseClipboard();
    }
    if (!Post(s, WM_KEYDOWN, 'C', "key C"))
        return;
    const std::string command = AwaitClipboard(s.window, L"quorl-view --snapshot view.png");
    if (command.empty())
        s.Fail("C put no command on the clipboard");
    else if (command.find("--size 400x300") == std::string::npos ||
             command.find("--zoom 1.25 ") == std::string::npos)
        s.Fail("C's command is not the view: " + command);
    if (!Post(s, WM_KEYDOWN, 'P', "key P"))
        return;
    const fs::path saved = s.dir / "quorl-view-0001.png";
    const DWORD start = GetTickCount();
    while (!fs::exists(saved) && GetTickCount() - start < kWaitMs)
        Sleep(20);
    if (!fs::exists(saved))
        s.Fail("P wrote no quorl-view-0001.png");
    // A double click comes as WM_LBUTTONDBLCLK in place of the second press.
    const LPARAM at = MAKELPARAM(200, 150);
    if (!PostMessageW(s.window, WM_LBUTTONDBLCLK, MK_LBUTTON, at) ||
        !PostMessageW(s.window, WM_LBUTTONUP, 0, at) ||
        !AwaitTitle(s, Zoom(250.0), "double click (x2)"))
        return;
    if (!PostMessageW(s.window, WM_LBUTTONDBLCLK, MK_LBUTTON | MK_SHIFT, at) ||
        !PostMessageW(s.window, WM_LBUTTONUP, 0, at) ||
        !AwaitTitle(s, Zoom(125.0), "Shift+double click (/2)"))
        return;

    // Full screen by F11 and by a double click on the title, and back: the
    // client area the monitor's, then the window's again, the zoom kept.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(s.window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const LONG monitorW = mi.rcMonitor.right - mi.rcMonitor.left,
               monitorH = mi.rcMonitor.bottom - mi.rcMonitor.top;
    auto awaitClient = [&](LONG w, LONG h, const std::string& what) {
        const DWORD t0 = GetTickCount();
        RECT r{};
        while (GetTickCount() - t0 < kWaitMs) {
            GetClientRect(s.window, &r);
            if (r.right == w && r.bottom == h)
                return AwaitTitle(s, Zoom(125.0), what + ": zoom kept");
            Sleep(20);
        }
        s.Fail(what + ": client area " + std::to_string(r.right) + " x " +
               std::to_string(r.bottom) + ", not " + std::to_string(w) + " x " + std::to_string(h));
        return false;
    };
    if (!Post(s, WM_KEYDOWN, VK_F11, "F11") || !awaitClient(monitorW, monitorH, "F11") ||
        !Post(s, WM_KEYDOWN, VK_F11, "F11 again") || !awaitClient(400, 300, "F11 again"))
        return;
    if (!PostMessageW(s.window, WM_NCLBUTTONDBLCLK, HTCAPTION, 0) ||
        !awaitClient(monitorW, monitorH, "double click on the title") ||
        !Post(s, WM_KEYDOWN, VK_F11, "F11 after it") ||
        !awaitClient(400, 300, "F11 after the title's double click"))
        return;
}

void DriveWindow(Script& s)
{
    const DWORD start = GetTickCount();
    while (!(s.window = FindWindowW(L"QuorlView", nullptr))) {
        if (GetTickCount() - start > kWaitMs ||
            WaitForSingleObject(s.windowDone, 20) == WAIT_OBJECT_0) {
            s.Fail("no window of class QuorlView appeared");
            return;
        }
    }
    if (!AwaitTitle(s, Shown(s.firstName, s.firstW, s.firstH), "first image"))
        return;
    // Explorer drops only on a window that says it takes files.
    if (!(GetWindowLongW(s.window, GWL_EXSTYLE) & WS_EX_ACCEPTFILES))
        s.Fail("the window does not accept dropped files (WS_EX_ACCEPTFILES)");

    RECT client;
    GetClientRect(s.window, &client);
    const double fit =
        std::min(double(client.right) / s.droppedW, double(client.bottom) / s.droppedH);
    if (!Drop(s, (s.dir / s.dropped).wstring()) ||
        !AwaitTitle(s, Shown(s.dropped, s.droppedW, s.droppedH) + Zoom(fit * 100.0),
                    "dropped image, fitted to the window"))
        return;
    if (!Post(s, WM_KEYDOWN, '1', "key 1") || !AwaitTitle(s, Zoom(100.0), "key 1 (1:1)"))
        return;

    // What cannot be shown leaves the image, its title and its view as they
    // were. The key after each drop is handled after it (posted messages keep
    // their order), so its zoom in the title says the drop has been dealt with.
    struct Case {
        const char* what;
        const wchar_t* file;
        WPARAM key;
        double zoom; // after the key
    } cases[] = {
        {"text named .png", L"notes.png", VK_OEM_PLUS, 125.0},
        {"missing file", L"gone.png", VK_OEM_MINUS, 100.0},
        {"PNG cut short", L"cut.png", VK_OEM_PLUS, 125.0},
    };
    for (const Case& c : cases) {
        if (!Drop(s, (s.dir / c.file).wstring()) || !Post(s, WM_KEYDOWN, c.key, c.what) ||
            !AwaitTitle(s, Zoom(c.zoom), std::string("key after dropping ") + c.what))
            return;
        const std::wstring title = TitleOf(s.window);
        if (title.find(Shown(s.dropped, s.droppedW, s.droppedH)) == std::wstring::npos)
            s.Fail(std::string("dropping ") + c.what + " changed the image: \"" + Narrow(title) +
                   "\"");
    }
    ShareAndClick(s);
    // The overlays' keys, read from the window's state once it has closed:
    // N and S switch theirs off, H shows the help and the N after it only
    // hides it again, F1 shows it once more.
    for (const WPARAM key : {WPARAM('N'), WPARAM('S'), WPARAM('H'), WPARAM('N'), WPARAM(VK_F1)})
        if (!Post(s, WM_KEYDOWN, key, "an overlay's key"))
            return;
    s.overlayKeysPosted = true;
}

DWORD WINAPI Drive(void* script)
{
    Script& s = *static_cast<Script*>(script);
    DriveWindow(s);
    // Closed whatever happened, so that RunWindow returns. If it does not, the
    // main thread cannot report anything: say so and end the process.
    if (s.window && IsWindow(s.window))
        PostMessageW(s.window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(s.windowDone, kWaitMs) != WAIT_OBJECT_0) {
        for (const std::string& f : s.failures)
            std::fprintf(stderr, "%s\n", f.c_str());
        std::fprintf(stderr, "RunWindow did not return after WM_CLOSE\n");
        std::fflush(stderr);
        ExitProcess(1);
    }
    return 0;
}

TEST(ShellWin32, DroppedFilesKeysMouseAndClose)
{
    const qcheck::TempFolder temp;
    Script s;
    s.dir = temp.dir();
    s.firstName = L"first.png";
    s.firstW = 60;
    s.firstH = 40;
    s.dropped = L"drop-\u00fc-\u65e5\u672c.png";
    s.droppedW = 41;
    s.droppedH = 7;
    ASSERT_NO_FATAL_FAILURE(WriteImage(s.dir / s.firstName, int(s.firstW), int(s.firstH)));
    ASSERT_NO_FATAL_FAILURE(WriteImage(s.dir / s.dropped, int(s.droppedW), int(s.droppedH)));
    std::ofstream(s.dir / "notes.png") << "not an image\n";
    {
        std::ifstream in(s.dir / s.firstName, std::ios::binary);
        std::vector<char> png((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(s.dir / "cut.png", std::ios::binary)
            .write(png.data(), std::streamsize(png.size() / 2));
    }

    std::unique_ptr<qview::BandSource> src;
    std::string notice;
    const qview::LoadResult r =
        qview::OpenImageSource(Narrow((s.dir / s.firstName).wstring()), &src, &notice);
    ASSERT_EQ(r.error, qview::LoadError::None) << r.message;
    qview::Interactive app(std::move(src), Narrow(s.firstName), true);
    app.SetFrameFolder(Narrow(s.dir.wstring()));

    s.windowDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE driver = CreateThread(nullptr, 0, Drive, &s, 0, nullptr);
    ASSERT_NE(driver, nullptr);
    const int status = qview::RunWindow(app, 400, 300);
    SetEvent(s.windowDone);
    WaitForSingleObject(driver, INFINITE);
    CloseHandle(driver);
    CloseHandle(s.windowDone);

    EXPECT_EQ(status, 0);
    for (const std::string& f : s.failures)
        ADD_FAILURE() << f;
    EXPECT_FALSE(s.window && IsWindow(s.window)) << "the window outlived RunWindow";
    if (s.overlayKeysPosted) {
        EXPECT_FALSE(app.navigatorOn()) << "N";
        EXPECT_FALSE(app.scaleBarOn()) << "S";
        EXPECT_TRUE(app.helpShown()) << "H, a key hiding it, F1";
    }
}

} // namespace
