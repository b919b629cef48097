/*
 * Creates one OpenGL context for the process without showing a window, and wraps framebuffer
 * objects as targets to draw into and read back. Two platform sections supply Proc,
 * MakePlatformCurrent and CreatePlatformContext under the same names, so the code after them is
 * shared by WGL and EGL. MakeContext has to come first: it makes the context current, fills the
 * g_fbo function table and then sets g_ready. Target calls through g_fbo without testing it, so it
 * needs a successful MakeContext and a current context.
 */
#include "headless_gl.h"

#include "system_gl.h"

#if !defined(_WIN32)
#include <EGL/egl.h>
#include <EGL/eglext.h>
#endif

namespace qheadless {

namespace {

// GL 1.1 headers lack the framebuffer-object enums, so the values are given here, under names that
// cannot clash with a newer header's macros.
constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kRenderbuffer = 0x8D41;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kFramebufferComplete = 0x8CD5;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kMaxRenderbufferSize = 0x84E8;

// Entry points beyond GL 1.1, looked up at run time. APIENTRY has to match the driver's calling
// convention: on 32-bit Windows that is stdcall, and a plain pointer would unbalance the stack.
struct FboApi {
    void(APIENTRY* GenFramebuffers)(GLsizei, GLuint*);
    void(APIENTRY* DeleteFramebuffers)(GLsizei, const GLuint*);
    void(APIENTRY* BindFramebuffer)(GLenum, GLuint);
    GLenum(APIENTRY* CheckFramebufferStatus)(GLenum);
    void(APIENTRY* GenRenderbuffers)(GLsizei, GLuint*);
    void(APIENTRY* DeleteRenderbuffers)(GLsizei, const GLuint*);
    void(APIENTRY* BindRenderbuffer)(GLenum, GLuint);
    void(APIENTRY* RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
    void(APIENTRY* FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
};

FboApi g_fbo{};
// Set only once the context exists and every g_fbo pointer is loaded.
bool g_ready = false;

#if defined(_WIN32)

// wglGetProcAddress works only while a context is current, which is why MakeContext loads the
// table after CreatePlatformContext.
void* Proc(const char* name)
{
    return reinterpret_cast<void*>(wglGetProcAddress(name));
}

HDC g_dc = nullptr;
HGLRC g_rc = nullptr;

bool MakePlatformCurrent(bool current)
{
    return current ? wglMakeCurrent(g_dc, g_rc) != FALSE
                   : wglMakeCurrent(nullptr, nullptr) != FALSE;
}

bool CreatePlatformContext(std::string* error)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    // CS_OWNDC gives the window a device context of its own, so the one kept in g_dc stays valid
    // for later wglMakeCurrent calls.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = inst;
    wc.lpszClassName = "QuorlHeadlessGL";
    RegisterClassA(&wc);
    // With neither WS_VISIBLE nor a ShowWindow call the window stays hidden. Its 64 x 64 size does
    // not limit a Target, whose pixels live in a renderbuffer.
    HWND wnd = CreateWindowA(wc.lpszClassName, "Quorl", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr,
                             nullptr, inst, nullptr);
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
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(dc, &pfd);
    // The pixel format has to be set before wglCreateContext, which builds the context for the
    // format the device context has.
    if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
        *error = "no OpenGL pixel format";
        return false;
    }
    HGLRC rc = wglCreateContext(dc);
    if (!rc || !wglMakeCurrent(dc, rc)) {
        *error = "wglCreateContext/wglMakeCurrent failed";
        return false;
    }
    g_dc = dc;
    g_rc = rc;
    return true;
}

#else

void* Proc(const char* name)
{
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

EGLDisplay g_dpy = EGL_NO_DISPLAY;
EGLSurface g_surface = EGL_NO_SURFACE;
EGLContext g_ctx = EGL_NO_CONTEXT;

bool MakePlatformCurrent(bool current)
{
    return current
               ? eglMakeCurrent(g_dpy, g_surface, g_surface, g_ctx) != EGL_FALSE
               : eglMakeCurrent(g_dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT) != EGL_FALSE;
}

bool CreatePlatformContext(std::string* error)
{
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        *error = "EGL has no eglGetPlatformDisplayEXT";
        return false;
    }
    EGLDisplay dpy =
        getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
        *error = "no surfaceless EGL display (Mesa's EGL is needed)";
        return false;
    }
    // The 8s are minimum channel sizes, so a configuration with deeper channels also qualifies.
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
        *error = "no EGL configuration for desktop OpenGL with a pbuffer";
        return false;
    }
    // The pbuffer only serves to make the context current; drawing goes to a Target's
    // renderbuffer, so 16 x 16 is enough.
    const EGLint pbuf[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, pbuf);
    // eglCreateContext makes a context for the API bound at that moment, and EGL starts out with
    // OpenGL ES, so desktop OpenGL must be bound first.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *error = "EGL cannot bind desktop OpenGL";
        return false;
    }
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surface, surface, ctx)) {
        *error = "eglCreateContext/eglMakeCurrent failed";
        return false;
    }
    g_dpy = dpy;
    g_surface = surface;
    g_ctx = ctx;
    return true;
}

