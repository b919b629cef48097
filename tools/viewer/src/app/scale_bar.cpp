#include "app/scale_bar.h"

#include <cmath>
#include <cstdio>

#include "app/text.h"
#include "system_gl.h"

namespace qview {

const unsigned char kScaleBarColour[3] = {255, 255, 255};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMargin = 10, kPad = 6, kThick = 3, kTick = 4;

} // namespace

ScaleBar ChooseScaleBar(const View& v, const PixelSize& size)
{
    ScaleBar bar;
    if (!size.known() || !(v.zoom > 0.0) || !std::isfinite(v.zoom))
        return bar;
    const bool quarter = v.orientation >= 5 && v.orientation <= 8;
    const double sx = quarter ? size.y : size.x, sy = quarter ? size.x : size.y;
    // A window pixel across, in the image as shown: turned back by the
    // view's angle.
    const double a = v.angle * kPi / 180.0;
    const double perPixel = std::hypot(std::cos(a) * sx, std::sin(a) * sy) / v.zoom;
    if (!(perPixel > 0.0) || !std::isfinite(perPixel))
        return bar;
    // The largest 1, 2 or 5 times a power of ten that fits in the longest
    // bar: the steps are at most 2.5 apart, as the two ends are.
    const double decade = std::pow(10.0, std::floor(std::log10(kScaleBarMax * perPixel)));
    // A file's claim beyond any double's range says nothing usable.
    if (!std::isfinite(decade) || !(decade > 0.0))
        return bar;
    for (double m : {5.0, 2.0, 1.0}) {
        if (m * decade / perPixel <= kScaleBarMax) {
            bar.micrometres = m * decade;
            break;
        }
    }
    if (bar.micrometres <= 0.0)
        bar.micrometres = decade;
    bar.pixels = int(std::lround(bar.micrometres / perPixel));
    if (bar.pixels < kScaleBarMin - 1.0 || bar.pixels > kScaleBarMax + 1.0)
        return ScaleBar();
    char text[64];
    if (bar.micrometres >= 1e4)
        std::snprintf(text, sizeof text, "%g cm", bar.micrometres / 1e4);
    else if (bar.micrometres >= 1e3)
        std::snprintf(text, sizeof text, "%g mm", bar.micrometres / 1e3);
    else
        std::snprintf(text, sizeof text, "%g \xC2\xB5m", bar.micrometres);
    bar.label = text;
    bar.valid = true;
    return bar;
}

ScaleBarLayout PlaceScaleBar(const ScaleBar& bar, int winW, int winH)
{
    ScaleBarLayout l;
    l.scale = std::min(winW, winH) >= 480 ? 2 : 1;
    const int textW = TextWidth(bar.label) * l.scale, textH = 9 * l.scale;
    l.w = std::max(bar.pixels, textW) + 2 * kPad;
    l.h = textH + kTick + kThick + 2 * kPad + 2;
    l.x = kMargin;
    l.y = winH - kMargin - l.h;
    l.barX = l.x + kPad;
    l.barY = l.y + l.h - kPad - kThick;
    return l;
}

void DrawScaleBar(const ScaleBar& bar, const ScaleBarLayout& l, int winH)
{
    glDisable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColor4ub(0, 0, 0, 170);
    glRecti(l.x, winH - l.y - l.h, l.x + l.w, winH - l.y);
    // The bar, with its ends marked: whole pixels from its first to its last.
    glColor4ub(kScaleBarColour[0], kScaleBarColour[1], kScaleBarColour[2], 255);
    const int y0 = winH - l.barY - kThick;
    glRecti(l.barX, y0, l.barX + bar.pixels, y0 + kThick);
    glRecti(l.barX, y0, l.barX + 1, y0 + kThick + kTick);
    glRecti(l.barX + bar.pixels - 1, y0, l.barX + bar.pixels, y0 + kThick + kTick);
    PutText(l.barX, l.y + kPad, l.scale, bar.label, kScaleBarColour, winH);
}

} // namespace qview
