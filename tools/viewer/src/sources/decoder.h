// Where pixels come from: a file decoder or the generated test image, read
// top to bottom in bands so that the host never holds more than one band of
// a streamed file. Every back-end hands out BGRA rows.
#ifndef QUORL_VIEW_DECODER_H
#define QUORL_VIEW_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sources/image.h"

namespace qview {

class BandSource {
  public:
    virtual ~BandSource() = default;
    virtual unsigned int width() const = 0;
    virtual unsigned int height() const = 0;
    // EXIF orientation, 1 to 8 (1: as stored). The pixels are never turned:
    // the view applies it when drawing.
    virtual int orientation() const { return 1; }
    // The file's own measure of a pixel (a scale bar's), if any.
    virtual PixelSize pixelSize() const { return PixelSize(); }
    // Rows [y, y + rows) into dst, `stride` bytes apart. Rows must be asked for
    // in order, each once: a streamed decoder cannot go back. An error found
    // here (a file cut short half-way) names the file like an error on open.
    virtual LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                                std::size_t stride) = 0;
    // Returns once the source no longer reads the rows the last ReadRows
    // put in dst: the caller calls it before that memory is freed or used
    // for anything but the next ReadRows. Only a source that hands the rows
    // on to a thread of its own (StoreTee) reads them after ReadRows.
    virtual void ReleaseRows() {}
};

// An image already in memory as a source (the generated default, or a file
// decoded whole where no streaming back-end reads it).
std::unique_ptr<BandSource> HeldSource(Image image);

// Opens the file with the streaming back-end when there is one and it knows
// the format, else decodes it whole. `notice` gets what the user should know
// before decoding starts (empty when nothing): a file that cannot stream.
LoadResult OpenImageSource(const FileProbe& file, std::unique_ptr<BandSource>* out,
                           std::string* notice);
// The same for a file not opened yet.
LoadResult OpenImageSource(const std::string& path, std::unique_ptr<BandSource>* out,
                           std::string* notice);

} // namespace qview

#endif
