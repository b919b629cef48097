// The overview in the window's top-right corner: the whole image, small and
// not turned, with the view's outline on it, and clicks on it turned into
// image points. Frame units, y up, as View is; image points are of the
// image as shown (pixels from its top-left corner).
#ifndef QUORL_VIEW_NAVIGATOR_H
#define QUORL_VIEW_NAVIGATOR_H

#include <array>

#include "drawing/view.h"

namespace qview {

// Where the overview lies: x0 <= x1, y0 <= y1 in frame units.
struct NavigatorBox {
    bool valid = false; // the window is too small for one, or the image empty
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double scale = 0; // frame units per image pixel
    bool contains(double fx, double fy) const
    {
        return valid && fx >= x0 && fx <= x1 && fy >= y0 && fy <= y1;
    }
};

// Gap between the overview's panel and the window's edges, and the panel's
// margin around the image, in frame units.
constexpr double kNavigatorGap = 10.0, kNavigatorMargin = 3.0;

// The image's overview in a window of winW x winH: its longer side a fifth
// of the window's shorter one, and never more than a tenth of the window's
// area with its panel.
NavigatorBox PlaceNavigator(unsigned int shownW, unsigned int shownH, int winW, int winH);

// The view that draws the image over the box (orientation as the image's).
View NavigatorView(const NavigatorBox& box, int orientation);

// The window's corners on the overview, counter-clockwise from the bottom
// left: the outline of what view `v` shows.
std::array<std::array<double, 2>, 4> NavigatorOutline(const NavigatorBox& box, const View& v,
                                                      unsigned int shownW, unsigned int shownH,
                                                      int winW, int winH);

// The image point under frame point (fx, fy) of the overview, kept within
// the image.
void NavigatorTarget(const NavigatorBox& box, unsigned int shownW, unsigned int shownH, double fx,
                     double fy, double* x, double* y);

// Every corner of the image (stored as storedW x storedH) lies within the
// window: nothing to find on an overview.
bool WholeImageInView(const View& v, unsigned int storedW, unsigned int storedH, int winW,
                      int winH);

// With the frame's projection current (SetUpFrame), the overlay in two
// steps around the picture (drawn through NavigatorView in between): the
// panel, then the outline over the picture. Nothing outside the panel
// changes; the scissor test is left off.
void BeginNavigator(const NavigatorBox& box);
void EndNavigator(const NavigatorBox& box, const std::array<std::array<double, 2>, 4>& outline);

// The outline's colour (RGB) and the panel's.
extern const unsigned char kNavigatorOutline[3], kNavigatorPanel[3];

} // namespace qview

#endif
