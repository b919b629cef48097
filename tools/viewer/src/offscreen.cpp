/*
 * Draws without a visible window and saves the result as a PNG. Offscreen::Open makes an OpenGL
 * context the first time it is needed, looks up the framebuffer functions in it, and then binds a
 * colour buffer of the frame's size; the context and the function table are shared by all
 * Offscreen objects. Whatever is drawn next lands in that buffer, and Read copies it out while it
 * is still bound. Pixels stay in OpenGL's bottom-up row order until WritePng turns them over,
 * which needs no context.
 */
#include "offscreen.h"

#include "gl_inc.h"

#if !defined(_WIN32)
#include <EGL/egl.h>
#include <EGL/eglext.h>
#endif

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace qview {

namespace {

constexpr GLenum kFramebuffer = 0x8D40;
constexpr GLenum kRenderbuffer = 0x8D41;
constexpr GLenum kRgba8 = 0x8058;
constexpr GLenum kColorAttachment0 = 0x8CE0;
constexpr GLenum kFramebufferComplete = 0x8CD5;
constexpr GLenum kMaxRenderbufferSize = 0x84E8;

#if defined(_WIN32)
// The calling convention is part of the pointer's type: on 32-bit Windows, calling OpenGL without
// APIENTRY would upset the stack.
#define QV_GLAPI APIENTRY
#else
#define QV_GLAPI
#endif

// Null until EnsureContext fills it. On Windows looked-up addresses belong to the context that was
// current at the time, so they go with the one context made here.
struct FboApi {
    void(QV_GLAPI* GenFramebuffers)(GLsizei, GLuint*) = nullptr;
    void(QV_GLAPI* DeleteFramebuffers)(GLsizei, const GLuint*) = nullptr;
    void(QV_GLAPI* BindFramebuffer)(GLenum, GLuint) = nullptr;
    GLenum(QV_GLAPI* CheckFramebufferStatus)(GLenum) = nullptr;
    void(QV_GLAPI* GenRenderbuffers)(GLsizei, GLuint*) = nullptr;
    void(QV_GLAPI* DeleteRenderbuffers)(GLsizei, const GLuint*) = nullptr;
    void(QV_GLAPI* BindRenderbuffer)(GLenum, GLuint) = nullptr;
    void(QV_GLAPI* RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei) = nullptr;
    void(QV_GLAPI* FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint) = nullptr;
};

FboApi g_fbo;
// Set only when the context and every entry point are there; after a failure the next Open tries
// again from the beginning.
bool g_context = false;

#if defined(_WIN32)

// Needs a current context, so it may be used only after MakeContext. It finds extension functions,
// not those of OpenGL 1.1, which are linked directly.
void* Proc(const char* name)
{
    return reinterpret_cast<void*>(wglGetProcAddress(name));
}

// WGL makes a context only from a window's device context, hence a window that is never shown. Its
// 64 x 64 size sets no limit on the frame, which is drawn into a framebuffer object.
bool MakeContext(std::string* error)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    // Gives the window a device context of its own, so dc can be kept for the life of the OpenGL
    // context instead of being released.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = inst;
    wc.lpszClassName = "QuorlViewOffscreen";
    // The result is not looked at: on a second attempt the class exists already, and CreateWindowA
    // below shows whether it can be used.
    RegisterClassA(&wc);
    HWND wnd = CreateWindowA(wc.lpszClassName, "quorl-view", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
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
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(dc, &pfd);
    // The pixel format has to be set before wglCreateContext, which takes it from dc.
    if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
        *error = "no OpenGL pixel format";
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

// Mesa's surfaceless platform needs neither an X server nor a Wayland compositor, so this works on
// a machine without a display.
bool MakeContext(std::string* error)
{
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getDisplay) {
        *error = "EGL has no eglGetPlatformDisplayEXT";
        return false;
    }
    EGLDisplay dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr)) {
        *error = "no surfaceless EGL display (Mesa's EGL is needed)";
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
    // eglChooseConfig succeeds even when nothing matches and then reports a count of 0, so both
    // have to be tested before config is used.
    if (!eglChooseConfig(dpy, attribs, &config, 1, &count) || count < 1) {
        *error = "no EGL configuration for desktop OpenGL";
        return false;
    }
    // Only something to make current; the frame itself never goes into these 16 x 16 pixels.
    const EGLint pbuf[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, pbuf);
    // Must precede eglCreateContext, which makes a context for the bound API; EGL starts out with
    // OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *error = "EGL cannot bind desktop OpenGL";
        return false;
    }
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surface, surface, ctx)) {
        *error = "eglCreateContext/eglMakeCurrent failed";
        return false;
    }
    return true;
}

#endif

// Takes the pointer type from the field, so the cast always agrees with the declaration in FboApi.
template <typename T> void Load(T& fn, const char* name)
{
    fn = reinterpret_cast<T>(Proc(name));
}

