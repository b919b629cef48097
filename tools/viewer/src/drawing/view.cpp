#include "drawing/view.h"

#include <algorithm>
#include <cmath>

#include <quorl/quorl.h>

namespace qview {

namespace {

constexpr double kPi = 3.14159265358979323846;

// EXIF orientation as a mirroring of the stored image's x (first) and then a
// counter-clockwise turn, in the frame's y-up terms.
struct Orientation {
    double turn;
    bool mirror;
};
const Orientation kOrientations[9] = {
    {0.0, false}, // unused
    {0.0, false}, {0.0, true},    {180.0, false}, {180.0, true},
    {90.0, true}, {-90.0, false}, {-90.0, true},  {90.0, false},
};

const Orientation& OrientationOf(int exif)
{
    return kOrientations[exif >= 1 && exif <= 8 ? exif : 1];
}

} // namespace

void ShownSize(int orientation, unsigned int w, unsigned int h, unsigned int* shownW,
               unsigned int* shownH)
{
    const bool quarter = orientation >= 5 && orientation <= 8;
    *shownW = quarter ? h : w;
    *shownH = quarter ? w : h;
}

View FitView(unsigned int imgW, unsigned int imgH, double frameW, double frameH, double angle)
{
    View v;
    v.angle = angle;
    // The turned image's bounding box, per unit of zoom.
    const double a = angle * kPi / 180.0;
    const double c = std::fabs(std::cos(a)), s = std::fabs(std::sin(a));
    const double bw = imgW * c + imgH * s, bh = imgW * s + imgH * c;
    if (bw > 0.0 && bh > 0.0)
        v.zoom = std::min(frameW / bw, frameH / bh);
    v.cx = frameW / 2.0;
    v.cy = frameH / 2.0;
    v.fitted = true;
    return v;
}

View ResetView(double frameW, double frameH)
{
    View v;
    v.cx = frameW / 2.0;
    v.cy = frameH / 2.0;
    return v;
}

void LookAt(View* v, unsigned int imgW, unsigned int imgH, double x, double y, double frameW,
            double frameH)
{
    // Offset of the point from the image centre, in image pixels with y up,
    // turned and zoomed into the frame.
    const double ox = x - imgW / 2.0, oy = imgH / 2.0 - y;
    const double a = v->angle * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    v->cx = frameW / 2.0 - v->zoom * (c * ox - s * oy);
    v->cy = frameH / 2.0 - v->zoom * (s * ox + c * oy);
}

bool ImagePoint(const View& v, unsigned int imgW, unsigned int imgH, double fx, double fy,
                double* x, double* y)
{
    const double a = v.angle * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double dx = (fx - v.cx) / v.zoom, dy = (fy - v.cy) / v.zoom;
    const double ox = c * dx + s * dy, oy = -s * dx + c * dy; // turned back
    *x = ox + imgW / 2.0;
    *y = imgH / 2.0 - oy;
    return *x >= 0.0 && *y >= 0.0 && *x < imgW && *y < imgH;
}

void FramePoint(const View& v, unsigned int imgW, unsigned int imgH, double x, double y, double* fx,
                double* fy)
{
    // As ApplyView draws it: mirrored first, then turned about the centre.
    const Orientation& o = OrientationOf(v.orientation);
    const double ux = (o.mirror ? -1.0 : 1.0) * (x - imgW / 2.0), uy = imgH / 2.0 - y;
    const double a = (v.angle + o.turn) * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    *fx = v.cx + v.zoom * (c * ux - s * uy);
    *fy = v.cy + v.zoom * (s * ux + c * uy);
}

void PanBy(View* v, double dx, double dy)
{
    v->cx += dx;
    v->cy += dy;
}

void ZoomAbout(View* v, double factor, double px, double py)
{
    const double z = std::clamp(v->zoom * factor, kMinZoom, kMaxZoom);
    const double k = z / v->zoom;
    v->cx = px + (v->cx - px) * k;
    v->cy = py + (v->cy - py) * k;
    v->zoom = z;
    v->fitted = false;
}

void RotateBy(View* v, double degrees)
{
    v->angle = std::fmod(v->angle + degrees, 360.0);
}

void AlphaBy(View* v, int delta)
{
    v->alpha = std::clamp(v->alpha + delta, 0, 255);
}

LevelMix ChooseLevels(double zoom, int levels, bool crossFade, int pinned)
{
    std::vector<double> octaves;
    for (int n = 0; n < levels; ++n)
        octaves.push_back(n);
    return ChooseLevels(zoom, octaves, crossFade, pinned);
}

LevelMix ChooseLevels(double zoom, const std::vector<double>& octaves, bool crossFade, int pinned)
{
    LevelMix m;
    const int levels = int(octaves.size());
    if (levels < 1)
        return m;
    if (pinned >= 0) {
        m.finer = m.coarser = std::min(pinned, levels - 1);
        return m;
    }
    // Between two levels the zoom's place is measured in octaves, as
    // trilinear mip-mapping does.
    const double octave = (zoom > 0.0 && std::isfinite(zoom)) ? -std::log2(zoom) : 0.0;
    if (!(octave > 0.0))
        return m;
    // Nearest sampling of a minified level takes one texel of the several a
    // frame pixel covers: fine detail aliases, and the texels taken drift
    // against the pixels, up to half a texel out of place. Two draws half a
    // pixel apart (a quarter each way along the diagonal) make each pixel
    // the mean of two samples, a box over its area. The shift grows from 0 at
    // the level's own scale (where one sample per pixel is exact) over the
    // first tenth of an octave, so the picture does not jump there. On the
    // zone plate (docs/viewer.md) it lifts zoom 0.95 from 31.7 to 37 dB; four
    // draws on a 2 x 2 grid gain 0.2 dB more at the worst zoom, for twice the
    // draws.
    auto shifted = [&m](double t) {
        if (t <= 1e-9)
            return;
        constexpr double kShift = 0.25, kRamp = 0.1;
        m.finerDraws = 2;
        m.finerShift = kShift * std::min(1.0, t / kRamp);
    };
    const double last = octaves[std::size_t(levels - 1)];
    if (octave >= last) {
        m.finer = m.coarser = levels - 1;
        if (crossFade)
            shifted(octave - last);
        return m;
    }
    // The finest level at or above the zoom's scale, and the next coarser.
    int below = 0;
    while (below + 2 < levels && octaves[std::size_t(below + 1)] <= octave)
        ++below;
    const double from = octaves[std::size_t(below)], to = octaves[std::size_t(below + 1)];
    if (!crossFade) {
        // Magnified more than half an octave the coarser level has lost
        // what the finer one shows.
        m.finer = m.coarser = to - octave > 0.5 ? below : below + 1;
        return m;
    }
    // How far into the fade: the whole gap for levels an octave apart or
    // less, its last octave for levels further apart (see below).
    const double t = std::clamp(1.0 - (to - octave) / std::min(1.0, to - from), 0.0, 1.0);
    m.finer = below;
    m.coarser = t > 1e-9 ? below + 1 : below;
    shifted(octave - from);
    // The finer level's share: 1 at its own scale, then down to about 0.6,
    // held there for most of the octave, and down to 0 only near the coarser
    // level's scale. Magnified, the coarser level shows its pixels as steps;
    // the finer one, drawn twice as above, aliases little, so it keeps the
    // larger share: on the zone plate the worst zoom goes from 32.9 dB (with
    // the third that suited a single draw, at 0.60) to 35.6 dB. Both end
    // slopes stay small (3.2 and 4.8 per octave): no share jumps. Where the
    // coarser level lies more than an octave away, magnified twice and more
    // it would only blur: the finer level is drawn alone until the last
    // octave before it, which fades as a one-octave gap does.
    constexpr double kHeld = 0.6;
    m.finerAlpha = (1.0 - std::pow(t, 8.0)) * (kHeld + (1.0 - kHeld) * std::pow(1.0 - t, 8.0));
    return m;
}

FinerDrawPlacement FinerDraw(const LevelMix& mix, int i)
{
    const int k = std::max(mix.finerDraws, 1);
    const double a = mix.finerAlpha;
    FinerDrawPlacement d;
    d.dx = d.dy = k > 1 ? (i % 2 ? -mix.finerShift : mix.finerShift) : 0.0;
    // The draws after this one leave rest / k of what it puts down (their
    // factors 1 - alpha telescope), so it puts down a / rest: a / k stays.
    const double rest = k - (k - 1 - i) * a;
    d.alpha = rest > 0.0 ? a / rest : 0.0;
    return d;
}

void ApplyView(unsigned int handle, const View& v, unsigned int imgW, unsigned int imgH,
               unsigned int levelW, unsigned int levelH)
{
    if (levelW == 0 || levelH == 0) {
        levelW = imgW;
        levelH = imgH;
    }
    // The library turns about the frame origin and then translates inside the
    // turned frame; to turn about the image centre, the centre's position is
    // turned back before it becomes the translation of the bottom-left corner.
    // A mirrored image extends to the left of that corner.
    const Orientation& o = OrientationOf(v.orientation);
    const double turn = v.angle + o.turn;
    const double m = o.mirror ? -1.0 : 1.0;
    const double a = turn * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    const double w = v.zoom * imgW, h = v.zoom * imgH;
    const double tx = c * v.cx + s * v.cy - m * w / 2.0;
    const double ty = -s * v.cx + c * v.cy - h / 2.0;
    QuorlRotate(handle, 0.0f, 0.0f, float(turn));
    QuorlTranslate(handle, float(tx), float(ty), 0.0f);
    // The absolute mode takes no mirroring.
    if (v.fitted && !o.mirror)
        QuorlScale(handle, float(w), float(h), 1);
    else
        QuorlScale(handle, float(m * v.zoom * imgW / levelW), float(v.zoom * imgH / levelH), 0);
    QuorlAlpha(handle, static_cast<unsigned char>(std::clamp(v.alpha, 0, 255)));
}

} // namespace qview
