#include "sources/vips_common.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <vips/vips.h>

namespace qview {
namespace libvips {

namespace {

std::atomic<std::uint64_t> gBlackedOut{0};

// The tile cache says so in a warning, given before the tile is marked
// done and its waiters woken (under the cache's lock), so a waiter that
// took the black pixels sees the count changed.
void CountBlackOuts(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data)
{
    if (message && std::strncmp(message, "error in tile", 13) == 0)
        ++gBlackedOut;
    g_log_default_handler(domain, level, message, data);
}

} // namespace

std::uint64_t BlackedOutTiles()
{
    return gBlackedOut.load();
}

bool Start()
{
    static const bool ok = [] {
        if (VIPS_INIT("quorl-view") != 0)
            return false;
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, CountBlackOuts, nullptr);
        // Without this a TIFF whose directory is lost is handed to another
        // library's loader, which reads the whole file into memory.
        vips_block_untrusted_set(TRUE);
        return true;
    }();
    return ok;
}

// libvips' last complaint, on one line, and the buffer cleared for the next.
std::string Error()
{
    std::string e = vips_error_buffer();
    vips_error_clear();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' '))
        e.pop_back();
    for (char& c : e)
        if (c == '\n')
            c = ';';
    // A PNG cut very short fails with nothing said.
    return e.empty() ? "no detail given" : e;
}

LoadError Damage(const std::string& error)
{
    std::string lower = error;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    // libvips: "out of memory --- size == N MB"; libjpeg: "Insufficient
    // memory (case N)"; libpng: "Out of memory".
    if (lower.find("out of memory") != std::string::npos ||
        lower.find("insufficient memory") != std::string::npos)
        return LoadError::TooLarge;
    return LoadError::Corrupt;
}

void RgbaToBgra(const std::uint8_t* p, std::uint8_t* d, unsigned int pixels)
{
    for (unsigned int i = 0; i < pixels; ++i, p += 4, d += 4) {
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
        d[3] = p[3];
    }
}

bool PullBgra(VipsImage* rgba, std::vector<std::uint8_t>* bgra)
{
    constexpr unsigned int kStripRows = 64;
    const unsigned int w = unsigned(vips_image_get_width(rgba));
    const unsigned int h = unsigned(vips_image_get_height(rgba));
    VipsRegion* region = vips_region_new(rgba);
    if (!region)
        return false;
    bgra->resize(std::size_t(w) * h * 4);
    std::uint8_t* d = bgra->data();
    bool ok = true;
    for (unsigned int y0 = 0; y0 < h && ok; y0 += kStripRows) {
        const unsigned int rows = std::min(kStripRows, h - y0);
        VipsRect strip = {0, int(y0), int(w), int(rows)};
        ok = vips_region_prepare(region, &strip) == 0;
        for (unsigned int py = y0; ok && py < y0 + rows; ++py, d += std::size_t(w) * 4)
            RgbaToBgra(VIPS_REGION_ADDR(region, 0, int(py)), d, w);
    }
    g_object_unref(region);
    return ok;
}

bool Run(const std::function<int(bool alone)>& call, std::string* error)
{
    static std::shared_mutex m;
    {
        std::shared_lock<std::shared_mutex> side(m);
        if (call(false) == 0)
            return true;
    }
    // Failures are rare (a damaged tile): the usual call takes only the
    // shared lock, where one lock held throughout made tile reads six times
    // slower (576 tiles of 512 x 512 from 6 threads: 1.7 s, not 0.26 s).
    std::unique_lock<std::shared_mutex> alone(m);
    vips_error_clear();
    if (call(true) == 0)
        return true;
    *error = Error();
    return false;
}

namespace {

// Owns the images of a conversion chain; each keeps the ones it reads alive,
// so dropping our references at the end leaves only the last one's.
class Chain {
  public:
    explicit Chain(VipsImage* first) : last_(first) {}
    ~Chain()
    {
        if (last_)
            g_object_unref(last_);
    }
    VipsImage* last() const { return last_; }
    // Takes the result of one step (0 from the vips call) or fails. The
    // result is read through the pointer: argument order is unspecified.
    bool Step(int rc, VipsImage** next)
    {
        if (rc != 0)
            return false;
        g_object_unref(last_);
        last_ = *next;
        *next = nullptr;
        return true;
    }
    VipsImage* Release()
    {
        VipsImage* v = last_;
        last_ = nullptr;
        return v;
    }

