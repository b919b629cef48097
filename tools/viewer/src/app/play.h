// Scripted viewer sessions (quorl-view --play FILE IMAGE): a script of view
// changes carried out frame by frame, so that a tour of an image can be
// repeated exactly and timed. Platform-neutral: no window system, no OpenGL;
// the host draws, waits and writes the frames it is told to.
//
// A script has one command a line; blank lines and lines whose first
// non-blank character is '#' are skipped. Words are separated by spaces or
// tabs; a line may end in CR LF.
//
//   size WxH             the frame becomes W x H (1..16384 each). A fitted
//                        view is fitted anew (as the window does); any other
//                        keeps the image point at the frame's centre there.
//   view ZOOM X Y [DEG]  jump: image point X,Y (full-size pixels of the image
//                        as shown, from its top-left) at the frame's centre,
//                        ZOOM frame units per full-size pixel (kMinZoom to
//                        kMaxZoom), turned DEG degrees counter-clockwise
//                        (default 0). Opacity and orientation are kept.
//   pan DX DY FRAMES     the picture moves DX frame pixels right and DY down
//                        (as a mouse drag by DX,DY moves it) in FRAMES equal
//                        steps, one a frame.
//   zoom FACTOR FRAMES   zoom about the frame's centre by FACTOR in total, in
//                        FRAMES equal geometric steps, one a frame.
//   settle               frames until every tile the view wants is drawn, or
//                        nothing more can come (the rest failed, or does not
//                        fit in the texture budget), or kSettleSeconds have
//                        passed.
//   snap FILE            one frame, written to FILE (PNG) as drawn, stand-ins
//                        and all. FILE is the rest of the line (it may hold
//                        spaces), opened as given, relative to the working
//                        directory.
//
// `size` and `view` draw nothing by themselves: they show in the next frame
// drawn. A script ending in them leaves them unseen.
#ifndef QUORL_VIEW_PLAY_H
#define QUORL_VIEW_PLAY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drawing/view.h"

namespace qview {

// Per command, so that a typing slip ("pan 10 10 6000000") is refused
// instead of running for a day: about half an hour at 60 frames a second.
constexpr int kMaxPlayFrames = 100000;
constexpr int kMaxPlaySide = 16384;
// Largest magnitude of a coordinate or a pan: far beyond any image, and
// small enough that no sum of them overflows a view into infinities.
constexpr double kMaxPlayCoordinate = 1e12;
constexpr std::uintmax_t kMaxScriptBytes = 1024 * 1024;
constexpr double kSettleSeconds = 10.0;

struct PlayCommand {
    enum class Op { Size, View, Pan, Zoom, Settle, Snap };
    Op op = Op::Settle;
    int line = 0; // 1-based, in the script's text
    // Size: w x h. View: zoom, x, y, degrees. Pan: dx, dy (y down).
    // Zoom: factor.
    int w = 0, h = 0;
    double zoom = 1.0, x = 0.0, y = 0.0, degrees = 0.0;
    double dx = 0.0, dy = 0.0, factor = 1.0;
    int frames = 0;   // Pan, Zoom
    std::string path; // Snap
};

struct Script {
    std::vector<PlayCommand> commands;
};

// The whole text is checked before anything runs: on the first bad line,
// false with "line N: what is wrong" in *error and *out untouched.
bool ParseScript(const std::string& text, Script* out, std::string* error);
// Reads a script file (UTF-8 path) and parses it: 0, or quorl-view's exit
// status for it, with *error for the user (starting with the path, as in
// "tour.txt: line 3: ..."): 2 a bad line or more than kMaxScriptBytes (a
// script is part of the command line), 3 (LoadError::Missing) it cannot be
// opened, 4 (LoadError::Unreadable) reading it failed.
int LoadScript(const std::string& path, Script* out, std::string* error);

// What the host does for one call of Player::Step.
struct PlayAction {
    enum class Kind {
        // Draw one frame of the view as it is now, then call Step again.
        Draw,
        // Draw frames of the (unchanging) view until every tile of the
        // levels it wants is drawn, or nothing more can come, or
        // kSettleSeconds have passed, then call Player::Settled() and Step
        // again.
        Settle,
        // Draw one frame, write it to `path`, then call Step again.
        Snap,
        // The script is over (this and every later call).
        Done
    };
    Kind kind = Kind::Done;
    std::string path;    // Snap
    bool moving = false; // a frame of a pan or a zoom
};

// Carries out a script on the host's view, one call per frame:
//
//     Player player(std::move(script));
//     for (;;) {
//         const PlayAction a = player.Step(&view, &frameW, &frameH, shownW, shownH);
//         if (a.kind == PlayAction::Kind::Done) break;
//         // frameW / frameH changed: resize the frame, nothing else (the
//         // view was already moved for it, as Interactive::Resize would)
//         ... draw; Settle: draw until complete or timed out, then
//         player.Settled(); Snap: write a.path ...
//     }
//
// Step moves *v (frame units, y up, as View is) and may change *frameW x
// *frameH (size); shownW x shownH is the image's size as shown (ShownSize).
// The view is expected to change only through Step while a script runs: a
// pan or zoom aims each frame at where its steps so far put the view from
// where the command started, so that the totals come out exact (to a
// rounding of the last step) however many frames they are spread over.
class Player {
  public:
    explicit Player(Script script);

