// The 5 x 7 glyphs of the test image's block labels, shared by the image
// made whole and the one made a tile at a time, so that both draw the same
// text. One string per row, '#' set. The tile source refers to the letters
// and punctuation by their place in the table: keep the order.
#ifndef QUORL_VIEW_GLYPHS_H
#define QUORL_VIEW_GLYPHS_H

namespace qview {

struct Glyph {
    char c;
    const char* rows[7];
};

inline constexpr Glyph kGlyphs[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {',', {"     ", "     ", "     ", "     ", " ##  ", "  #  ", " #   "}},
    {' ', {"     ", "     ", "     ", "     ", "     ", "     ", "     "}},
};
inline constexpr int kGlyphCount = int(sizeof(kGlyphs) / sizeof(kGlyphs[0]));

} // namespace qview

#endif
