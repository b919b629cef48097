// The help over the picture (H or F1): every key and mouse action of the
// window, in a panel at its centre.
#ifndef QUORL_VIEW_HELP_H
#define QUORL_VIEW_HELP_H

namespace qview {

struct HelpLine {
    const char* keys;
    const char* does;
};
extern const HelpLine kHelpLines[];
extern const int kHelpLineCount;

// The panel in window pixels (y down) and the text's pixels per unit: two
// where it fits, else one; a panel larger than the window is cut off.
struct HelpLayout {
    int x = 0, y = 0, w = 0, h = 0;
    int scale = 1;
};
HelpLayout PlaceHelp(int winW, int winH);

// With the frame's projection current (SetUpFrame).
void DrawHelp(const HelpLayout& layout, int winW, int winH);

extern const unsigned char kHelpText[3];

} // namespace qview

#endif
