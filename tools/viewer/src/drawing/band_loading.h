// The whole-image path's loading stage: a band source pulled down band by
// band, each band's blocks handed to the library (a pyramid's levels, or
// one image's). OpenGL 1.1; the context that is to draw must be current.
#ifndef QUORL_VIEW_BAND_LOADING_H
#define QUORL_VIEW_BAND_LOADING_H

#include <cstdint>
#include <functional>
#include <string>

#include "drawing/pyramid.h"
#include "sources/decoder.h"
#include "sources/image.h"

namespace qview {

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
// For a stream that failed: says why on the console and returns the exit
// status (kExitUploadFailed, or the load error's).
int ReportStreamFailure(const StreamResult& r);

// onBand, when given, is called after each band with the image rows uploaded
// so far; false stops the stream (every level is destroyed, as on an error).
StreamResult StreamBlocks(Pyramid& pyramid, BandSource& source, bool showProgress,
                          const std::function<bool(unsigned int rows)>& onBand = nullptr);

} // namespace qview

#endif
