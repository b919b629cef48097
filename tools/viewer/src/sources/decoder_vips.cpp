#include "sources/decoder_vips.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "sources/vips_common.h"

namespace qview {

namespace {

constexpr bool kLittleEndian =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    false;
#else
    true;
#endif

using libvips::Error;

// The frame marker (0xC0 to 0xCF) of a JPEG; false when the file is not a
// JPEG or no frame header is found.
bool JpegFrame(const FileProbe& file, int* marker)
{
    unsigned char b[4];
    if (!file.Read(0, 2, b) || b[0] != 0xFF || b[1] != 0xD8)
        return false;
    // Segments up to the frame header: each FF, a marker, a 16-bit length.
    for (std::uint64_t at = 2; file.Read(at, 4, b) && b[0] == 0xFF;) {
        if (b[1] >= 0xC0 && b[1] <= 0xCF && b[1] != 0xC4 && b[1] != 0xC8 && b[1] != 0xCC) {
            *marker = b[1];
            return true;
        }
        const unsigned int length = unsigned(b[2]) << 8 | b[3];
        if (length < 2)
            break;
        at += 2 + length;
    }
    return false;
}

// Whether a Huffman-coded JPEG could hold width x height pixels. Every 8 x 8
// block of the first component has its DC difference coded in at least one
// bit, in any sequential, progressive or lossless frame: no such file holds
// more than 512 pixels a byte. A header claiming four times that has lost
// its data (libjpeg would make up grey rows for all of it, and the store
// write them). Arithmetic coding (markers 0xC9 on) can code a block in less
// than a bit, and is left alone.
bool JpegCanHold(const FileProbe& file, std::uint64_t width, std::uint64_t height)
{
    int marker = 0;
    if (!JpegFrame(file, &marker) || marker > 0xC7)
        return true;
    constexpr std::uint64_t kPixelsPerByte = 4 * 512;
    return width * height <= file.size() * kPixelsPerByte;
}

// libjpeg's warnings for data that ends before the last row: it goes on with
// grey rows, and libvips says so only once all of them are read. The first
// warning is in libvips' error buffer as soon as it happens.
bool CutShort()
{
    std::string e = vips_error_buffer();
    for (char& c : e)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return e.find("premature end") != std::string::npos;
}

// RGB to opaque BGRA. Four pixels are three words in and four out: a
// third of the time the byte-wise loop takes, which is a sixth of the
// decode of a large JPEG (measured: 1.0 s of a 30000 x 20000 file's 6).
void RgbToBgra(const std::uint8_t* s, std::uint8_t* d, unsigned int w)
{
    unsigned int x = 0;
    if (kLittleEndian) {
        for (; x + 4 <= w; x += 4, s += 12, d += 16) {
            std::uint32_t a, b, c;
            std::memcpy(&a, s, 4);     // R0 G0 B0 R1
            std::memcpy(&b, s + 4, 4); // G1 B1 R2 G2
            std::memcpy(&c, s + 8, 4); // B2 R3 G3 B3
            const std::uint32_t p[4] = {
                ((a >> 16) & 0xFFu) | (a & 0xFF00u) | ((a & 0xFFu) << 16),
                ((b >> 8) & 0xFFu) | ((b & 0xFFu) << 8) | ((a >> 24) << 16),
                (c & 0xFFu) | ((b >> 24) << 8) | (b & 0xFF0000u),
                (c >> 24) | ((c >> 8) & 0xFF00u) | ((c & 0xFF00u) << 8),
            };
            for (int i = 0; i < 4; ++i) {
                const std::uint32_t v = p[i] | 0xFF000000u;
                std::memcpy(d + 4 * i, &v, 4);
            }
        }
    }
    for (; x < w; ++x, s += 3, d += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        d[3] = 255;
    }
}

// Whether this loader may have the file, as vips_foreign_find_load decides
// (the file loaders in libvips' order, sniffing the first bytes where the
// loader can, else going by the suffix), but passing over the blocked ones.
// libvips 8.14 still asks those, and ImageMagick's then loads its hundred or
// so coder modules to sniff every file the others do not take: each BMP,
// TGA or PSD the whole-file decoder is for, and each damaged file.
void* Claims(VipsForeignLoadClass* load, const char* path, void*)
{
    const char* nickname = VIPS_OBJECT_CLASS(load)->nickname;
    if (vips_ispostfix(nickname, "_buffer") || vips_ispostfix(nickname, "_source"))
        return nullptr;
    if (VIPS_OPERATION_CLASS(load)->flags & (VIPS_OPERATION_BLOCKED | VIPS_OPERATION_UNTRUSTED))
        return nullptr;
    if (load->is_a)
        return load->is_a(path) ? load : nullptr;
    const char** suffixes = VIPS_FOREIGN_CLASS(load)->suffs;
    return suffixes && vips_filename_suffix_match(path, suffixes) ? load : nullptr;
}

class VipsSource : public BandSource {
  public:
    // rgba: 4 bands, or 3 (opaque RGB, the alpha added here).
    VipsSource(std::string path, VipsImage* rgba, int orientation)
        : path_(std::move(path)), image_(rgba), orientation_(orientation),
          rgb_(vips_image_get_bands(rgba) == 3), pixelSize_(libvips::FilePixelSize(rgba))
    {
    }
    ~VipsSource() override
    {
        if (region_)
            g_object_unref(region_);
        g_object_unref(image_);
    }
    unsigned int width() const override { return unsigned(vips_image_get_width(image_)); }
    unsigned int height() const override { return unsigned(vips_image_get_height(image_)); }
    int orientation() const override { return orientation_; }
    PixelSize pixelSize() const override { return pixelSize_; }

