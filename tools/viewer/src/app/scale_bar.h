// The scale bar in the window's bottom-left corner: a length in 1, 2 or 5
// steps of micrometres, millimetres or centimetres that is 80 to 200 window
// pixels long at the view's zoom and turn, for a file that says what its
// pixels measure.
#ifndef QUORL_VIEW_SCALE_BAR_H
#define QUORL_VIEW_SCALE_BAR_H

#include <string>

#include "drawing/view.h"
#include "sources/image.h"

namespace qview {

constexpr double kScaleBarMin = 80.0, kScaleBarMax = 200.0;

struct ScaleBar {
    bool valid = false;     // the file says nothing, or the view is degenerate
    double micrometres = 0; // what it stands for
    int pixels = 0;         // its length across the window
    std::string label;      // "200 µm", "5 mm", "2 cm" (UTF-8)
};

// For view `v` of an image whose stored pixels measure `size` (its EXIF
// orientation exchanges the two for quarter turns).
ScaleBar ChooseScaleBar(const View& v, const PixelSize& size);

// Where it is drawn: the bar's left end and its row, in window pixels (y
// down), and the panel around it and its label.
struct ScaleBarLayout {
    int barX = 0, barY = 0;
    int x = 0, y = 0, w = 0, h = 0; // the panel
    int scale = 1;                  // the label's pixels per text unit
};
ScaleBarLayout PlaceScaleBar(const ScaleBar& bar, int winW, int winH);

// With the frame's projection current (SetUpFrame).
void DrawScaleBar(const ScaleBar& bar, const ScaleBarLayout& layout, int winH);

extern const unsigned char kScaleBarColour[3];

} // namespace qview

#endif
