#include "app/text.h"

#include <vector>

#include "system_gl.h"

#include <stb_easy_font.h>

namespace qview {

int TextWidth(const std::string& text)
{
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return stb_easy_font_width(copy.data());
}

void PutText(int x, int y, int scale, const std::string& text, const unsigned char rgb[3], int winH)
{
    if (text.empty() || scale < 1)
        return;
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    // Each character takes at most a few dozen quads of 4 vertices, 16
    // bytes each (x, y, z, colour).
    std::vector<unsigned char> quads(text.size() * 64 * 4 * 16 + 1024);
    const int n =
        stb_easy_font_print(0.0f, 0.0f, copy.data(), nullptr, quads.data(), int(quads.size()));
    glDisable(GL_TEXTURE_2D);
    glColor4ub(rgb[0], rgb[1], rgb[2], 255);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    // stb_easy_font counts y down from the text's top.
    glTranslated(x, winH - y, 0.0);
    glScaled(scale, -scale, 1.0);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 16, quads.data());
    glDrawArrays(GL_QUADS, 0, n * 4);
    glDisableClientState(GL_VERTEX_ARRAY);
    glPopMatrix();
    glColor4ub(255, 255, 255, 255);
}

} // namespace qview
