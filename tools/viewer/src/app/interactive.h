// The window mode's logic, apart from any window system: the shells (GLFW,
// Win32) translate their events into these calls, in window pixels with y
// down as window systems count them.
#ifndef QUORL_VIEW_INTERACTIVE_H
#define QUORL_VIEW_INTERACTIVE_H

#include <functional>
#include <memory>
#include <string>

#include "app/navigator.h"
#include "app/picture.h"
#include "app/play.h"
#include "app/scale_bar.h"
#include "app/sources.h"
#include "drawing/band_loading.h"
#include "drawing/clock.h"
#include "drawing/view.h"
#include "sources/decoder.h"
#include "sources/image.h"
#include "store/streamed_store.h"
#include "tiles/tile_scene.h"

namespace qview {

// Fit also serves Home; OneToOne keeps turn and opacity, Reset sets all three.
enum class Key {
    Rotate,
    RotateBack,
    AlphaDown,
    AlphaUp,
    Fit,
    OneToOne,
    Reset,
    ZoomIn,
    ZoomOut,
    PanLeft,
    PanRight,
    PanUp,
    PanDown,
    ShareView,  // the view as a command and a script line, the command to the clipboard
    SaveFrame,  // the next frame to a new numbered PNG
    Navigator,  // shows or hides the overview
    FullScreen, // the shell toggles it; the resize that follows keeps centre and zoom
    Help,       // shows the keys over the picture
    ScaleBar,   // shows or hides the scale bar
    Quit
};

class Interactive {
  public:
    // Takes the source; it is dropped once its blocks are uploaded (the
    // library keeps its own textures).
    // `name` (the file's, or empty for the generated image) goes in the title.
    Interactive(std::unique_ptr<BandSource> source, std::string name, bool quiet);
    // A file read by tiles (image.tiles) is shown through a TileScene with
    // these settings, the rest streamed in as above.
    Interactive(OpenedImage image, std::string name, bool quiet,
                const TileSceneSettings& tiles = TileSceneSettings());
    // A source still writing a store goes before the store.
    ~Interactive() { source_.reset(); }

    // While an image streams in (Start, Open), a frame of what has arrived
    // is drawn now and then, at most every `interval` seconds and taking at
    // most `share` of the loading time (share 1: after every band); then
    // `present` is called to show it and handle the window's events (input
    // works meanwhile). It returns false when the window is to close: the
    // loading stops there.
    void SetPresenter(std::function<bool()> present, double interval = 0.1, double share = 0.2);

    // With the window's context current: registers the image and streams its
    // blocks in. 0 (also when the window was closed while loading), or the
    // exit status after telling the user why not (the library instance is
    // shut down then).
    int Start(int windowW, int windowH);
    // A file dropped on the window: the image shown so far goes, this one is
    // streamed in and fitted. 0, or the exit status its failure would have
    // (the message is printed; the window then shows nothing). Refused (1,
    // the current image kept) while an image is still loading.
    int Open(std::unique_ptr<BandSource> source, std::string name);
    int Open(OpenedImage image, std::string name);
    // Where the tile stores of streamed files too large for the texture
    // budget are kept (--cache); empty: a temporary folder, removed after.
    void SetCacheFolder(std::string folder) { cacheDir_ = std::move(folder); }
    // For the shells' OpenImage of a dropped file.
    std::uint64_t textureBudget() const { return tileSettings_.budgetBytes; }
    bool loading() const { return loading_; }
    // Rows of the image (as stored, from the top) uploaded so far.
    unsigned int rowsLoaded() const { return rowsIn_; }
    // With the context still current: frees the textures.
    void Stop();

    void Resize(int w, int h);
    // The left button, in window pixels (y down): pressed on the overview,
    // it moves the view there, and the drags until it is released follow
    // the cursor (as Hover gives it) on the overview instead of panning.
    // True when the overview took it.
    bool ButtonDown(double x, double y);
    void ButtonUp() { navigating_ = false; }
    void Drag(double dx, double dy);
    // A wheel's notches (a touchpad's fractions of one zoom as smoothly) about
    // the window point (x, y).
    void Wheel(double notches, double x, double y);
    // A double click at (x, y): zooms in twice about it, or out (Shift).
    // The overview takes none.
    void DoubleClick(double x, double y, bool out);
    // False for Quit. While the help shows, any key only hides it.
    bool Press(Key k);
    // A key that is none of the above: hides the help. True when it showed.
    bool OtherKey();
    bool helpShown() const { return helpShown_; }
    bool navigatorOn() const { return navigatorOn_; }
    bool scaleBarOn() const { return scaleBarOn_; }
    // The cursor, in window pixels (y down): the title then reads out the
    // image pixel under it and the colour drawn there.
    void Hover(double x, double y);
    void Draw();
    // A tiled image whose last frame still lacked tiles of the view that
    // may yet come: the shell draws again soon (and does not sleep until
    // the next event). A view whose missing tiles failed, or do not fit in
    // the budget, goes idle.
    bool wantsFrame() const { return !lastTiles_.complete() && !lastTiles_.settled(); }
    // How soon the shell is to draw the next frame whatever the events: 0
    // now (a script plays), a short wait (tiles still coming), or below 0
    // for not until something happens.
    double nextFrameIn() const;

