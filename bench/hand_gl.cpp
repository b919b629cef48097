/*
 * Uploads textures and draws grids of them with plain OpenGL calls. An upload clears the error
 * queue, optionally pushes and sets the pixel store, fills the texture and pops; the queue then
 * decides whether the caller gets the new name or 0. Drawing takes such names with each block's
 * place and size and issues one textured quad per block.
 */
#include "hand_gl.h"

namespace qbench {

// The save and restore are counted by name, so they must stay functions of
// their own rather than be folded into HandUpload.
#if defined(__GNUC__)
#define QBENCH_NOINLINE __attribute__((noinline))
#else
#define QBENCH_NOINLINE
#endif

namespace {

// Reads until the queue is empty, since glGetError hands back one flag at a time.
bool DrainErrors()
{
    bool any = false;
    while (glGetError() != GL_NO_ERROR)
        any = true;
    return any;
}

} // namespace

QBENCH_NOINLINE bool SavePixelStore(GLint rowLength)
{
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    // An error from before the push would read as a failed push here, so HandUpload drains the
    // queue first.
    if (DrainErrors())
        return false;
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    glPixelStorei(GL_UNPACK_LSB_FIRST, GL_FALSE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    return true;
}

QBENCH_NOINLINE void RestorePixelStore()
{
    glPopClientAttrib();
}

GLuint HandUpload(GLsizei width, GLsizei height, GLenum format, GLint rowLength, const void* pixels,
                  bool saveRestore)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0)
        return 0;
    DrainErrors();
    if (saveRestore && !SavePixelStore(rowLength)) {
        glDeleteTextures(1, &name);
        return 0;
    }
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLfloat(GL_NEAREST));
    // The default minifying filter wants mipmaps; with level 0 alone the texture would be
    // incomplete.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLfloat(GL_NEAREST));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLfloat(GL_CLAMP));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLfloat(GL_CLAMP));
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    // Popped before the error check, so that a failed upload restores the host's state too.
    if (saveRestore)
        RestorePixelStore();
    if (DrainErrors()) {
        glDeleteTextures(1, &name);
        return 0;
    }
    return name;
}

void HandDraw(const std::vector<HandBlock>& blocks, unsigned int height, float sx, float sy)
{
    glPushMatrix();
    glEnable(GL_BLEND);
    glEnable(GL_TEXTURE_2D);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4ub(255, 255, 255, 255);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glRotatef(0.0f, 1.0f, 0.0f, 0.0f);
    glRotatef(0.0f, 0.0f, 1.0f, 0.0f);
    glRotatef(0.0f, 0.0f, 0.0f, 1.0f);
    // Block rows run downwards while y grows upwards, so the origin moves to the image's top:
    // height 512 at scale 0.125 lifts it by 64, and a 512-high block at y 0 then spans 0 to -64.
    glTranslatef(0.0f, static_cast<float>(double(height) * sy), 0.0f);
    const double dx = sx;
    const double dy = sy;
    for (const HandBlock& b : blocks) {
        const float x0 = static_cast<float>(double(b.x) * dx);
        // Summed before scaling, so that this edge and the next block's left edge round to the
        // same float.
        const float x1 = static_cast<float>((double(b.x) + double(b.w)) * dx);
        const float y0 = static_cast<float>(0.0 - double(b.y) * dy);
        const float y1 = static_cast<float>(0.0 - (double(b.y) + double(b.h)) * dy);
        // Ends at the block's own texels when the texture is larger: 276 of 512 gives 0.5390625.
        const float u = static_cast<float>(double(b.w) / double(b.tw));
        const float v = static_cast<float>(double(b.h) / double(b.th));
        glBindTexture(GL_TEXTURE_2D, b.name);
        glBegin(GL_QUADS);
        glNormal3f(0.0f, 0.0f, 1.0f);
        glTexCoord2f(0.0f, 0.0f);
        glVertex3f(x0, y0, 0.0f);
        glTexCoord2f(u, 0.0f);
        glVertex3f(x1, y0, 0.0f);
        glTexCoord2f(u, v);
        glVertex3f(x1, y1, 0.0f);
        glTexCoord2f(0.0f, v);
        glVertex3f(x0, y1, 0.0f);
        glEnd();
    }
    glDisable(GL_TEXTURE_2D);
    glPopMatrix();
}

} // namespace qbench
