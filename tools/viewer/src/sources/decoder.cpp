/*
 * Turns a file into a BandSource. OpenImageSource asks the streaming back-ends built in, one after
 * another, and decodes the whole file into memory only when none of them takes it; Held then
 * serves that image's rows.
 */
#include "sources/decoder.h"

#include <cstring>

#if defined(QUORL_VIEW_HAVE_VIPS)
#include "sources/decoder_vips.h"
#endif
#if defined(_WIN32)
#include "sources/decoder_wic.h"
#endif

namespace qview {

namespace {

class Held : public BandSource {
  public:
    explicit Held(Image image) : image_(std::move(image)) {}
    unsigned int width() const override { return image_.width; }
    unsigned int height() const override { return image_.height; }
    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override
    {
        // Copied row by row because stride may exceed the width * 4 bytes of a row. The caller
        // keeps y + rows within the height.
        for (unsigned int r = 0; r < rows; ++r)
            std::memcpy(dst + r * stride, image_.at(0, y + r), std::size_t(image_.width) * 4);
        return {};
    }

  private:
    Image image_;
};

} // namespace

std::unique_ptr<BandSource> HeldSource(Image image)
{
    return std::make_unique<Held>(std::move(image));
}

LoadResult OpenImageSource(const FileProbe& file, std::unique_ptr<BandSource>* out,
                           std::string* notice)
{
    out->reset();
    notice->clear();
    LoadResult r = file.result();
    if (r.error != LoadError::None)
        return r;
#if defined(QUORL_VIEW_HAVE_VIPS)
    // True means the back-end has settled the matter in r, even with an error: a damaged file is
    // reported, not decoded again whole.
    if (OpenVipsSource(file, out, notice, &r))
        return r;
#endif
#if defined(_WIN32)
    if (OpenWicSource(file, out, notice, &r))
        return r;
#endif
    // No streaming back-end knows the format: decode it whole.
    Image img;
    r = LoadImageFile(file, &img);
    if (r.error == LoadError::None)
        *out = HeldSource(std::move(img));
    return r;
}

LoadResult OpenImageSource(const std::string& path, std::unique_ptr<BandSource>* out,
                           std::string* notice)
{
    // Lives only for this call, so a source must not keep a reference to it.
    const FileProbe file(path);
    return OpenImageSource(file, out, notice);
}

} // namespace qview