  private:
    VipsImage* last_;
};

bool NeedsColourspace(VipsInterpretation i)
{
    switch (i) {
    case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABS:
    case VIPS_INTERPRETATION_LCH:
    case VIPS_INTERPRETATION_CMC:
    case VIPS_INTERPRETATION_XYZ:
    case VIPS_INTERPRETATION_YXY:
    case VIPS_INTERPRETATION_scRGB:
    case VIPS_INTERPRETATION_HSV:
        return true;
    default:
        return false;
    }
}

// Any colour layout and depth to 4 bands of 8-bit sRGB with alpha, without
// reading a pixel: libvips runs the chain as rows are pulled.
bool ToRgba8(Chain* c, bool applyProfile, bool rgbAsIs)
{
    VipsImage* next = nullptr;
    if (vips_image_get_coding(c->last()) != VIPS_CODING_NONE &&
        !c->Step(vips_image_decode(c->last(), &next), &next))
        return false;
    // Colours are the profile's, not sRGB's: an Adobe RGB or P3 file shown
    // as sRGB looks washed out or garish. Where the profile cannot be used
    // the pixels are taken as they are.
    bool profiled = false;
    if (applyProfile && vips_image_get_typeof(c->last(), VIPS_META_ICC_NAME) &&
        vips_icc_present()) {
        if (c->Step(
                vips_icc_transform(c->last(), &next, "srgb", "embedded", TRUE, "depth", 8, nullptr),
                &next))
            profiled = true;
        else
            vips_error_clear();
    }
    if (!profiled && NeedsColourspace(vips_image_get_interpretation(c->last())) &&
        !c->Step(vips_colourspace(c->last(), &next, VIPS_INTERPRETATION_sRGB, nullptr), &next))
        return false;
    // 16 bits keep their high byte: shift, not clip.
    if (vips_image_get_format(c->last()) != VIPS_FORMAT_UCHAR &&
        !c->Step(vips_cast(c->last(), &next, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr), &next))
        return false;
    const int bands = vips_image_get_bands(c->last());
    if (bands == 1 || bands == 2) {
        VipsImage *grey = nullptr, *alpha = nullptr;
        if (vips_extract_band(c->last(), &grey, 0, nullptr) != 0)
            return false;
        int rc = 0;
        if (bands == 2) {
            rc = vips_extract_band(c->last(), &alpha, 1, nullptr);
        } else {
            rc = vips_black(&alpha, vips_image_get_width(grey), vips_image_get_height(grey),
                            nullptr);
            if (rc == 0) {
                VipsImage* a = nullptr;
                rc = vips_linear1(alpha, &a, 0.0, 255.0, "uchar", TRUE, nullptr);
                g_object_unref(alpha);
                alpha = a;
            }
        }
        if (rc == 0) {
            VipsImage* parts[4] = {grey, grey, grey, alpha};
            rc = vips_bandjoin(parts, &next, 4, nullptr);
        }
        g_object_unref(grey);
        if (alpha)
            g_object_unref(alpha);
        if (!c->Step(rc, &next))
            return false;
    } else if (bands == 3 && !rgbAsIs) {
        if (!c->Step(vips_bandjoin_const1(c->last(), &next, 255.0, nullptr), &next))
            return false;
    } else if (bands > 4) {
        if (!c->Step(vips_extract_band(c->last(), &next, 0, "n", 4, nullptr), &next))
            return false;
    }
    if (vips_image_get_format(c->last()) != VIPS_FORMAT_UCHAR &&
        !c->Step(vips_cast(c->last(), &next, VIPS_FORMAT_UCHAR, nullptr), &next))
        return false;
    return vips_image_get_bands(c->last()) == 4 ||
           (rgbAsIs && vips_image_get_bands(c->last()) == 3);
}

} // namespace

VipsImage* ToSrgbRgba8(VipsImage* in, bool applyProfile, bool rgbAsIs)
{
    Chain c(in);
    if (!ToRgba8(&c, applyProfile, rgbAsIs))
        return nullptr;
    return c.Release();
}

PixelSize FilePixelSize(VipsImage* image)
{
    PixelSize size;
    auto property = [image](const char* name) {
        double v = 0.0;
        char* text = nullptr;
        if (!vips_image_get_typeof(image, name))
            return v;
        if (vips_image_get_as_string(image, name, &text) != 0 || !text) {
            vips_error_clear();
            return v;
        }
        char* end = nullptr;
        v = std::strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0)
            v = 0.0;
        g_free(text);
        return v;
    };
    size.x = property("openslide.mpp-x");
    size.y = property("openslide.mpp-y");
    if (size.known())
        return size;
    size = PixelSize();
    if (vips_image_get_typeof(image, "resolution-unit")) {
        // Pixels per millimetre.
        const double xres = vips_image_get_xres(image), yres = vips_image_get_yres(image);
        if (std::isfinite(xres) && std::isfinite(yres) && xres > 0.0 && yres > 0.0) {
            size.x = 1000.0 / xres;
            size.y = 1000.0 / yres;
        }
    }
    return size;
}

} // namespace libvips
} // namespace qview
