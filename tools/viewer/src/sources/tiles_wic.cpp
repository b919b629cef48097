// Random access on Windows: tiled TIFFs through the Windows Imaging
// Component, whose frames are the pyramid's levels. A region is one
// CopyPixels with a rectangle, which decodes only the tiles it touches.
#include "sources/tiles.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "sources/wic_common.h"

namespace qview {

namespace {

using wic::Com;
using wic::Hex;

LoadResult WicFail(const std::string& path, const std::string& what, HRESULT hr)
{
    return Fail(hr == E_OUTOFMEMORY ? LoadError::TooLarge : LoadError::Corrupt, path,
                what + " (Windows Imaging Component error " + Hex(hr) + ")");
}

// Hostile files may claim thousands of frames; pyramids have a few dozen
// levels at most, and labels and thumbnails come after or between them.
constexpr UINT kMaxFrames = 64;

// One decoder, with a converter for each level once asked for, used by one
// thread at a time: every call on one decoder is serialised inside Wine's
// TIFF decoder, so that only a decoder per thread lets the reads overlap.
struct Reader {
    Com<IWICBitmapDecoder> decoder;
    std::vector<Com<IWICFormatConverter>> levels;
};

HRESULT OpenDecoder(const std::string& path, Com<IWICBitmapDecoder>* decoder)
{
    IWICImagingFactory* factory = wic::Factory();
    if (!factory)
        return E_FAIL;
    return factory->CreateDecoderFromFilename(wic::Wide(path).c_str(), nullptr, GENERIC_READ,
                                              WICDecodeMetadataCacheOnDemand, decoder->put());
}

// The same layout the streaming decoder hands on: straight (not
// premultiplied) 8-bit BGRA.
HRESULT MakeConverter(IWICBitmapDecoder* decoder, UINT frame, Com<IWICFormatConverter>* out)
{
    Com<IWICBitmapFrameDecode> f;
    HRESULT hr = decoder->GetFrame(frame, f.put());
    if (SUCCEEDED(hr))
        hr = wic::Factory()->CreateFormatConverter(out->put());
    if (SUCCEEDED(hr))
        hr = (*out)->Initialize(f.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                nullptr, 0.0, WICBitmapPaletteTypeCustom);
    return hr;
}

class WicTileSource : public TileSource {
  public:
    WicTileSource(std::string path, std::vector<UINT> frames, std::vector<LevelSize> sizes,
                  int orientation, PixelSize pixelSize, std::unique_ptr<Reader> first)
        : path_(std::move(path)), frames_(std::move(frames)), sizes_(std::move(sizes)),
          orientation_(orientation), pixelSize_(pixelSize)
    {
        idle_.push_back(std::move(first));
    }
    unsigned int levels() const override { return unsigned(sizes_.size()); }
    LevelSize level(unsigned int n) const override
    {
        return n < sizes_.size() ? sizes_[n] : LevelSize{};
    }
    int orientation() const override { return orientation_; }
    PixelSize pixelSize() const override { return pixelSize_; }

    LoadResult ReadRegion(unsigned int n, unsigned int x, unsigned int y, unsigned int w,
                          unsigned int h, std::uint8_t* dst, std::size_t stride) override
    {
        const LevelSize s = level(n);
        const std::string where = "level " + std::to_string(n) + ", tile " + std::to_string(w) +
                                  " x " + std::to_string(h) + " at " + std::to_string(x) + "," +
                                  std::to_string(y);
        if (!RegionInside(n, unsigned(sizes_.size()), s, x, y, w, h) || stride < std::size_t(w) * 4)
            return Fail(LoadError::Corrupt, path_, where + " lies outside the image");
        wic::EnterThread();
        std::unique_ptr<Reader> reader = Take();
        if (!reader) {
            reader = std::make_unique<Reader>();
            const HRESULT hr = OpenDecoder(path_, &reader->decoder);
            if (FAILED(hr))
                return WicFail(path_, "cannot be opened again to read " + where, hr);
        }
        if (reader->levels.size() < sizes_.size())
            reader->levels.resize(sizes_.size());
        HRESULT hr = S_OK;
        if (!reader->levels[n])
            hr = MakeConverter(reader->decoder.get(), frames_[n], &reader->levels[n]);
        const WICRect r = {INT(x), INT(y), INT(w), INT(h)};
        if (SUCCEEDED(hr))
            hr = reader->levels[n]->CopyPixels(&r, UINT(stride),
                                               UINT(stride * (h - 1) + std::size_t(w) * 4), dst);
        if (FAILED(hr))
            return WicFail(path_, "damaged: " + where + " cannot be read", hr);
        Give(std::move(reader));
        return {};
    }

