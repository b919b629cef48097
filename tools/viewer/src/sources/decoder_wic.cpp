/*
 * Opens an image through the Windows Imaging Component and serves it as 32-bit BGRA rows.
 * OpenWicSource reads the size of a PNG or JPEG from its header, opens the first frame, checks the
 * size WIC reports, finds the orientation and ties a format converter to the frame. The resulting
 * source owns that converter, and each ReadRows call copies rows out of it. A false return passes
 * the file on to another back-end, while a true one is final and carries either a source or an
 * error.
 */
#include "sources/decoder_wic.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "sources/wic_common.h"
// The metadata reader's class and interface are not in mingw-w64's libuuid.
#include <initguid.h>
#include <wincodecsdk.h>

namespace qview {

namespace {

// Wine's windowscodecs crashes (32- and 64-bit alike) on a decoded image
// above this; refused before any decoder sees the file.
constexpr std::uint64_t kWicLimit = std::uint64_t(1) << 31;
// Above this the whole-file decode of PNG and JPEG is worth a word.
constexpr std::uint64_t kNoticeBytes = std::uint64_t(64) << 20;

using wic::Com;
using wic::Factory;
using wic::Hex;
using wic::OrientationValue;
using wic::Wide;

// Goes by signature bytes, not by file name. The size tests come first, so a short head gives
// false instead of a read past its end.
bool WholeOnOpen(const std::vector<std::uint8_t>& head)
{
    const bool png = head.size() >= 8 && std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
    const bool jpeg = head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    return png || jpeg;
}

// A PNG's or JPEG's size from its header alone (stb_image's probe refuses
// the very sizes asked about here).
bool HeaderSize(const FileProbe& file, unsigned int* w, unsigned int* h)
{
    // Twenty-four bytes reach exactly to the end of a PNG's size: 8 of signature, 4 of chunk
    // length, the type at 12, the width at 16 and the height at 20, both big-endian.
    std::uint8_t b[24];
    if (!file.Read(0, 2, b))
        return false;
    if (b[0] == 0x89) {
        if (!file.Read(0, 24, b) || std::memcmp(b + 12, "IHDR", 4) != 0)
            return false;
        *w = unsigned(b[16]) << 24 | b[17] << 16 | b[18] << 8 | b[19];
        *h = unsigned(b[20]) << 24 | b[21] << 16 | b[22] << 8 | b[23];
        return true;
    }
    if (b[0] != 0xFF || b[1] != 0xD8)
        return false;
    // Walks the JPEG segments. A segment's length counts its own two bytes but not the marker's
    // two, so the next one starts at + 2 + len: a segment at 2 with length 16 is followed by one
    // at 20.
    for (std::uint64_t at = 2; file.Read(at, 4, b) && b[0] == 0xFF;) {
        const unsigned int marker = b[1], len = unsigned(b[2]) << 8 | b[3];
        // Start of frame: every SOFn but the DHT, JPG and DAC markers.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            if (!file.Read(at + 4, 5, b))
                return false;
            *h = unsigned(b[1]) << 8 | b[2];
            *w = unsigned(b[3]) << 8 | b[4];
            return true;
        }
        if (marker == 0xDA || marker == 0xD9 || len < 2)
            return false;
        at += 2 + len;
    }
    return false;
}

// The TIFF block of a JPEG's APP1 Exif segment (empty when there is none):
// Wine's JPEG metadata does not expose it.
std::vector<std::uint8_t> ExifBlock(const FileProbe& file)
{
    std::uint8_t m[4];
    if (!file.Read(0, 2, m) || m[0] != 0xFF || m[1] != 0xD8)
        return {};
    for (std::uint64_t at = 2; file.Read(at, 4, m) && m[0] == 0xFF;) {
        const unsigned int marker = m[1], len = unsigned(m[2]) << 8 | m[3];
        // Start of scan or an image: the headers are over.
        if (marker == 0xDA || marker == 0xD9 || len < 2)
            break;
        // The payload must exceed 14 bytes: 6 for the Exif signature and 8 for the TIFF header
        // behind it. An APP1 segment with another signature is passed over and the walk goes on.
        if (marker == 0xE1 && len - 2 > 14) {
            std::vector<std::uint8_t> seg(len - 2);
            if (!file.Read(at + 4, seg.size(), seg.data()))
                break;
            if (std::memcmp(seg.data(), "Exif\0\0", 6) == 0)
                return std::vector<std::uint8_t>(seg.begin() + 6, seg.end());
        }
        at += 2 + len;
    }
    return {};
}

// Hands the Exif block to WIC's own IFD reader and asks it for the orientation tag. Each failure
// on the way returns 1, the upright orientation, so unreadable metadata does not stop the image
// from opening.
int JpegOrientation(IWICImagingFactory* factory, const FileProbe& file)
{
    std::vector<std::uint8_t> tiff = ExifBlock(file);
    if (tiff.size() < 8)
        return 1;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 1;
    // The first directory's offset is stored in the block's own byte order: 08 00 00 00 after II
    // and 00 00 00 08 after MM both give 8.
    const std::uint32_t ifd =
        little
            ? std::uint32_t(tiff[4]) | tiff[5] << 8 | tiff[6] << 16 | std::uint32_t(tiff[7]) << 24
            : std::uint32_t(tiff[4]) << 24 | tiff[5] << 16 | tiff[6] << 8 | tiff[7];
    if (ifd >= tiff.size())
        return 1;
    // The stream reads the vector's memory in place, so tiff must outlive it; being declared
    // earlier, tiff is destroyed later.
    Com<IWICStream> stream;
    Com<IWICMetadataReader> reader;
    Com<IWICPersistStream> persist;
    if (FAILED(factory->CreateStream(stream.put())) ||
        FAILED(stream->InitializeFromMemory(tiff.data(), DWORD(tiff.size()))) ||
        FAILED(CoCreateInstance(CLSID_WICIfdMetadataReader, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICMetadataReader, reinterpret_cast<void**>(reader.put()))) ||
        FAILED(
            reader->QueryInterface(IID_IWICPersistStream, reinterpret_cast<void**>(persist.put()))))
        return 1;
    // The reader starts at the stream's position; offsets inside are from
    // the block's start.
    LARGE_INTEGER at;
    at.QuadPart = ifd;
    if (FAILED(stream->Seek(at, STREAM_SEEK_SET, nullptr)) ||
        FAILED(persist->LoadEx(stream.get(), nullptr,
                               little ? WICPersistOptionLittleEndian : WICPersistOptionBigEndian)))
        return 1;
    PROPVARIANT schema, id, value;
    PropVariantInit(&schema);
    PropVariantInit(&id);
    PropVariantInit(&value);
    // The reader finds items by tag number, held as a 16-bit value; 274 is the orientation tag.
    id.vt = VT_UI2;
    id.uiVal = 274;
    int o = 1;
    if (SUCCEEDED(reader->GetValue(&schema, &id, &value)))
        o = OrientationValue(value);
    PropVariantClear(&value);
    return o;
}

// Serves rows from a format converter it owns. It is built without one: the creator must fill and
// initialize the converter through put() before the first ReadRows call.
class WicSource : public BandSource {
  public:
    WicSource(std::string path, unsigned int w, unsigned int h, int orientation,
              PixelSize pixelSize)
        : path_(std::move(path)), w_(w), h_(h), orientation_(orientation), pixelSize_(pixelSize)
    {
    }
    unsigned int width() const override { return w_; }
    unsigned int height() const override { return h_; }
    int orientation() const override { return orientation_; }
    PixelSize pixelSize() const override { return pixelSize_; }
    IWICFormatConverter** put() { return converter_.put(); }

    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override
    {
        // CopyPixels takes the buffer size in a UINT.
        const unsigned int chunk = unsigned(std::max<std::size_t>(1, (1u << 30) / stride));
        // Each call covers at most 2^30 bytes, or one row when the stride alone is larger: a
        // stride of 40000 gives chunks of 26843 rows. After a failure the earlier chunks are
        // already in dst.
        for (unsigned int done = 0; done < rows;) {
            const unsigned int n = std::min(chunk, rows - done);
            const WICRect r = {0, INT(y + done), INT(w_), INT(n)};
            const HRESULT hr =
                converter_->CopyPixels(&r, UINT(stride), UINT(stride * n), dst + done * stride);
            if (hr == E_OUTOFMEMORY)
                return Fail(LoadError::TooLarge, path_, "not enough memory to decode it");
            if (FAILED(hr))
                return Fail(LoadError::Corrupt, path_,
                            "damaged or cut short at row " + std::to_string(y + done) +
                                " (Windows Imaging Component error " + Hex(hr) + ")");
            done += n;
        }
        return {};
    }

