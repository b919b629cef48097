#include "app/text.h"

#include <vector>

#include "system_gl.h"

#include <stb_easy_font.h>

namespace qview {

namespace {

// The font is ASCII: a micro sign (UTF-8) is drawn as a u with a tail down
// its left stem. Returns the text to print and where the tails go (text
// units from its left).
std::vector<char> Printable(const std::string& text, std::vector<int>* tails)
{
    std::vector<char> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xC2\xB5") == 0) {
            out.push_back('\0');
            if (tails)
                tails->push_back(stb_easy_font_width(out.data()));
            out.back() = 'u';
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    out.push_back('\0');
    return out;
}

} // namespace

int TextWidth(const std::string& text)
{
    std::vector<char> copy = Printable(text, nullptr);
    return stb_easy_font_width(copy.data());
}

void PutText(int x, int y, int scale, const std::string& text, const unsigned char rgb[3], int winH)
{
    if (text.empty() || scale < 1)
        return;
    std::vector<int> tails;
    std::vector<char> copy = Printable(text, &tails);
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
    for (const int t : tails)
        glRecti(t, 4, t + 1, 10);
    glPopMatrix();
    glColor4ub(255, 255, 255, 255);
}

} // namespace qview
