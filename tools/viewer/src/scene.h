// The host's side of the library: registering an image, handing over its
// blocks, describing its grid and drawing frames. OpenGL 1.1 only; the
// context comes from a shell (window) or from offscreen.h (headless).
#ifndef QUORL_VIEW_SCENE_H
#define QUORL_VIEW_SCENE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder.h"
#include "image.h"
#include "pyramid.h"
#include "view.h"

namespace qview {

// The block grid of a registered image as the library reports it, with the
// texture sizes the library's power-of-two rule gives each block.
struct Layout {
    unsigned int width = 0, height = 0;
    unsigned int columns = 0, rows = 0;
    unsigned int fullBlocks = 0, partialBlocks = 0;
    std::uint64_t imageBytes = 0;   // width * height * 4
    std::uint64_t textureBytes = 0; // sum of the textures' texel bytes
    struct TextureSize {
        unsigned int width, height, count;
    };
    std::vector<TextureSize> textures; // distinct sizes, most frequent first
};

// Asks the library (QuorlGetHBlocks, QuorlGetVBlocks, QuorlGetBlockDem); no
// OpenGL needed. False for an unknown handle.
bool DescribeGrid(unsigned int handle, Layout* out);
std::string FormatLayout(const Layout& l);

struct UploadStats {
    unsigned int blocks = 0, failed = 0;
    double seconds = 0.0;
    std::uint64_t textureBytes = 0;
};

// Hands every block over with the whole image's stride. A progress bar goes
// to the terminal (stderr, when it is one) for grids of many blocks.
// The context that is to draw must be current.
UploadStats UploadBlocks(unsigned int handle, const Image& img, bool showProgress);

// Pulls `source` down band by band (one row of blocks at a time) into one
// band buffer and hands each band to the pyramid, which uploads its blocks
// from there and the coarser levels' blocks they complete: the host holds a
// band per level, not the image. On a decode error or a refused block every
// level is destroyed (every texture made so far goes with it) and the error
// returned; a refused block is uploadFailed.
struct StreamResult {
    UploadStats stats;
    LoadResult error;
    bool uploadFailed = false; // not even the coarsest level fits
    bool cancelled = false;    // onBand said stop
    // Above 0 when the finer levels did not fit (a 32-bit process runs out
    // of room for textures): the finest that is drawn instead.
    std::size_t finest = 0;
};

// What the user is told when full resolution could not be kept.
std::string FinestLevelNotice(const Pyramid& pyramid);
// quorl-view's exit status when OpenGL could not make a texture.
constexpr int kExitUploadFailed = 7;

// onBand, when given, is called after each band with the image rows uploaded
// so far; false stops the stream (every level is destroyed, as on an error).
StreamResult StreamBlocks(Pyramid& pyramid, BandSource& source, bool showProgress,
                          const std::function<bool(unsigned int rows)>& onBand = nullptr);

// One layer of a frame: an image and where it lies.
struct Layer {
    unsigned int handle;
    unsigned int width, height; // of the full-size image
    View view;
    unsigned int levelW = 0, levelH = 0; // of this pyramid level (0: full size)
};

// The layers that draw the pyramid in `view`: the coarser level first, the
// finer one over it. Cross-fading needs an opaque image drawn opaque: a
// translucent one would show the coarser level through the finer one, so it
// gets the nearest level alone. pinned >= 0 draws that level only.
std::vector<Layer> PyramidLayers(const Pyramid& pyramid, const View& view, int pinned = -1);
// The levels those layers use; never a dropped one.
LevelMix PyramidMix(const Pyramid& pyramid, const View& view, int pinned = -1);

// Clears the frame to `background` (RGB) and draws the layers in order, one
// unit per frame pixel, origin at the bottom-left. With `keep` (a, b, c, d),
// only what lies where a x + b y + c z + d >= 0 in frame units is drawn.
void DrawFrame(int frameW, int frameH, const std::uint8_t background[3],
               const std::vector<Layer>& layers, const double* keep = nullptr);

extern const std::uint8_t kBackground[3];

double Now(); // seconds, monotonic

} // namespace qview

#endif
