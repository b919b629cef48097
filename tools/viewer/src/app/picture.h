// What the window and --snapshot draw, whichever way its pixels reached the
// library: held whole as a pyramid of images (drawing/), or read tile by
// tile as the view asks (tiles/). The one place that knows which: the rest
// of the program draws a Picture and reads what its frame lacked.
//
// A whole picture's frame always has everything it wants (its blocks are
// all textures once loaded), so it is complete, settled and never waits; a
// tiled one's frames fill in as its tiles arrive.
#ifndef QUORL_VIEW_PICTURE_H
#define QUORL_VIEW_PICTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "drawing/frame.h"
#include "drawing/pyramid.h"
#include "drawing/view.h"
#include "sources/tile_source.h"
#include "tiles/tile_scene.h"

namespace qview {

class Picture {
  public:
    // Empty: draws the background alone.
    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { Clear(); }

    // Held whole: the pyramid's levels are registered here (false: the
    // library refused them, nothing left registered) and then loaded
    // through whole(), band by band.
    bool HoldWhole(unsigned int width, unsigned int height);
    // Read by tiles from `source`, its workers started.
    void ReadTiles(std::unique_ptr<TileSource> source, const TileSceneSettings& settings);
    // Frees the textures (and stops the workers), with the context current.
    void Clear();

    bool empty() const { return !held_ && !scene_; }
    bool tiled() const { return scene_ != nullptr; }
    bool heldWhole() const { return held_; }
    // The whole picture's pyramid, to load it (its levels are those of the
    // last image held whole, without textures, once cleared).
    Pyramid& whole() { return pyramid_; }
    const Pyramid& whole() const { return pyramid_; }
    // The tiled picture's stages (null for a whole one).
    TileScene* tiles() { return scene_.get(); }
    const TileScene* tiles() const { return scene_.get(); }

    // The levels view `v` draws (pinned >= 0: that level alone).
    LevelMix Mix(const View& v, int pinned = -1) const;
    // One frame of frameW x frameH: cleared to `background`, then each view
    // over the last. `keep` (a, b, c, d) draws only where a x + b y + d >= 0
    // in frame pixels: a whole picture's rows still loading are left out
    // that way (a tiled picture shows stand-ins instead, and ignores it).
    TileFrameInfo Draw(const std::vector<View>& views, int frameW, int frameH,
                       const std::uint8_t background[3], int pinned = -1,
                       const double* keep = nullptr);
    // View `v` over what the frame has (nothing cleared), from levels that
    // are textures already: nothing is read or uploaded for it. False when
    // there is nothing to draw it from.
    bool DrawOverview(const View& v, int frameW, int frameH);
    // Between the frames of a settle: waits up to `seconds` for a tile.
    void WaitForTiles(double seconds);
    // Tiles uploaded so far (0 for a whole picture, which uploads while it
    // loads, never while it is drawn).
    std::uint64_t uploads() const { return scene_ ? scene_->uploads() : 0; }
    // Tiles that failed since the last call (see TileScene).
    std::vector<TileFailure> TakeFailures();

  private:
    // Stays in place: it hands its own address to the library's uploads.
    Pyramid pyramid_;
    bool held_ = false;
    std::unique_ptr<TileScene> scene_;
};

} // namespace qview

#endif