bool EnsureContext(std::string* error)
{
    if (g_context)
        return true;
    if (!MakeContext(error))
        return false;
    Load(g_fbo.GenFramebuffers, "glGenFramebuffers");
    Load(g_fbo.DeleteFramebuffers, "glDeleteFramebuffers");
    Load(g_fbo.BindFramebuffer, "glBindFramebuffer");
    Load(g_fbo.CheckFramebufferStatus, "glCheckFramebufferStatus");
    Load(g_fbo.GenRenderbuffers, "glGenRenderbuffers");
    Load(g_fbo.DeleteRenderbuffers, "glDeleteRenderbuffers");
    Load(g_fbo.BindRenderbuffer, "glBindRenderbuffer");
    Load(g_fbo.RenderbufferStorage, "glRenderbufferStorage");
    Load(g_fbo.FramebufferRenderbuffer, "glFramebufferRenderbuffer");
    // All nine are required together, so the rest of the code calls them without testing for null.
    if (!g_fbo.GenFramebuffers || !g_fbo.DeleteFramebuffers || !g_fbo.BindFramebuffer ||
        !g_fbo.CheckFramebufferStatus || !g_fbo.GenRenderbuffers || !g_fbo.DeleteRenderbuffers ||
        !g_fbo.BindRenderbuffer || !g_fbo.RenderbufferStorage || !g_fbo.FramebufferRenderbuffer) {
        *error = "framebuffer objects are not available";
        return false;
    }
    g_context = true;
    return true;
}

} // namespace

Offscreen::~Offscreen()
{
    // Without a framebuffer the function table may still be empty, so nothing is called. One that
    // Open found incomplete is released here too. The context is left alive for the next
    // Offscreen.
    if (fbo_) {
        g_fbo.BindFramebuffer(kFramebuffer, 0);
        g_fbo.DeleteFramebuffers(1, &fbo_);
        g_fbo.DeleteRenderbuffers(1, &colour_);
    }
}

bool Offscreen::Open(int width, int height, std::string* error)
{
    if (!EnsureContext(error))
        return false;
    // Starts at 0, so if the query yields nothing every size is refused rather than let through.
    GLint maxSize = 0;
    glGetIntegerv(kMaxRenderbufferSize, &maxSize);
    if (width < 1 || height < 1 || width > maxSize || height > maxSize) {
        *error = "frame size must be 1 to " + std::to_string(maxSize) + " on each side";
        return false;
    }
    g_fbo.GenFramebuffers(1, &fbo_);
    g_fbo.GenRenderbuffers(1, &colour_);
    g_fbo.BindRenderbuffer(kRenderbuffer, colour_);
    // Colour only: there is no depth or stencil buffer, so drawing into this frame cannot rely on
    // either.
    g_fbo.RenderbufferStorage(kRenderbuffer, kRgba8, width, height);
    // Stays bound after Open returns; both the drawing that follows and Read depend on that.
    g_fbo.BindFramebuffer(kFramebuffer, fbo_);
    g_fbo.FramebufferRenderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, colour_);
    if (g_fbo.CheckFramebufferStatus(kFramebuffer) != kFramebufferComplete) {
        *error = "framebuffer of " + std::to_string(width) + " x " + std::to_string(height) +
                 " is not complete";
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

// Reads whichever framebuffer is bound, so nothing may bind another between drawing and this call.
// The first row returned is the bottom one.
std::vector<std::uint8_t> Offscreen::Read() const
{
    std::vector<std::uint8_t> px(std::size_t(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Puts back OpenGL's default of 4, so the setting does not leak into other readbacks.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

std::string Offscreen::Renderer() const
{
    // glGetString returns null when it fails, for instance without a current context, and a null
    // may not go into a std::string.
    const GLubyte* r = glGetString(GL_RENDERER);
    const GLubyte* v = glGetString(GL_VERSION);
    return std::string(r ? reinterpret_cast<const char*>(r) : "?") + ", OpenGL " +
           (v ? reinterpret_cast<const char*>(v) : "?");
}

// Expects four bytes per pixel, width x height of them, with no padding. Alpha is dropped, so the
// PNG is opaque whatever the frame's alpha held.
bool WritePng(const std::string& path, int width, int height,
              const std::vector<std::uint8_t>& rgbaBottomUp)
{
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // PNG rows run from the top: with a height of 3, output rows 0, 1 and 2 come from rows 2,
        // 1 and 0.
        const std::uint8_t* src = rgbaBottomUp.data() + std::size_t(height - 1 - y) * width * 4;
        std::uint8_t* dst = rgb.data() + std::size_t(y) * width * 3;
        for (int x = 0; x < width; ++x) {
            dst[x * 3 + 0] = src[x * 4 + 0];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4 + 2];
        }
    }
    return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

} // namespace qview
