/*
 * Sizes and paints the help panel from one table of key and action pairs. PlaceHelp measures both
 * text columns and centres the panel, and DrawHelp must get that layout with the same window size,
 * because it derives the column positions again from the same widths and padding. Layout runs y
 * down, while OpenGL's rectangles run y up.
 */
#include "app/help.h"

#include <algorithm>

#include "app/text.h"
#include "system_gl.h"

namespace qview {

const unsigned char kHelpText[3] = {255, 255, 255};

namespace {

const unsigned char kHeading[3] = {255, 214, 0};
const char* const kTitle = "quorl-view: keys and mouse (any key closes this)";
constexpr int kPad = 8, kGap = 16; // text units: around the text, between the columns

int KeysWidth()
{
    int w = 0;
    for (int i = 0; i < kHelpLineCount; ++i)
        w = std::max(w, TextWidth(kHelpLines[i].keys));
    return w;
}

int DoesWidth()
{
    // Starts from what the title needs beyond the keys column and gap, so a long title widens the
    // panel: title 400, keys 100 and gap 16 give at least 284.
    int w = TextWidth(kTitle) - KeysWidth() - kGap;
    for (int i = 0; i < kHelpLineCount; ++i)
        w = std::max(w, TextWidth(kHelpLines[i].does));
    return w;
}

} // namespace

const HelpLine kHelpLines[] = {
    {"drag", "pan"},
    {"wheel", "zoom about the cursor (a touchpad: smoothly)"},
    {"double click", "zoom in twice about the point"},
    {"Shift+double click", "zoom out"},
    {"arrow keys", "pan"},
    {"+  -", "zoom"},
    {"R  Shift+R", "turn by 15 degrees"},
    {"[  ]", "opacity"},
    {"F  Home", "fit the whole image"},
    {"1", "1:1 (turn and opacity kept)"},
    {"0", "reset zoom, turn and opacity"},
    {"N", "overview: click or drag on it to go there"},
    {"F11", "full screen"},
    {"C", "print the view as a command (and copy it)"},
    {"P", "save the frame as quorl-view-NNNN.png"},
    {"H  F1", "this help"},
    {"drop a file", "open it"},
    {"Esc", "quit"},
};
// Counted from the table, so a new row also grows the panel.
const int kHelpLineCount = int(sizeof kHelpLines / sizeof kHelpLines[0]);

HelpLayout PlaceHelp(int winW, int winH)
{
    const int w = KeysWidth() + kGap + DoesWidth() + 2 * kPad;
    // The two extra lines are the title and the blank one below it; DrawHelp's step after the
    // title must match.
    const int h = (kHelpLineCount + 2) * kTextLine + 2 * kPad;
    HelpLayout l;
    // Both directions must fit doubled: a 300 by 200 panel needs a window of at least 600 by 400.
    l.scale = (2 * w <= winW && 2 * h <= winH) ? 2 : 1;
    l.w = w * l.scale;
    l.h = h * l.scale;
    l.x = std::max(0, (winW - l.w) / 2);
    l.y = std::max(0, (winH - l.h) / 2);
    return l;
}

void DrawHelp(const HelpLayout& l, int winW, int winH)
{
    glEnable(GL_SCISSOR_TEST);
    glScissor(l.x, winH - l.y - l.h, std::min(l.w, winW), std::min(l.h, winH));
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4ub(0, 0, 0, 210);
    // Flipped to y up: in a window 600 high, y 100 and height 300 span 200 to 500.
    glRecti(l.x, winH - l.y - l.h, l.x + l.w, winH - l.y);
    const int s = l.scale, left = l.x + kPad * s, right = left + (KeysWidth() + kGap) * s;
    int y = l.y + kPad * s;
    PutText(left, y, s, kTitle, kHeading, winH);
    y += 2 * kTextLine * s;
    for (int i = 0; i < kHelpLineCount; ++i, y += kTextLine * s) {
        PutText(left, y, s, kHelpLines[i].keys, kHeading, winH);
        PutText(right, y, s, kHelpLines[i].does, kHelpText, winH);
    }
    glDisable(GL_SCISSOR_TEST);
}

} // namespace qview