  private:
    std::string path_;
    unsigned int w_, h_;
    int orientation_;
    PixelSize pixelSize_;
    Com<IWICFormatConverter> converter_;
};

std::string SizeText(unsigned int w, unsigned int h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

LoadResult TooLargeForWic(const std::string& path, unsigned int w, unsigned int h)
{
    return Fail(LoadError::TooLarge, path,
                SizeText(w, h) + " pixels is too large: the Windows Imaging Component " +
                    "cannot decode more than 2 GiB of pixels");
}

} // namespace

bool OpenWicSource(const FileProbe& file, std::unique_ptr<BandSource>* out, std::string* notice,
                   LoadResult* result)
{
    const std::string& path = file.path();
    IWICImagingFactory* factory = Factory();
    if (!factory)
        return false;
    // PNG and JPEG are decoded whole as soon as WIC opens them: their size
    // is read from the header first, so that a huge one is refused instead
    // of crashing inside the decoder.
    const bool whole = WholeOnOpen(file.head());
    if (whole) {
        unsigned int w = 0, h = 0;
        // At four bytes per pixel, 23170 x 23170 needs 2147395600 bytes and stays under the limit
        // of 2^31, while 23171 x 23171 needs 2147580964 and is refused.
        if (HeaderSize(file, &w, &h) && (std::uint64_t(w) * h * 4 > kWicLimit || !SizeFits(w, h))) {
            *result = TooLargeForWic(path, w, h);
            return true;
        }
    }
    Com<IWICBitmapDecoder> decoder;
    HRESULT hr = factory->CreateDecoderFromFilename(Wide(path).c_str(), nullptr, GENERIC_READ,
                                                    WICDecodeMetadataCacheOnDemand, decoder.put());
    // Has to come before the general failure test: this error lets another back-end try, whereas
    // the failures below are reported as final.
    if (hr == WINCODEC_ERR_COMPONENTNOTFOUND)
        return false;
    if (hr == E_OUTOFMEMORY) {
        *result = Fail(LoadError::TooLarge, path, "not enough memory to decode it");
        return true;
    }
    Com<IWICBitmapFrameDecode> frame;
    if (SUCCEEDED(hr))
        hr = decoder->GetFrame(0, frame.put());
    UINT w = 0, h = 0;
    if (SUCCEEDED(hr))
        hr = frame->GetSize(&w, &h);
    // hr runs through the steps above, each skipped once one has failed, so the first error is the
    // one reported here.
    if (FAILED(hr) || w == 0 || h == 0) {
        if (wic::TiffCompression(file) == 7) {
            *result =
                Fail(LoadError::Corrupt, path, "TIFF with JPEG compression cannot be decoded here");
            return true;
        }
        *result = Fail(hr == E_OUTOFMEMORY ? LoadError::TooLarge : LoadError::Corrupt, path,
                       "corrupt image (Windows Imaging Component error " + Hex(hr) + ")");
        return true;
    }
    // For files other than PNG and JPEG this is the first look at the size, and it comes before
    // any pixels are asked for.
    if (std::uint64_t(w) * h * 4 > kWicLimit || !SizeFits(w, h)) {
        *result = TooLargeForWic(path, w, h);
        return true;
    }
    GUID container = {};
    decoder->GetContainerFormat(&container);
    int orientation = 1;
    PixelSize pixelSize;
    if (container == GUID_ContainerFormatTiff) {
        PROPVARIANT v;
        if (wic::FrameQuery(frame.get(), L"/ifd/{ushort=274}", &v))
            orientation = OrientationValue(v);
        PropVariantClear(&v);
        pixelSize = wic::TiffPixelSize(frame.get());
    } else if (container == GUID_ContainerFormatJpeg) {
        orientation = JpegOrientation(factory, file);
    }
    // The converter is created straight into the new source, which reaches the caller only at the
    // end, so a failure below frees both and leaves *out untouched.
    auto src = std::make_unique<WicSource>(path, w, h, orientation, pixelSize);
    hr = factory->CreateFormatConverter(src->put());
    if (SUCCEEDED(hr))
        hr = (*src->put())
                 ->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                              nullptr, 0.0, WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) {
        *result =
            Fail(LoadError::Corrupt, path,
                 "unsupported pixel layout (Windows Imaging Component error " + Hex(hr) + ")");
        return true;
    }
    // Multiplication binds tighter than the shift, so the whole byte count becomes MiB: 8000 x
    // 6000 gives 192000000 bytes, shown as 183.
    if (whole && std::uint64_t(w) * h * 4 >= kNoticeBytes)
        *notice = "'" + path + "': the Windows decoder holds the whole image (about " +
                  std::to_string(std::uint64_t(w) * h * 4 >> 20) +
                  " MiB) before the first row arrives";
    *out = std::move(src);
    *result = {};
    return true;
}

} // namespace qview
