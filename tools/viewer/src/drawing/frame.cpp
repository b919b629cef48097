#include "drawing/frame.h"

#include <algorithm>
#include <cmath>

#include <quorl/quorl.h>

#include "system_gl.h"

namespace qview {

const std::uint8_t kBackground[3] = {40, 40, 48};

LevelMix PyramidMix(const Pyramid& pyramid, const View& view, int pinned)
{
    const std::vector<Level>& lv = pyramid.levels();
    const bool fade = !pyramid.translucent() && view.alpha >= 255;
    LevelMix mix = ChooseLevels(view.zoom, int(lv.size()), fade, pinned);
    // A dropped level gives way to the next coarser one kept, else the next
    // finer (a coarser level can fail after a finer one fitted).
    auto kept = [&lv](int l) {
        int up = l;
        while (up < int(lv.size()) && lv[std::size_t(up)].dropped)
            ++up;
        if (up < int(lv.size()))
            return up;
        while (l > 0 && lv[std::size_t(l)].dropped)
            --l;
        return l;
    };
    const int finer = kept(mix.finer), coarser = kept(mix.coarser);
    if (finer != mix.finer || coarser != mix.coarser) {
        mix.finer = std::min(finer, coarser);
        mix.coarser = std::max(finer, coarser);
        if (mix.finer == mix.coarser)
            mix.finerAlpha = 1.0;
        // The shift was chosen for the finer level asked for, minified; the
        // one kept instead may be magnified.
        mix.finerDraws = 1;
        mix.finerShift = 0.0;
    }
    return mix;
}

std::vector<Layer> PyramidLayers(const Pyramid& pyramid, const View& view, int pinned)
{
    const std::vector<Level>& lv = pyramid.levels();
    std::vector<Layer> out;
    if (lv.empty())
        return out;
    if (pyramid.finest() >= lv.size())
        return out;
    const LevelMix mix = PyramidMix(pyramid, view, pinned);
    const Level& full = lv[0];
    if (mix.finer != mix.coarser) {
        const Level& coarse = lv[std::size_t(mix.coarser)];
        out.push_back({coarse.handle, full.width, full.height, view, coarse.width, coarse.height});
    }
    // The finer level (or the only one) over it, drawn finerDraws times; a
    // single draw keeps the view's own opacity.
    const Level& fine = lv[std::size_t(mix.finer)];
    for (int i = 0; i < mix.finerDraws; ++i) {
        const FinerDrawPlacement d = FinerDraw(mix, i);
        View v = view;
        v.cx += d.dx;
        v.cy += d.dy;
        v.alpha = int(std::lround(view.alpha * d.alpha));
        out.push_back({fine.handle, full.width, full.height, v, fine.width, fine.height});
    }
    return out;
}

void SetUpFrame(int w, int h)
{
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, w, 0.0, h, -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void DrawFrame(int frameW, int frameH, const std::uint8_t background[3],
               const std::vector<Layer>& layers, const double* keep)
{
    SetUpFrame(frameW, frameH);
    glClearColor(background[0] / 255.0f, background[1] / 255.0f, background[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Given with the identity model-view matrix, the plane is in frame units
    // whatever matrix the library draws with.
    if (keep) {
        glClipPlane(GL_CLIP_PLANE0, keep);
        glEnable(GL_CLIP_PLANE0);
    }
    for (const Layer& l : layers) {
        ApplyView(l.handle, l.view, l.width, l.height, l.levelW, l.levelH);
        QuorlDraw(l.handle);
    }
    if (keep)
        glDisable(GL_CLIP_PLANE0);
}

} // namespace qview
