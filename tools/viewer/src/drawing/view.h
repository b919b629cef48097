// Where an image lies in a frame, in the terms a user thinks in (zoom,
// turn, opacity, where its centre is), and how that becomes the library's
// placement. All platform-neutral: no window system, no OpenGL.
#ifndef QUORL_VIEW_VIEW_H
#define QUORL_VIEW_VIEW_H

#include <vector>

namespace qview {

struct View {
    double zoom = 1.0;  // frame units per image pixel
    double angle = 0.0; // degrees, counter-clockwise on screen
    int alpha = 255;    // 0..255
    // Where the image's centre lies in the frame: units, origin bottom-left,
    // y up (as the orthographic projection of each frame is set up).
    double cx = 0.0, cy = 0.0;
    // Made by FitView: the size is handed over in QuorlScale's absolute mode.
    bool fitted = false;
    // EXIF orientation of the stored pixels (1 to 8), applied when drawing:
    // zoom, turn and centre above are those of the image as shown.
    int orientation = 1;
};

// The image's size as shown: the sides exchanged for orientations 5 to 8.
void ShownSize(int orientation, unsigned int w, unsigned int h, unsigned int* shownW,
               unsigned int* shownH);

// The whole image, turned by `angle` degrees about its centre, inside the
// frame and centred.
View FitView(unsigned int imgW, unsigned int imgH, double frameW, double frameH,
             double angle = 0.0);
// One unit per pixel, not turned, opaque, centred.
View ResetView(double frameW, double frameH);
// Puts the image point (x, y) - pixels from its top-left corner - at the
// frame's centre, keeping zoom, angle and alpha.
void LookAt(View* v, unsigned int imgW, unsigned int imgH, double x, double y, double frameW,
            double frameH);

// The inverse of LookAt's placement: the image point (pixels from the shown
// image's top-left corner) under the frame point (fx, fy). False when it is
// outside the image.
bool ImagePoint(const View& v, unsigned int imgW, unsigned int imgH, double fx, double fy,
                double* x, double* y);

// Where the stored image's point (x, y) - pixels from its top-left corner
// as stored, before the orientation turns it; imgW x imgH the stored size -
// lies in the frame.
void FramePoint(const View& v, unsigned int imgW, unsigned int imgH, double x, double y, double* fx,
                double* fy);

// The zoom range the window holds to; --zoom takes the same, so that a
// snapshot can show every view the window can and no other.
constexpr double kMinZoom = 1e-4, kMaxZoom = 1e4;

// Input, in frame units (y up).
void PanBy(View* v, double dx, double dy);
// The frame point (px, py) keeps showing the same image point.
void ZoomAbout(View* v, double factor, double px, double py);
void RotateBy(View* v, double degrees);
void AlphaBy(View* v, int delta);

// Which pyramid levels a frame draws at `zoom` (frame units per full-size
// pixel) out of `levels`: the two around the zoom, the coarser one opaque
// and the finer one over it at `finerAlpha` (0..1) by where the zoom lies
// between their scales; at a level's own scale, or with crossFade false,
// one level only (finer == coarser). pinned >= 0 draws that level alone.
// Where the finer level (or the only one, beyond the coarsest's scale) is
// minified and crossFade holds, it is drawn `finerDraws` times, shifted by
// +-finerShift frame units along the diagonal, sharing finerAlpha equally
// (FinerDraw): each frame pixel then averages two samples instead of one.
struct LevelMix {
    int finer = 0, coarser = 0;
    double finerAlpha = 1.0;
    int finerDraws = 1;
    double finerShift = 0.0;
};
LevelMix ChooseLevels(double zoom, int levels, bool crossFade, int pinned = -1);
// The same for levels at any scales: octaves[n] is level n's place, log2 of
// level 0's size over its own (0 for level 0, rising). Levels that skip
// octaves (1, 4, 16 x) show the finer one (minified) between them, the
// coarser one only within an octave of its own scale (cross-faded as two
// levels an octave apart are) or, without crossFade, within half an octave.
LevelMix ChooseLevels(double zoom, const std::vector<double>& octaves, bool crossFade,
                      int pinned = -1);

// Draw i (0 .. finerDraws - 1, in order) of the finer level: its shift in
// frame units and the opacity (0..1) that, blended over what the draws before
// it left, gives every draw finerAlpha / finerDraws of the pixel.
struct FinerDrawPlacement {
    double dx, dy, alpha;
};
FinerDrawPlacement FinerDraw(const LevelMix& mix, int i);

// Stores the placement with QuorlRotate, QuorlTranslate, QuorlScale and
// QuorlAlpha; the frame's model-view matrix is expected to be the identity.
// imgW x imgH is the stored size; the orientation's quarter turns and
// mirroring are folded into the turn and a negative scale. Every other
// function here works on the image as shown (ShownSize).
// A pyramid level of levelW x levelH (0: the same as imgW x imgH) is drawn
// over the same area as the full-size image.
void ApplyView(unsigned int handle, const View& v, unsigned int imgW, unsigned int imgH,
               unsigned int levelW = 0, unsigned int levelH = 0);

} // namespace qview

#endif
