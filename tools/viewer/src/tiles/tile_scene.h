// One image shown tile by tile: the stages put together. Each frame names
// the tiles its view wants (requests), the workers read them from the
// source in the background, the frame uploads what has arrived within its
// upload time (residency, inside the texture budget) and draws the tiles it
// has, with coarser ones standing in for the rest (drawing). Nothing here
// decodes on the thread that draws.
#ifndef QUORL_VIEW_TILE_SCENE_H
#define QUORL_VIEW_TILE_SCENE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drawing/view.h"
#include "sources/tile_source.h"
#include "tiles/tile_drawing.h"
#include "tiles/tile_requests.h"
#include "tiles/tile_residency.h"
#include "tiles/tile_workers.h"

namespace qview {

struct TileSceneSettings {
    std::uint64_t budgetBytes = kDefaultTextureBudget; // --texture-budget
    unsigned int threads = 0;     // workers; 0: one per hardware thread, at most 8
                                  // (for far reads 24)
    double uploadSeconds = 0.006; // per frame, at least one tile
    // Tiles this many frame pixels beyond the view are read ahead, and
    // uploaded while nothing in view is missing, within a third of the
    // upload time: a pan finds them resident instead of stalling a frame on
    // a batch of uploads. 0: nothing is read ahead.
    double aheadPixels = 256;
    // While the view pans, the margin reaches on along its motion as far as
    // it goes in this many frames (at the pace of its last few), and at
    // most twice the frame's longer side: a fling finds its tiles read
    // before they come into view, however fast it goes.
    double aheadFrames = 24;
    // Far reads (TileSource::farReads): the ring around a still view is read
    // once it has stayed this long. A jump right after a settle (a search,
    // a tour) would otherwise leave every one of those requests for nothing;
    // along a pan nothing waits.
    double farLingerSeconds = 0.3;
};

// What a frame drew.
struct TileFrameInfo {
    LevelMix mix;
    std::size_t wanted = 0;  // tiles of the drawn levels under the view
    std::size_t missing = 0; // of those, neither resident nor failed
    bool standIns = false;   // a coarser level showed where a wanted tile was not
    bool holes = false;      // somewhere not even a coarser tile was there
    // Tiles asked for (of every level the frame wants, stand-ins' too) that
    // are still to come; 0: frames of this view change no more.
    std::size_t pending = 0;
    // The view's tiles do not fit in the texture budget together: only the
    // coarser ones and those nearest the centre that do are read, the rest
    // stays missing (rather than each evicting another, read again).
    bool overBudget = false;
    std::size_t draws = 0; // tiles (whole or in part) drawn
    // Above 0: a frame this many seconds later would start reading around
    // the view (far reads wait for the view to stay still first).
    double readAheadIn = -1.0;
    // Every wanted tile is drawn (or failed for good, its stand-in shown).
    bool complete() const { return missing == 0 && !holes; }
    // Nothing more is coming for this view: drawn, failed, or over budget.
    bool settled() const { return pending == 0; }
    // The view shows part of the image, but no tile of it could be drawn.
    bool blank() const { return wanted > 0 && draws == 0; }
};

// A tile that could not be read, as the console tells of it.
struct TileFailure {
    std::string message;  // the source's
    bool standIn = false; // a coarser level was there, in its place
    // The message and what shows in the tile's place: "(a coarser level
    // shows there)", or "(nothing stands in there)".
    std::string line() const;
};

// What is said of a frame that stopped waiting for its tiles: settled, or
// not after `waited` seconds. The exit status a snapshot of it ends with
// (0 written, perhaps with a note; LoadError::Corrupt when no tile it
// needs could be read; 1 when it is blank for want of time) and the line
// for the console, without "quorl-view: " (empty: nothing to say). The
// window and --play say the same of their views.
struct FrameVerdict {
    int status = 0;
    std::string message;
};
FrameVerdict JudgeFrame(const TileFrameInfo& info, double waited, std::uint64_t failures,
                        std::uint64_t budgetBytes, bool refused);
// The two of those the window says of a view: no tile of it could be read;
// it needs more than the budget holds.
std::string BlankViewMessage(std::uint64_t failures);
std::string OverBudgetNote(const TileFrameInfo& info, std::uint64_t budgetBytes);

class TileScene {
  public:
    // Starts the workers on `source`; the textures are made with `ops`
    // (the library's by default) on the thread that calls Draw, with the
    // context current.
    TileScene(std::unique_ptr<TileSource> source, const TileSceneSettings& settings,
              TextureOps ops = LibraryTextureOps());
    // Stops the workers, then destroys every texture: on the GL thread.
    ~TileScene();
    TileScene(const TileScene&) = delete;
    TileScene& operator=(const TileScene&) = delete;

