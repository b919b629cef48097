/*
 * Gives the GL tests a context, a framebuffer to draw into and ways to read results back. Context
 * and target work goes to qheadless; the rest is plain GL on whatever context is current, so
 * EnsureGlContext has to succeed first.
 */
#include "gl_context.h"

namespace qtest {

bool EnsureGlContext(std::string* error)
{
    return qheadless::MakeContext(error);
}

std::string GlRendererName()
{
    return qheadless::Renderer() + " / " + qheadless::Version();
}

Framebuffer::Framebuffer(int width, int height) : target_(width, height)
{
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, width, 0.0, height, -1000.0, 1000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    Clear(0, 0, 0, 0);
}

void Framebuffer::Clear(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

std::vector<std::uint8_t> ReadTexture(GLuint name, int* w, int* h)
{
    GLint prev = 0;
    // The caller's 2D binding is saved here and put back at the end, so a read in mid-test does
    // not change what later draws sample.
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
    // The cap of 16 ends the loop even where glGetError keeps returning an error, as it can
    // without a current context.
    for (GLenum e = glGetError(); e != GL_NO_ERROR && errors.size() < 16; e = glGetError())
        errors.push_back(e);
    return errors;
}

} // namespace qtest
