// The command line of quorl-view, parsed apart from acting on it so that the
// tests can read a snapshot's settings exactly as the program does.
#ifndef QUORL_VIEW_OPTIONS_H
#define QUORL_VIEW_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "drawing/view.h"
#include "sources/tile_source.h"

namespace qview {

enum class Mode { Window, Snapshot, Info, Help, Play };

struct Options {
    Mode mode = Mode::Window;
    std::string image;  // empty: the generated default
    std::string output; // --snapshot OUT.png
    int frameW = 1280, frameH = 800;
    bool haveSize = false; // --size given; a snapshot without it takes SnapshotSize
    bool haveZoom = false;
    double zoom = 1.0;
    double rotate = 0.0;
    int alpha = 255;
    bool haveAt = false;
    double atX = 0.0, atY = 0.0;
    bool demo = false;               // a turned, translucent copy over the fitted image
    unsigned int defaultW, defaultH; // size of the generated default
    bool quiet = false;
    int level = -1; // --level N: draw that pyramid level only (0: full size)
    // --texture-budget MIB: textures of a tiled image stay within it
    std::uint64_t textureBudget = kDefaultTextureBudget;
    std::string script; // --play FILE
    std::string cache;  // --cache DIR: streamed files' tile stores kept there, and fetched tiles
    // --cache-size MIB: fetched tiles kept in --cache at most (default 1 GiB)
    std::uint64_t cacheBytes = std::uint64_t(1) << 30;
    // For an image named by a URL: --header 'Name: value' (or @FILE, a
    // header a line), repeatable, and --cacert FILE, a CA added to the
    // system's.
    std::vector<std::string> headers;
    std::string caFile;
    // --info WxH: a size instead of a file
    bool infoSize = false;
    unsigned int infoW = 0, infoH = 0;
};

// False with a message for the user on a malformed command line.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);
bool ParseSize(const std::string& s, unsigned int* w, unsigned int* h);
// --texture-budget's MiB, 8 (a few tiles besides the pinned levels) to
// 1 TiB, as bytes.
bool ParseTextureBudget(const std::string& text, std::uint64_t* bytes);
const char* UsageText();

// Largest side of a snapshot made without --size.
constexpr unsigned int kSnapshotCap = 2048;
// A snapshot's size without --size: the image as shown, scaled down (shape
// kept) to fit kSnapshotCap x kSnapshotCap.
void SnapshotSize(unsigned int shownW, unsigned int shownH, int* frameW, int* frameH);

// The layers a snapshot draws of an image stored as imgW x imgH with an EXIF
// orientation: the image as the options place it (in its shown frame), and
// with --demo a turned, translucent copy over it.
std::vector<View> SnapshotViews(const Options& o, unsigned int imgW, unsigned int imgH,
                                int orientation = 1);

} // namespace qview

#endif
