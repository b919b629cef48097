// The Windows back-end: the Windows Imaging Component, converted to 32-bit
// BGRA and copied out band by band.
#ifndef QUORL_VIEW_DECODER_WIC_H
#define QUORL_VIEW_DECODER_WIC_H

#include <memory>
#include <string>

#include "sources/decoder.h"

namespace qview {

// False (out untouched) when no WIC decoder knows the file: the caller may
// try another back-end. True with the result otherwise.
bool OpenWicSource(const FileProbe& file, std::unique_ptr<BandSource>* out, std::string* notice,
                   LoadResult* result);

} // namespace qview

#endif