    LoadResult ReadRows(unsigned int y, unsigned int rows, std::uint8_t* dst,
                        std::size_t stride) override
    {
        // A region belongs to the thread that made it: made by the first
        // read, on the thread that reads (the viewer decodes on one of its
        // own while the last band uploads).
        if (!region_)
            region_ = vips_region_new(image_);
        if (!region_)
            return Fail(LoadError::TooLarge, path_, "not enough memory to decode it");
        const unsigned int w = width();
        // A few dozen rows per request keep libvips' own buffers small.
        constexpr unsigned int kChunk = 64;
        for (unsigned int done = 0; done < rows;) {
            const unsigned int n = std::min(kChunk, rows - done);
            VipsRect r = {0, int(y + done), int(w), int(n)};
            if (vips_region_prepare(region_, &r) != 0 || CutShort()) {
                const std::string why = Error();
                return Fail(libvips::Damage(why), path_,
                            "damaged or cut short at row " + std::to_string(y + done) + " (" + why +
                                ")");
            }
            for (unsigned int i = 0; i < n; ++i) {
                const VipsPel* s = VIPS_REGION_ADDR(region_, 0, int(y + done + i));
                std::uint8_t* d = dst + std::size_t(done + i) * stride;
                if (rgb_) {
                    RgbToBgra(s, d, w);
                    continue;
                }
                // RGBA to BGRA a pixel at a time as one word (red and blue
                // change places): the compiler makes vector code of it, the
                // byte-wise form it does not.
                for (unsigned int x = 0; x < w; ++x) {
                    std::uint32_t v;
                    std::memcpy(&v, s + std::size_t(x) * 4, 4);
                    if (kLittleEndian)
                        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
                    else
                        v = (v & 0x00FF00FFu) | ((v >> 16) & 0xFF00u) | ((v & 0xFF00u) << 16);
                    std::memcpy(d + std::size_t(x) * 4, &v, 4);
                }
            }
            done += n;
        }
        return {};
    }

  private:
    std::string path_;
    VipsImage* image_;
    VipsRegion* region_ = nullptr;
    int orientation_;
    bool rgb_;
    PixelSize pixelSize_;
};

} // namespace

bool OpenVipsSource(const FileProbe& file, std::unique_ptr<BandSource>* out, std::string* notice,
                    LoadResult* result)
{
    const std::string& path = file.path();
    if (!libvips::Start())
        return false;
    // Loaders libvips borrows from other libraries are blocked (see
    // StartVips); the formats only they would read go to the whole-file
    // decoder.
    if (!vips_foreign_map("VipsForeignLoad", reinterpret_cast<VipsSListMap2Fn>(Claims),
                          const_cast<char*>(path.c_str()), nullptr)) {
        vips_error_clear();
        return false;
    }
    VipsImage* in = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL,
                                             "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
    if (!in) {
        const std::string why = Error();
        *result = Fail(libvips::Damage(why), path, "corrupt image (" + why + ")");
        return true;
    }
    const int w = vips_image_get_width(in), h = vips_image_get_height(in);
    const std::string size = std::to_string(w) + " x " + std::to_string(h) + " pixels";
    if (w <= 0 || h <= 0 || w > INT_MAX / 4) {
        g_object_unref(in);
        *result = Fail(LoadError::TooLarge, path, size + " is too large");
        return true;
    }
    if (!JpegCanHold(file, unsigned(w), unsigned(h))) {
        g_object_unref(in);
        *result = Fail(LoadError::Corrupt, path,
                       "damaged: its header claims " + size + ", more than its data can hold");
        return true;
    }
    int orientation = 1;
    if (vips_image_get_typeof(in, VIPS_META_ORIENTATION) &&
        vips_image_get_int(in, VIPS_META_ORIENTATION, &orientation) != 0)
        orientation = 1;
    if (orientation < 1 || orientation > 8)
        orientation = 1;
    int interlaced = 0;
    if (vips_image_get_typeof(in, "interlaced") &&
        vips_image_get_int(in, "interlaced", &interlaced) == 0 && interlaced) {
        // libjpeg keeps two bytes of every coefficient, libpng every sample
        // as the file has it, before the first row comes out: that much has
        // to be there beside the viewer's own.
        const std::uint64_t sample =
            std::max<std::uint64_t>(2, vips_format_sizeof(vips_image_get_format(in)));
        const std::uint64_t held =
            std::uint64_t(w) * std::uint64_t(h) * std::uint64_t(vips_image_get_bands(in)) * sample;
        if (held > MemoryLimit() / 2) {
            g_object_unref(in);
            *result = Fail(LoadError::TooLarge, path,
                           size + " is progressive or interlaced: its decoder would hold " +
                               std::to_string(held >> 20) + " MiB, more than half the memory");
            return true;
        }
        *notice = "'" + path + "' is progressive or interlaced: its decoder holds the whole " +
                  "image (about " + std::to_string(std::uint64_t(w) * h * 4 >> 20) +
                  " MiB) before the first row arrives";
    }
    // Colours as the streamed decoder has always given them: the embedded
    // profile is not applied here.
    VipsImage* rgba = libvips::ToSrgbRgba8(in, false, true);
    if (!rgba) {
        *result = Fail(LoadError::Corrupt, path, "unsupported pixel layout (" + Error() + ")");
        return true;
    }
    // Nothing said while opening is news about the rows.
    vips_error_clear();
    *out = std::make_unique<VipsSource>(path, rgba, orientation);
    *result = {};
    return true;
}

} // namespace qview