    PlayAction Step(View* v, int* frameW, int* frameH, unsigned int shownW, unsigned int shownH);
    // After the frames of a Settle: Step goes on with the next command.
    // Until then Step keeps returning Settle.
    void Settled();
    // No command is left to start: the action Step returned last is the
    // script's final one (once the host has carried it out, it may stop).
    bool done() const { return next_ >= script_.commands.size(); }
    // The script line of the command under way (or last carried out): for
    // the host's messages, e.g. a snap that could not be written. 0 before
    // the first Step.
    int line() const { return line_; }

  private:
    Script script_;
    std::size_t next_ = 0; // the command under way, or the next to start
    int frame_ = 0;        // frames of a Pan or Zoom taken so far
    bool settling_ = false;
    int line_ = 0;
    double startX_ = 0.0, startY_ = 0.0, startZoom_ = 1.0;
};

// The end-of-run summary, one line of it: frame times and what the tiles
// cost. The host adds every frame it draws (Settle's included) and sets the
// tile counters from its own statistics at the end.
class PlayStats {
  public:
    // seconds: the frame's time as the host measures it (drawing and
    // uploads). standIn: some of the view was drawn from a coarser level
    // than it wants, its own tiles not being in yet.
    // moving: a frame of a pan or a zoom. uploaded: it made a texture.
    void AddFrame(double seconds, bool standIn, bool moving = false, bool uploaded = false);

    std::uint64_t tilesLoaded = 0, uploads = 0, evictions = 0;
    std::uint64_t peakTextureBytes = 0;

    // "play: 412 frames, frame ms median 4.1 p99 9.8 max 12.0, tiles loaded
    // 830, uploads 830, evictions 120, peak texture 311.5 MiB, frames with
    // stand-ins 37" (no newline). Median and p99 by nearest rank: the
    // smallest time at least that share of the frames take no longer than.
    // Without frames the times read "-".
    std::string Summary() const;
    // "play: 800 moving frames (pans and zooms), ms median 2.4 p99 5.1 max
    // 12.0; 3 with stand-ins; 700 without uploads, ms median 2.3 p99 3.0 max
    // 4.1": the frames of the motion alone, without the settles' and the
    // jumps', whose uploads are the point of them; how many of them showed
    // a coarser level where the view's own tiles were not in yet (what the
    // read-ahead is for); then those of them that made no texture, for what
    // drawing alone costs (the times read "-" without any). Empty when there
    // were no moving frames.
    std::string MovingSummary() const;

  private:
    std::vector<double> seconds_, moving_, movingQuiet_;
    std::uint64_t standIns_ = 0, movingStandIns_ = 0;
};

} // namespace qview

#endif
