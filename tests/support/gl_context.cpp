#include "gl_context.h"

#include <cstring>

#if defined(_WIN32)
// WGL on a hidden window; Wine sends it to the host's Mesa.
#else
#include <EGL/egl.h>
#include <EGL/eglext.h>
#endif

namespace qtest {

namespace {

FboApi g_fbo{};
bool g_ready = false;

template <typename T> void Load(T& fn, const char* name);

#if defined(_WIN32)

template <typename T> void Load(T& fn, const char* name)
{
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(wglGetProcAddress(name)));
}

bool CreatePlatformContext(std::string* error)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = inst;
    wc.lpszClassName = "QuorlTestGL";
    RegisterClassA(&wc);
    HWND wnd = CreateWindowA("QuorlTestGL", "Quorl tests", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64,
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

template <typename T> void Load(T& fn, const char* name)
{
    fn = reinterpret_cast<T>(eglGetProcAddress(name));
}

bool CreatePlatformContext(std::string* error)
{
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        *error = "eglGetPlatformDisplayEXT missing";
        return false;
    }
    EGLDisplay dpy =
        getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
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
    const EGLint pbuf[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(dpy, config, pbuf);
    eglBindAPI(EGL_OPENGL_API);
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, nullptr);
    if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, surface, surface, ctx)) {
        *error = "eglCreateContext/eglMakeCurrent failed";
        return false;
    }
    return true;
}

#endif

} // namespace

const FboApi& Fbo()
{
    return g_fbo;
}

bool EnsureGlContext(std::string* error)
{
    if (g_ready)
        return true;
    if (!CreatePlatformContext(error))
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
    if (!g_fbo.GenFramebuffers || !g_fbo.BindFramebuffer || !g_fbo.RenderbufferStorage) {
        *error = "framebuffer objects unavailable";
        return false;
    }
    g_ready = true;
    return true;
}

std::string GlRendererName()
{
    const GLubyte* r = glGetString(GL_RENDERER);
    const GLubyte* v = glGetString(GL_VERSION);
    return std::string(r ? reinterpret_cast<const char*>(r) : "?") + " / " +
           (v ? reinterpret_cast<const char*>(v) : "?");
}

Framebuffer::Framebuffer(int width, int height) : width_(width), height_(height)
{
    const FboApi& f = Fbo();
    f.GenFramebuffers(1, &fbo_);
    f.GenRenderbuffers(1, &colour_);
    f.BindRenderbuffer(kGlRenderbuffer, colour_);
    f.RenderbufferStorage(kGlRenderbuffer, kGlRgba8, width, height);
    f.BindFramebuffer(kGlFramebuffer, fbo_);
    f.FramebufferRenderbuffer(kGlFramebuffer, kGlColorAttachment0, kGlRenderbuffer, colour_);
    ok_ = f.CheckFramebufferStatus(kGlFramebuffer) == kGlFramebufferComplete;
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, width, 0.0, height, -1000.0, 1000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Clear(0, 0, 0, 0);
}

Framebuffer::~Framebuffer()
{
    const FboApi& f = Fbo();
    f.BindFramebuffer(kGlFramebuffer, 0);
    f.DeleteFramebuffers(1, &fbo_);
    f.DeleteRenderbuffers(1, &colour_);
}

void Framebuffer::Clear(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> Framebuffer::Read() const
{
    std::vector<std::uint8_t> px(std::size_t(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return px;
}

std::vector<std::uint8_t> ReadTexture(GLuint name, int* w, int* h)
{
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    glBindTexture(GL_TEXTURE_2D, name);
    GLint tw = 0, th = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    std::vector<std::uint8_t> px(std::size_t(tw) * th * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (!px.empty())
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, GLuint(prev));
    *w = tw;
    *h = th;
    return px;
}

std::vector<GLenum> DrainGlErrors()
{
    std::vector<GLenum> errors;
    for (GLenum e = glGetError(); e != GL_NO_ERROR && errors.size() < 16; e = glGetError())
        errors.push_back(e);
    return errors;
}

} // namespace qtest
