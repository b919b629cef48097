// Text over the picture: stb_easy_font's glyphs, each a few quads drawn with
// plain OpenGL 1.1 at a whole number of pixels to its unit, so that every
// stroke lies on the pixel grid and stays sharp. No font file, no texture.
#ifndef QUORL_VIEW_TEXT_H
#define QUORL_VIEW_TEXT_H

#include <string>

namespace qview {

// A line's height in text units (stb_easy_font's), the gap included.
constexpr int kTextLine = 12;

// Width of the longest line of `text` in text units.
int TextWidth(const std::string& text);

// `text` (ASCII and the micro sign; lines split at '\n') with its top-left corner at window
// pixel (x, y) (y down, whole pixels), `scale` pixels to a text unit, in
// `rgb`. The frame's projection is expected current (SetUpFrame); leaves
// the model-view matrix as it was and texturing off.
void PutText(int x, int y, int scale, const std::string& text, const unsigned char rgb[3],
             int winH);

} // namespace qview

#endif
