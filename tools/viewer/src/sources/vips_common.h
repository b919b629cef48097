// What every libvips reader of the viewer shares: starting libvips once, its
// error text, and the conversion of any pixel layout to what the library
// takes (8-bit sRGB with alpha, four bands).
#ifndef QUORL_VIEW_VIPS_COMMON_H
#define QUORL_VIEW_VIPS_COMMON_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sources/image.h"

typedef struct _VipsImage VipsImage;

namespace qview {
namespace libvips {

// libvips started once, untrusted loaders blocked; false if it cannot start.
bool Start();
// libvips' last complaint on one line; the buffer cleared for the next.
std::string Error();
// How many file tiles libvips has blacked out so far, in any image: its tile
// cache fills a tile that failed to decode with black, and every read that
// was waiting for it, or comes later, is given those pixels as a success.
// A read during which this changed cannot trust its pixels.
std::uint64_t BlackedOutTiles();
// The error a libvips complaint stands for: memory running out (libvips',
// libjpeg's or libpng's words for it) is TooLarge, anything else Corrupt.
LoadError Damage(const std::string& error);
// `pixels` RGBA pixels (a converted image's row) as BGRA.
void RgbaToBgra(const std::uint8_t* rgba, std::uint8_t* bgra, unsigned int pixels);
// A small RGBA image (a tile, as ToSrgbRgba8 gives it) as BGRA rows into
// *bgra, pulled through a region on this thread a strip at a time: writing
// it to memory would start a libvips thread pool for each few hundred
// pixels, and the whole tile in one region would be a second copy beside
// ours. False when libvips fails (its complaint left for Run to read).
bool PullBgra(VipsImage* rgba, std::vector<std::uint8_t>* bgra);
// Runs `call`, a libvips call giving 0 on success, from any thread; on
// failure *error is its own complaint. The error buffer is one for the
// process: threads failing together would read each other's lines, and one
// clearing it leaves another with nothing. So calls run side by side, and a
// failed one runs again (`alone` true) with no other call running, the
// buffer cleared before and read after. Run again it must fail the same way
// for the same reason: a read through an image already used is not (libvips
// keeps a failed tile, and a second read gives its pixels without a word),
// so such a call reads from a fresh image when alone.
bool Run(const std::function<int(bool alone)>& call, std::string* error);
// Takes `in` and gives 4-band 8-bit sRGB with alpha, or null on failure
// (`in` released either way). With `applyProfile`, an embedded ICC profile
// is converted to sRGB where libvips can. Nothing is computed until pixels
// are asked for, so a streamed image stays streamed. With `rgbAsIs`, an
// image that is 3-band 8-bit sRGB by then is left so (the caller adds the
// alpha as it copies the pixels out, a pass libvips need not make).
VipsImage* ToSrgbRgba8(VipsImage* in, bool applyProfile, bool rgbAsIs = false);
// A pixel's size as the file gives it: OpenSlide's openslide.mpp-x and -y,
// else xres and yres where the loader read them with a unit (a TIFF's
// resolution tags: libvips names the unit then, and puts 1 pixel a
// millimetre without one). Nothing for anything else.
PixelSize FilePixelSize(VipsImage* image);

} // namespace libvips
} // namespace qview

#endif