#endif

template <typename T> bool Load(T& fn, const char* name)
{
    fn = reinterpret_cast<T>(Proc(name));
    return fn != nullptr;
}

std::string GlString(GLenum name)
{
    const GLubyte* s = glGetString(name);
    // glGetString gives null when no context is current, and a std::string must not be built from
    // null.
    return s ? reinterpret_cast<const char*>(s) : "?";
}

} // namespace

bool MakeContext(std::string* error)
{
    // A repeated call does not make the context current again: after SetCurrent(false) it takes
    // SetCurrent(true).
    if (g_ready)
        return true;
    if (!CreatePlatformContext(error))
        return false;
    // &= does not short-circuit, so every lookup runs, and one null pointer is enough to leave ok
    // false.
    bool ok = true;
    ok &= Load(g_fbo.GenFramebuffers, "glGenFramebuffers");
    ok &= Load(g_fbo.DeleteFramebuffers, "glDeleteFramebuffers");
    ok &= Load(g_fbo.BindFramebuffer, "glBindFramebuffer");
    ok &= Load(g_fbo.CheckFramebufferStatus, "glCheckFramebufferStatus");
    ok &= Load(g_fbo.GenRenderbuffers, "glGenRenderbuffers");
    ok &= Load(g_fbo.DeleteRenderbuffers, "glDeleteRenderbuffers");
    ok &= Load(g_fbo.BindRenderbuffer, "glBindRenderbuffer");
    ok &= Load(g_fbo.RenderbufferStorage, "glRenderbufferStorage");
    ok &= Load(g_fbo.FramebufferRenderbuffer, "glFramebufferRenderbuffer");
    if (!ok) {
        *error = "framebuffer objects are not available";
        return false;
    }
    g_ready = true;
    return true;
}

bool SetCurrent(bool current)
{
    return g_ready && MakePlatformCurrent(current);
}

std::string Renderer()
{
    return GlString(GL_RENDERER);
}

std::string Version()
{
    return GlString(GL_VERSION);
}

int MaxTargetSize()
{
    GLint size = 0;
    glGetIntegerv(kMaxRenderbufferSize, &size);
    return size;
}

Target::Target(int width, int height) : width_(width), height_(height)
{
    // The storage is allocated and attached before the status is asked for, since completeness
    // depends on it. A size the driver refuses shows up as ok() being false, not as an exception.
    // The framebuffer stays bound, so later drawing lands in it.
    g_fbo.GenFramebuffers(1, &fbo_);
    g_fbo.GenRenderbuffers(1, &colour_);
    g_fbo.BindRenderbuffer(kRenderbuffer, colour_);
    g_fbo.RenderbufferStorage(kRenderbuffer, kRgba8, width, height);
    g_fbo.BindFramebuffer(kFramebuffer, fbo_);
    g_fbo.FramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, colour_);
    ok_ = g_fbo.CheckFramebufferStatus(kFramebuffer) == kFramebufferComplete;
}

Target::~Target()
{
    // Binds the default framebuffer, not the one bound before, so Targets do not nest: once an
    // inner one ends, the outer one is no longer bound.
    g_fbo.BindFramebuffer(kFramebuffer, 0);
    g_fbo.DeleteFramebuffers(1, &fbo_);
    g_fbo.DeleteRenderbuffers(1, &colour_);
}

std::vector<std::uint8_t> Target::Read() const
{
    std::vector<std::uint8_t> px(std::size_t(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Reads whatever framebuffer is bound at this moment, so this Target has to be the bound one.
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // 4 is GL's initial pack alignment; a different value set by the caller is not kept.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

} // namespace qheadless
