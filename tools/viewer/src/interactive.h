// The window mode's logic, apart from any window system: the shells (GLFW,
// Win32) translate their events into these calls, in window pixels with y
// down as window systems count them.
#ifndef QUORL_VIEW_INTERACTIVE_H
#define QUORL_VIEW_INTERACTIVE_H

#include <string>

#include "image.h"
#include "scene.h"
#include "view.h"

namespace qview {

enum class Key { Rotate, RotateBack, AlphaDown, AlphaUp, Fit, Reset, ZoomIn, ZoomOut, Quit };

class Interactive {
  public:
    // Takes the pixels; they are dropped once the blocks are uploaded (the
    // library keeps its own textures).
    Interactive(Image image, bool quiet);

    // With the window's context current: registers and uploads the image.
    // False when the library refuses it.
    bool Start(int windowW, int windowH);
    // With the context still current: frees the textures.
    void Stop();

    void Resize(int w, int h);
    void Drag(double dx, double dy);
    void Wheel(double notches, double x, double y);
    // False for Quit.
    bool Press(Key k);
    void Draw();
    // Image size, blocks, zoom and frames per second, for the title bar.
    std::string Title(double fps) const;

  private:
    Image image_;
    bool quiet_;
    unsigned int handle_ = 0, width_ = 0, height_ = 0;
    Layout layout_;
    int winW_ = 1, winH_ = 1;
    View view_;
};

// Frames per second over the last half second or so.
class FpsCounter {
  public:
    // Returns true when a new figure is ready.
    bool Frame();
    double fps() const { return fps_; }

  private:
    double start_ = 0.0, fps_ = 0.0;
    int frames_ = 0;
};

} // namespace qview

#endif