    // The stored full-size image.
    unsigned int width() const { return grid_.level(0).width; }
    unsigned int height() const { return grid_.level(0).height; }
    int orientation() const { return source_->orientation(); }
    bool opaque() const { return source_->opaque(); }
    const TileGrid& grid() const { return grid_; }

    // Waits until the pinned coarsest levels are resident (uploading them
    // as they come), at most `seconds`: then every frame has a stand-in
    // wherever it looks, the first one included. False on the timeout or
    // when one of them failed.
    // With `firstZoom` (the first view's), only the coarsest pinned level
    // with at least a quarter of that view's resolution is waited for, its
    // tiles asked first: a first frame from it shows the whole image, and
    // the other pinned levels come while it is on the screen. Over a
    // network the rounds trips saved are most of a first frame's time.
    bool Prime(double seconds, double firstZoom = 0.0);

    // The levels view `v` draws (pinned >= 0: that level alone).
    LevelMix Mix(const View& v, int pinned = -1) const;

    // One frame of frameW x frameH: asks for the tiles of view `v`, uploads
    // what has arrived for up to the upload time, then clears to
    // `background` and draws. More views (a translucent copy over the
    // image) are drawn over the first, in order.
    TileFrameInfo Draw(const std::vector<View>& views, int frameW, int frameH,
                       const std::uint8_t background[3], int pinned = -1);

    // View `v` once more over what the frame has (nothing cleared), from
    // the pinned levels alone: no tile is asked for or uploaded for it.
    // The coarsest of them at least as fine as the zoom wants, or the finest
    // when none is; a level is drawn only when all its tiles are in. The
    // tiles drawn (0: no pinned level is in yet).
    std::size_t DrawOverview(const View& v, int frameW, int frameH);

    // Waits up to `seconds` for the workers to finish a tile (a settle loop
    // between frames, without spinning).
    void WaitForTiles(double seconds);

    struct Stats {
        TileWorkers::Stats workers;
        TileResidency::Stats residency;
    };
    Stats stats() const;
    // Tiles uploaded so far (without the workers' lock, for every frame).
    std::uint64_t uploads() const { return residency_->stats().uploads; }
    // Failed tiles not handed out before, in the order they came; whether
    // a coarser level stands in is as the last frame drew it.
    std::vector<TileFailure> TakeFailures();

  private:
    // When the first view last moved or lacked a tile of its own.
    double stillSince_ = 0.0;
    View lastView_;
    // Tells the source of the layer's tiles drawn for the first time.
    void Shown(const TileLayer& layer);
    // `covering`: CoveringLevels from mix.finer.
    std::vector<TileLayer> Layers(const View& v, const LevelMix& mix,
                                  const std::vector<std::vector<TileKey>>& covering,
                                  TileFrameInfo* info);
    // The tiles of `wanted` that fit in the budget together: all of them,
    // or (info->overBudget set) the coarsest levels' and those nearest
    // `centre` that do, `wanted` then reordered best first.
    std::vector<TileKey> Fitting(std::vector<TileKey>& wanted, Point centre,
                                 TileFrameInfo* info) const;
    // The tiles within aheadPixels of the view, and of where `lead`
    // (level-0 pixels) takes it, that are not in; without the lead when the
    // budget is too small for it, none when it is too small for the margin.
    std::vector<TileKey> Ahead(const View& v, const LevelMix& mix,
                               const std::vector<TileKey>& wanted, Point lead, int frameW,
                               int frameH) const;
    // Where the view's motion takes its centre in aheadFrames (level-0
    // pixels), from the frames so far; `visible` is this frame's.
    Point Lead(const View& v, const std::vector<Point>& visible, int frameW, int frameH);
    // The residency's Upload, noting which tiles failed.
    void Upload(double seconds);

    std::unique_ptr<TileSource> source_;
    TileGrid grid_;
    TileSceneSettings settings_;
    TileRequests requests_;
    std::unique_ptr<TileResidency> residency_;
    std::unique_ptr<TileWorkers> workers_;
    // The first view's last frame, and its centre's steps over the last
    // frames (level-0 pixels) while it only panned.
    bool drawn_ = false;
    View last_;
    Point lastCentre_;
    std::vector<Point> steps_;
    std::vector<TileKey> failedKeys_; // as they came, each once
    std::size_t failuresTaken_ = 0;
};

} // namespace qview

#endif
