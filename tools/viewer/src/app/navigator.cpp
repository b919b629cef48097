/*
 * Places a small overview of the image in the window's top right corner and ties its points to
 * those of the main view. PlaceNavigator fixes the box first, and the other box functions rely on
 * its scale and edges. NavigatorView gives the view that draws the image into it, NavigatorOutline
 * maps the window onto it, and NavigatorTarget turns a point on it back into an image point.
 * BeginNavigator leaves the scissor test on for what is drawn next, until EndNavigator adds the
 * outline and turns it off.
 */
#include "app/navigator.h"

#include <algorithm>
#include <cmath>

#include "system_gl.h"

namespace qview {

const unsigned char kNavigatorOutline[3] = {255, 214, 0};
const unsigned char kNavigatorPanel[3] = {24, 24, 24};

namespace {

// Whole pixels around the box and its panel: the scissor rectangle.
void Scissor(const NavigatorBox& box, double margin)
{
    const int x0 = int(std::floor(box.x0 - margin)), y0 = int(std::floor(box.y0 - margin));
    const int x1 = int(std::ceil(box.x1 + margin)), y1 = int(std::ceil(box.y1 + margin));
    glEnable(GL_SCISSOR_TEST);
    // glScissor rejects a negative width or height, hence the clamp at 0.
    glScissor(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
}

} // namespace

NavigatorBox PlaceNavigator(unsigned int shownW, unsigned int shownH, int winW, int winH)
{
    NavigatorBox box;
    if (shownW == 0 || shownH == 0 || winW < 1 || winH < 1)
        return box;
    const double side = std::min(winW, winH) / 5.0;
    const double m = kNavigatorMargin;
    // The longer side gets a fifth of the window's shorter one: 4000 x 3000 in a 1000 x 800 window
    // gives 160 / 4000 = 0.04, a picture of 160 x 120.
    double scale = side / std::max(shownW, shownH);
    // A panel so large only in a window too small to have much else in it.
    const double area = double(winW) * winH / 10.0;
    auto panelArea = [&](double k) { return (shownW * k + 2 * m) * (shownH * k + 2 * m); };
    if (panelArea(scale) > area) {
        // Solved for the scale that makes it a tenth exactly.
        const double a = double(shownW) * shownH, b = 2 * m * (double(shownW) + shownH),
                     c = 4 * m * m - area;
        // With c >= 0 the margins alone fill the tenth, and scale 0 then fails the size test
        // below. Otherwise c < 0 leaves exactly one positive root.
        scale = c >= 0 ? 0.0 : (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
    }
    const double w = shownW * scale, h = shownH * scale;
    // Too small to click on with any aim.
    if (std::max(w, h) < 16.0)
        return box;
    box.valid = true;
    box.scale = scale;
    box.x1 = winW - kNavigatorGap - m;
    box.x0 = box.x1 - w;
    box.y1 = winH - kNavigatorGap - m;
    box.y0 = box.y1 - h;
    return box;
}

View NavigatorView(const NavigatorBox& box, int orientation)
{
    View v;
    v.zoom = box.scale;
    v.cx = (box.x0 + box.x1) / 2.0;
    v.cy = (box.y0 + box.y1) / 2.0;
    v.orientation = orientation;
    return v;
}

std::array<std::array<double, 2>, 4> NavigatorOutline(const NavigatorBox& box, const View& v,
                                                      unsigned int shownW, unsigned int shownH,
                                                      int winW, int winH)
{
    const double corners[4][2] = {
        {0, 0}, {double(winW), 0}, {double(winW), double(winH)}, {0, double(winH)}};
    std::array<std::array<double, 2>, 4> out{};
    for (int i = 0; i < 4; ++i) {
        double x, y;
        ImagePoint(v, shownW, shownH, corners[i][0], corners[i][1], &x, &y);
        // Image y runs down and frame y up, so y is taken from the box's top edge, y1. Corners
        // beyond the image land outside the box, where the scissor cuts them.
        out[i] = {box.x0 + x * box.scale, box.y1 - y * box.scale};
    }
    return out;
}

// The inverse of NavigatorOutline's mapping, held to the image. It divides by the scale, so the
// box must be valid.
void NavigatorTarget(const NavigatorBox& box, unsigned int shownW, unsigned int shownH, double fx,
                     double fy, double* x, double* y)
{
    *x = std::clamp((fx - box.x0) / box.scale, 0.0, double(shownW));
    *y = std::clamp((box.y1 - fy) / box.scale, 0.0, double(shownH));
}

bool WholeImageInView(const View& v, unsigned int storedW, unsigned int storedH, int winW, int winH)
{
    // Half a frame pixel over the edge is the fit's rounding.
    const double corners[4][2] = {
        {0, 0}, {double(storedW), 0}, {double(storedW), double(storedH)}, {0, double(storedH)}};
    for (const auto& c : corners) {
        double fx, fy;
        FramePoint(v, storedW, storedH, c[0], c[1], &fx, &fy);
        // Written as a negated test so that a NaN counts as out of view.
        if (!(fx >= -0.5 && fy >= -0.5 && fx <= winW + 0.5 && fy <= winH + 0.5))
            return false;
    }
    return true;
}

void BeginNavigator(const NavigatorBox& box)
{
    Scissor(box, kNavigatorMargin);
    glDisable(GL_TEXTURE_2D);
    glColor4ub(kNavigatorPanel[0], kNavigatorPanel[1], kNavigatorPanel[2], 255);
    glRectd(std::floor(box.x0 - kNavigatorMargin), std::floor(box.y0 - kNavigatorMargin),
            std::ceil(box.x1 + kNavigatorMargin), std::ceil(box.y1 + kNavigatorMargin));
}

void EndNavigator(const NavigatorBox& box, const std::array<std::array<double, 2>, 4>& outline)
{
    // Over the panel's margin too: an outline along the image's edge stays
    // in sight.
    Scissor(box, kNavigatorMargin);
    glDisable(GL_TEXTURE_2D);
    glColor4ub(kNavigatorOutline[0], kNavigatorOutline[1], kNavigatorOutline[2], 255);
    glLineWidth(1.0f);
    glBegin(GL_LINE_LOOP);
    for (const auto& p : outline)
        glVertex2d(p[0], p[1]);
    glEnd();
    // Back to white, since the current colour tints textures under OpenGL's default modulation.
    glColor4ub(255, 255, 255, 255);
    glDisable(GL_SCISSOR_TEST);
}

} // namespace qview
