#include "platform.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <psapi.h>
#else
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#endif

namespace qbench {

namespace {

using GenFn = void(APIENTRY*)(GLsizei, GLuint*);
using BindFn = void(APIENTRY*)(GLenum, GLuint);
using StorageFn = void(APIENTRY*)(GLenum, GLenum, GLsizei, GLsizei);
using AttachFn = void(APIENTRY*)(GLenum, GLenum, GLenum, GLuint);
using StatusFn = GLenum(APIENTRY*)(GLenum);

constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kRenderbuffer = 0x8D41;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kFramebufferComplete = 0x8CD5;

struct FboApi {
    GenFn genFramebuffers, genRenderbuffers, deleteFramebuffers, deleteRenderbuffers;
    BindFn bindFramebuffer, bindRenderbuffer;
    StorageFn renderbufferStorage;
    AttachFn framebufferRenderbuffer;
    StatusFn checkFramebufferStatus;
} g_fbo{};

#if defined(_WIN32)

void* Proc(const char* name)
{
    return reinterpret_cast<void*>(wglGetProcAddress(name));
}

bool CreateContext(std::string* error)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = inst;
    wc.lpszClassName = "QuorlBenchGL";
    RegisterClassA(&wc);
    HWND wnd = CreateWindowA("QuorlBenchGL", "Quorl bench", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
                             nullptr, nullptr, inst, nullptr);
    if (!wnd) {
        *error = "CreateWindow failed";
        return false;
    }
    HDC dc = GetDC(wnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cAlphaBits = 8;
    const int format = ChoosePixelFormat(dc, &pfd);
    if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
        *error = "no pixel format";
        return false;
    }
    HGLRC rc = wglCreateContext(dc);
    if (!rc || !wglMakeCurrent(dc, rc)) {
        *error = "wglCreateContext/wglMakeCurrent failed";
        return false;
    }
    return true;
}

#else

void* Proc(const char* name)
{
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

bool CreateContext(std::string* error)
{
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getDisplay) {
        *error = "eglGetPlatformDisplayEXT missing";
        return false;
    }
    EGLDisplay dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
        *error = "no surfaceless EGL display";
        return false;
    }
    const EGLint attribs[] = {EGL_SURFACE_TYPE,
                              EGL_PBUFFER_BIT,
                              EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_BIT,
                              EGL_RED_SIZE,
                              8,
                              EGL_GREEN_SIZE,
                              8,
                              EGL_BLUE_SIZE,
                              8,
                              EGL_ALPHA_SIZE,
                              8,
                              EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(dpy, attribs, &config, 1, &count) || count < 1) {
        *error = "no EGL config with pbuffer and desktop GL";
        return false;
    }
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, size);
    eglBindAPI(EGL_OPENGL_API);
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surface, surface, ctx)) {
        *error = "eglCreateContext/eglMakeCurrent failed";
        return false;
    }
    return true;
}

#endif

template <typename T> void Load(T& fn, const char* name)
{
    fn = reinterpret_cast<T>(Proc(name));
}

} // namespace

bool MakeGlContext(std::string* error)
{
    if (!CreateContext(error))
        return false;
    Load(g_fbo.genFramebuffers, "glGenFramebuffers");
    Load(g_fbo.genRenderbuffers, "glGenRenderbuffers");
    Load(g_fbo.deleteFramebuffers, "glDeleteFramebuffers");
    Load(g_fbo.deleteRenderbuffers, "glDeleteRenderbuffers");
    Load(g_fbo.bindFramebuffer, "glBindFramebuffer");
    Load(g_fbo.bindRenderbuffer, "glBindRenderbuffer");
    Load(g_fbo.renderbufferStorage, "glRenderbufferStorage");
    Load(g_fbo.framebufferRenderbuffer, "glFramebufferRenderbuffer");
    Load(g_fbo.checkFramebufferStatus, "glCheckFramebufferStatus");
    if (!g_fbo.genFramebuffers || !g_fbo.renderbufferStorage || !g_fbo.checkFramebufferStatus) {
        *error = "framebuffer objects unavailable";
        return false;
    }
    return true;
}

std::string GlRenderer()
{
    const GLubyte* r = glGetString(GL_RENDERER);
    return r ? reinterpret_cast<const char*>(r) : "?";
}

Framebuffer::Framebuffer(int width, int height)
{
    g_fbo.genFramebuffers(1, &fbo_);
    g_fbo.genRenderbuffers(1, &rbo_);
    g_fbo.bindRenderbuffer(kRenderbuffer, rbo_);
    g_fbo.renderbufferStorage(kRenderbuffer, GL_RGBA8, width, height);
    g_fbo.bindFramebuffer(kFramebuffer, fbo_);
    g_fbo.framebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, rbo_);
    ok_ = g_fbo.checkFramebufferStatus(kFramebuffer) == kFramebufferComplete;
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

Framebuffer::~Framebuffer()
{
    g_fbo.bindFramebuffer(kFramebuffer, 0);
    g_fbo.deleteFramebuffers(1, &fbo_);
    g_fbo.deleteRenderbuffers(1, &rbo_);
}

#if defined(_WIN32)

std::uint64_t PageFaults()
{
    // Wine leaves the count at 0; the Linux process under it knows it, and
    // Wine shows Linux's / as drive Z:.
    if (FILE* f = std::fopen("Z:\\proc\\self\\stat", "r")) {
        char buf[1024] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // Fields after the command's closing parenthesis: state is field 3,
        // minflt 10 and majflt 12.
        const char* p = std::strrchr(buf, ')');
        unsigned long long v[10] = {};
        if (p &&
            std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %llu %*u %llu", &v[0], &v[1]) == 2)
            return v[0] + v[1];
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return 0;
    return pmc.PageFaultCount;
}

void* FreshPages(std::size_t bytes)
{
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleasePages(void* p, std::size_t)
{
    VirtualFree(p, 0, MEM_RELEASE);
}

#else

std::uint64_t PageFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_minflt) + std::uint64_t(u.ru_majflt);
}

void* FreshPages(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void ReleasePages(void* p, std::size_t bytes)
{
    munmap(p, bytes);
}

#endif

} // namespace qbench
