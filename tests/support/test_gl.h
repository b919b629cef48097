// OpenGL declarations for the tests, with the few post-1.1 entry points the
// fixtures need (framebuffer objects), fetched at run time.
#ifndef QUORL_TEST_GL_H
#define QUORL_TEST_GL_H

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

#ifndef APIENTRY
#define APIENTRY
#endif

namespace qtest {

// Spelled out here because a gl.h limited to OpenGL 1.1, such as the one on Windows, does not
// define them.
constexpr GLenum kGlFramebuffer = 0x8D40;
constexpr GLenum kGlRenderbuffer = 0x8D41;
constexpr GLenum kGlColorAttachment0 = 0x8CE0;
constexpr GLenum kGlFramebufferComplete = 0x8CD5;
constexpr GLenum kGlRgba8 = 0x8058;

// Each signature has to match the GL entry point exactly, APIENTRY included: on 32-bit Windows
// that is stdcall, and a mismatch would upset the stack.
struct FboApi {
    void(APIENTRY* GenFramebuffers)(GLsizei, GLuint*);
    void(APIENTRY* DeleteFramebuffers)(GLsizei, const GLuint*);
    void(APIENTRY* BindFramebuffer)(GLenum, GLuint);
    GLenum(APIENTRY* CheckFramebufferStatus)(GLenum);
    // A renderbuffer supplies the pixels: it is bound, given a format and size, and attached to
    // the framebuffer before CheckFramebufferStatus can report it complete.
    void(APIENTRY* GenRenderbuffers)(GLsizei, GLuint*);
    void(APIENTRY* DeleteRenderbuffers)(GLsizei, const GLuint*);
    void(APIENTRY* BindRenderbuffer)(GLenum, GLuint);
    void(APIENTRY* RenderbufferStorage)(GLenum, GLenum, GLsizei, GLsizei);
    void(APIENTRY* FramebufferRenderbuffer)(GLenum, GLenum, GLenum, GLuint);
};

const FboApi& Fbo();

} // namespace qtest

#endif
