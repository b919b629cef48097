/*
 * Passes each request on to the tile scene when there is one, and otherwise to the pyramid held
 * whole. HoldWhole and ReadTiles both begin with Clear, so the two are never in use together.
 */
#include "app/picture.h"

#include <quorl/quorl.h>

namespace qview {

bool Picture::HoldWhole(unsigned int width, unsigned int height)
{
    Clear();
    // A refused pyramid leaves held_ false, so Draw and DrawOverview pass it over.
    held_ = pyramid_.Create(width, height);
    return held_;
}

void Picture::ReadTiles(std::unique_ptr<TileSource> source, const TileSceneSettings& settings)
{
    Clear();
    scene_ = std::make_unique<TileScene>(std::move(source), settings);
}

void Picture::Clear()
{
    // The workers stop before their textures go.
    scene_.reset();
    pyramid_.Destroy();
    held_ = false;
}

LevelMix Picture::Mix(const View& v, int pinned) const
{
    return scene_ ? scene_->Mix(v, pinned) : PyramidMix(pyramid_, v, pinned);
}

TileFrameInfo Picture::Draw(const std::vector<View>& views, int frameW, int frameH,
                            const std::uint8_t background[3], int pinned, const double* keep)
{
    if (scene_)
        return scene_->Draw(views, frameW, frameH, background, pinned);
    TileFrameInfo info;
    std::vector<Layer> layers;
    if (held_)
        for (const View& v : views)
            for (const Layer& l : PyramidLayers(pyramid_, v, pinned))
                layers.push_back(l);
    // Called with no layers as well, so an empty picture still gives a frame of background.
    DrawFrame(frameW, frameH, background, layers, keep);
    if (!views.empty())
        info.mix = Mix(views.front(), pinned);
    info.draws = layers.size();
    return info;
}

bool Picture::DrawOverview(const View& v, int frameW, int frameH)
{
    if (scene_)
        return scene_->DrawOverview(v, frameW, frameH) > 0;
    if (!held_)
        return false;
    // DrawFrame takes a background to clear to, but here the frame has to keep what it shows, so
    // the layers are drawn over it one by one.
    SetUpFrame(frameW, frameH);
    for (const Layer& l : PyramidLayers(pyramid_, v)) {
        ApplyView(l.handle, l.view, l.width, l.height, l.levelW, l.levelH);
        QuorlDraw(l.handle);
    }
    return true;
}

void Picture::WaitForTiles(double seconds)
{
    if (scene_)
        scene_->WaitForTiles(seconds);
}

std::vector<TileFailure> Picture::TakeFailures()
{
    return scene_ ? scene_->TakeFailures() : std::vector<TileFailure>();
}

} // namespace qview