  private:
    std::unique_ptr<Reader> Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.empty())
            return nullptr;
        std::unique_ptr<Reader> r = std::move(idle_.back());
        idle_.pop_back();
        return r;
    }
    void Give(std::unique_ptr<Reader> r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(r));
    }

    std::string path_;
    std::vector<UINT> frames_;
    std::vector<LevelSize> sizes_;
    int orientation_;
    PixelSize pixelSize_;
    std::mutex mutex_;
    // As many as have ever read at once; a reader that failed is dropped.
    std::vector<std::unique_ptr<Reader>> idle_;
};

unsigned long FrameTag(IWICBitmapFrameDecode* frame, const wchar_t* query)
{
    PROPVARIANT v;
    unsigned long value = 0;
    if (wic::FrameQuery(frame, query, &v))
        value = wic::TagValue(v);
    PropVariantClear(&v);
    return value;
}

} // namespace

LoadResult OpenTiledSource(const FileProbe& file, std::unique_ptr<TileSource>* out)
{
    out->reset();
    const std::string& path = file.path();
    if (!file.ok())
        return file.result();
    // Only TIFFs go to the component here: it decodes a whole PNG or JPEG
    // as soon as it opens one.
    if (!LooksLikeTiff(file))
        return {};
    wic::EnterThread();
    if (!wic::Factory())
        return {};
    auto reader = std::make_unique<Reader>();
    HRESULT hr = OpenDecoder(path, &reader->decoder);
    // BigTIFF, under Wine: no decoder at all, so none to stream it either.
    if (hr == WINCODEC_ERR_COMPONENTNOTFOUND)
        return {};
    Com<IWICBitmapFrameDecode> top;
    if (SUCCEEDED(hr))
        hr = reader->decoder->GetFrame(0, top.put());
    UINT fullW = 0, fullH = 0;
    if (SUCCEEDED(hr))
        hr = top->GetSize(&fullW, &fullH);
    if (FAILED(hr) || fullW == 0 || fullH == 0) {
        if (wic::TiffCompression(file) == 7)
            return Fail(LoadError::Corrupt, path,
                        "TIFF with JPEG compression cannot be decoded here");
        return WicFail(path, "corrupt TIFF", hr);
    }
    // Strips are read from the top down: a region deep in the image would
    // decode everything above it.
    if (FrameTag(top.get(), L"/ifd/{ushort=322}") == 0)
        return {};
    const unsigned long o = FrameTag(top.get(), L"/ifd/{ushort=274}");
    const int orientation = o >= 1 && o <= 8 ? int(o) : 1;

    std::vector<UINT> frames = {0};
    std::vector<LevelSize> sizes = {{fullW, fullH}};
    UINT count = 1;
    reader->decoder->GetFrameCount(&count);
    int steps = 0;
    for (UINT i = 1; i < std::min(count, kMaxFrames); ++i) {
        Com<IWICBitmapFrameDecode> f;
        UINT w = 0, h = 0;
        hr = reader->decoder->GetFrame(i, f.put());
        if (SUCCEEDED(hr))
            hr = f->GetSize(&w, &h);
        if (FAILED(hr))
            return WicFail(path, "frame " + std::to_string(i) + " is damaged", hr);
        const int n = HalvingSteps(fullW, fullH, w, h, steps);
        if (n == 0)
            continue;
        frames.push_back(i);
        sizes.push_back({w, h});
        steps = n;
    }
    // The layout is checked now, not at the first tile.
    reader->levels.resize(sizes.size());
    hr = MakeConverter(reader->decoder.get(), 0, &reader->levels[0]);
    if (FAILED(hr))
        return WicFail(path, "unsupported pixel layout", hr);
    const PixelSize pixelSize = wic::TiffPixelSize(top.get());
    *out = std::make_unique<WicTileSource>(path, std::move(frames), std::move(sizes), orientation,
                                           pixelSize, std::move(reader));
    return {};
}

} // namespace qview