    // --play: the script runs frame by frame from the first Draw after
    // Start; Title and input work as ever, but the view is the script's.
    void SetScript(Script script);
    // A `size` command asks the shell for a frame of w x h: true once, with
    // the size; the script waits for the Resize that brings it.
    bool TakeSizeRequest(int* w, int* h);
    // The script is over (its summary printed): the shell closes.
    bool finished() const { return playDone_; }
    // 0, or 1 when a snap could not be written or the window could not
    // take a size, or 5 (LoadError::Corrupt) when a settle ended with no
    // tile of its view read: the first of those.
    int playStatus() const { return playStatus_; }

    // The tiled image's stages, when it is one (null otherwise).
    const TileScene* tiles() const { return picture_.tiles(); }
    const TileFrameInfo& lastTileFrame() const { return lastTiles_; }
    // File name, size as shown, zoom, the levels drawn, turn and opacity for
    // the title bar; frames per second when fps > 0 (while something moves).
    std::string Title(double fps) const;
    const View& view() const { return view_; }

    // The view as a --snapshot command that draws this frame again, and as
    // a --play line; both name image points of the image as shown.
    std::string ShareCommand() const;
    std::string ShareScriptLine() const;
    // FullScreen was pressed: true once per press, for the shell to toggle.
    bool TakeFullScreenRequest();
    // The text ShareView left for the window system's clipboard: true once
    // per press.
    bool TakeClipboard(std::string* text);
    // Where SaveFrame's PNGs go (empty: the working directory).
    void SetFrameFolder(std::string folder) { frameDir_ = std::move(folder); }
    // The scale bar as the view has it, valid while it is shown: switched
    // on and the file says what its pixels measure (pixelSize).
    ScaleBar scaleBar() const;
    const PixelSize& pixelSize() const { return pixelSize_; }
    // Where the overview lies in the frame (y up), valid while it is shown:
    // switched on, the image loaded and not all of it in view.
    NavigatorBox navigator() const;

    // The last PNG SaveFrame wrote (empty: none yet).
    const std::string& lastSavedFrame() const { return savedFrame_; }

  private:
    void SaveShownFrame();
    // The colour under the cursor for the title, read from the picture.
    void ReadOut();
    // What is drawn over the picture, after it.
    void DrawAids();
    // The view's centre to the image point under (x, y) of the overview.
    void Navigate(double x, double y);
    void PlayFrame();
    // On the console: the view settled with nothing drawn, or over the
    // texture budget.
    void SayWhatTheViewLacks();
    void FinishPlay();
    // Says why on the console when a load is under way.
    bool RefusedWhileLoading() const;
    int OpenBands(std::unique_ptr<BandSource> source, std::string name);
    int Load();
    int LoadTiles();
    bool Progress(unsigned int rows);

    std::unique_ptr<BandSource> source_;
    std::unique_ptr<TileSource> tileSource_; // until the scene takes it
    Picture picture_;                        // what is shown, whole or by tiles
    TileSceneSettings tileSettings_;
    TileFrameInfo lastTiles_;
    std::string tileFailure_; // the last failed tile's message, for the title
    bool blankSaid_ = false, overBudgetSaid_ = false; // of the view as it is
    // A streamed file too large for the budget: the store it goes to as it
    // streams (the pyramid then holds only the coarse levels that fit).
    std::string path_, cacheDir_;
    std::unique_ptr<StoreWrite> store_;
    StoreTee* tee_ = nullptr; // source_, while it writes the store

    std::unique_ptr<Player> player_;
    PlayAction action_;
    PlayStats playStats_;
    bool acting_ = false; // action_ is under way (a Settle, a size)
    double actionStart_ = 0.0;
    std::vector<double> settles_; // seconds each settle took
    int wantW_ = 0, wantH_ = 0;   // a size asked of the shell
    bool sizeAsked_ = false;
    bool playDone_ = false, inPlayFrame_ = false;
    int playStatus_ = 0;
    double openedAt_ = 0.0, firstFrame_ = -1.0, firstFrameAt_ = -1.0;
    std::string name_;
    bool quiet_;
    unsigned int width_ = 0, height_ = 0; // as stored
    int orientation_ = 1;
    unsigned int shownW_ = 0, shownH_ = 0;
    int winW_ = 1, winH_ = 1;
    bool hovering_ = false;
    double hoverX_ = 0.0, hoverY_ = 0.0;
    std::string readout_;
    std::string clipboard_, frameDir_, savedFrame_;
    bool clipboardSet_ = false, saveAsked_ = false;
    bool navigatorOn_ = true, navigating_ = false, fullScreenAsked_ = false;
    bool helpShown_ = false, scaleBarOn_ = true;
    PixelSize pixelSize_; // of the file opened, kept when it goes to a store
    View view_;
    std::function<bool()> present_;
    double interval_ = 0.1, share_ = 0.2, nextFrame_ = 0.0;
    bool loading_ = false;
    unsigned int rowsIn_ = 0; // of the stored image, uploaded at full size
    double rowsShown_ = 0.0;  // of the stored image, drawn while loading
};

// The frame rate in a shell's title: shown only while frames follow each
// other (a drag, held keys), taken off half a second after they stop.
class FrameRate {
  public:
    // After each frame shown: true when the title is to be set anew, with
    // rate() in it.
    bool Framed();
    // Between frames: true when the rate is to go from the title now.
    bool Idle();
    // Frames per second for the title; 0 for none.
    double rate() const { return shown_ ? fps_ : 0.0; }
    // How long the shell may sleep waiting for events, in seconds: it wakes
    // now and then to take the rate off the title after a move.
    double wait() const { return shown_ ? 0.25 : 1.0; }

  private:
    double start_ = 0.0, fps_ = 0.0, last_ = 0.0;
    int frames_ = 0;
    bool shown_ = false;
};

} // namespace qview

#endif
