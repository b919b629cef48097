// What every libvips reader of the viewer shares: starting libvips once, its
// error text, and the conversion of any pixel layout to what the library
// takes (8-bit sRGB with alpha, four bands).
#ifndef QUORL_VIEW_VIPS_COMMON_H
#define QUORL_VIEW_VIPS_COMMON_H

#include <string>

typedef struct _VipsImage VipsImage;

namespace qview {
namespace libvips {

// libvips started once, untrusted loaders blocked; false if it cannot start.
bool Start();
// libvips' last complaint on one line; the buffer cleared for the next.
std::string Error();
// Takes `in` and gives 4-band 8-bit sRGB with alpha, or null on failure
// (`in` released either way). With `applyProfile`, an embedded ICC profile
// is converted to sRGB where libvips can. Nothing is computed until pixels
// are asked for, so a streamed image stays streamed. With `rgbAsIs`, an
// image that is 3-band 8-bit sRGB by then is left so (the caller adds the
// alpha as it copies the pixels out, a pass libvips need not make).
VipsImage* ToSrgbRgba8(VipsImage* in, bool applyProfile, bool rgbAsIs = false);

} // namespace libvips
} // namespace qview

#endif
