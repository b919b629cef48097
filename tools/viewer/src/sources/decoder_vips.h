// The libvips back-end: sequential (streaming) decode of every format the
// installed libvips reads, converted to 8-bit sRGB with alpha.
#ifndef QUORL_VIEW_DECODER_VIPS_H
#define QUORL_VIEW_DECODER_VIPS_H

#include <memory>
#include <string>

#include "sources/decoder.h"

namespace qview {

// False (out untouched) when libvips has no loader for the file: the caller
// may try another back-end. True with the result otherwise.
bool OpenVipsSource(const FileProbe& file, std::unique_ptr<BandSource>* out, std::string* notice,
                    LoadResult* result);

} // namespace qview

#endif
