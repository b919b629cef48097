/*
 * Gives the Windows Imaging Component readers their COM start-up, text conversions and TIFF
 * metadata. Tag lookups go through FrameQuery, which fills a PROPVARIANT that TagValue or the
 * resolution lambda turns into a number; absent or unexpected values become a default, not an
 * error. TiffCompression instead parses the file's own bytes, so it needs neither COM nor a
 * decoder. The factory is shared by the process, while the apartment belongs to each thread.
 */
#include "sources/wic_common.h"

#include <cmath>

#include <cstdint>
#include <cstdio>

#include "sources/image.h"

namespace qview {
namespace wic {

IWICImagingFactory* Factory()
{
    // Initialised once even if threads arrive together; a null from a failed creation is kept as
    // well, so later calls do not retry.
    static IWICImagingFactory* factory = [] {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        (void)init; // already initialised in another mode is fine for in-process objects
        IWICImagingFactory* f = nullptr;
        if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWICImagingFactory, reinterpret_cast<void**>(&f))))
            f = nullptr;
        return f;
    }();
    return factory;
}

void EnterThread()
{
    struct Apartment {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ~Apartment()
        {
            // S_FALSE, already initialised in this mode, succeeds too and needs its matching
            // CoUninitialize; a changed-mode failure took no reference, so there is none to give
            // back.
            if (SUCCEEDED(hr))
                CoUninitialize();
        }
    };
    thread_local Apartment apartment;
    (void)apartment;
}

std::string Hex(HRESULT hr)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(hr));
    return b;
}

std::wstring Wide(const std::string& s)
{
    // The length -1 makes n count the terminating zero: "abc" gives 4, trimmed to 3 below. A
    // failed conversion gives 0 and so an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? std::size_t(n) : 1u, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
    w.resize(n > 0 ? std::size_t(n - 1) : 0u);
    return w;
}

bool FrameQuery(IWICBitmapFrameDecode* frame, const wchar_t* name, PROPVARIANT* v)
{
    Com<IWICMetadataQueryReader> q;
    // Set before anything can fail, so callers may clear the variant whatever the result.
    PropVariantInit(v);
    return SUCCEEDED(frame->GetMetadataQueryReader(q.put())) &&
           SUCCEEDED(q->GetMetadataByName(name, v));
}

unsigned long TagValue(const PROPVARIANT& v)
{
    switch (v.vt) {
    case VT_UI2:
        return v.uiVal;
    case VT_UI4:
        return v.ulVal;
    case VT_I4:
        return v.lVal > 0 ? static_cast<unsigned long>(v.lVal) : 0;
    default:
        return 0;
    }
}

int OrientationValue(const PROPVARIANT& v)
{
    const unsigned long o = TagValue(v);
    return o >= 1 && o <= 8 ? int(o) : 1;
}

PixelSize TiffPixelSize(IWICBitmapFrameDecode* frame)
{
    // Pixels a unit; a RATIONAL comes as its numerator in the low half and
    // its denominator in the high half.
    auto resolution = [frame](const wchar_t* query) {
        PROPVARIANT v;
        double r = 0.0;
        if (FrameQuery(frame, query, &v)) {
            if (v.vt == VT_UI8 && v.uhVal.HighPart != 0)
                r = double(v.uhVal.LowPart) / v.uhVal.HighPart;
            else if (v.vt == VT_R8)
                r = v.dblVal;
            else if (v.vt == VT_R4)
                r = v.fltVal;
        }
        PropVariantClear(&v);
        return std::isfinite(r) && r > 0.0 ? r : 0.0;
    };
    const double xres = resolution(L"/ifd/{ushort=282}"), yres = resolution(L"/ifd/{ushort=283}");
    PROPVARIANT v;
    unsigned long unit = 2;
    if (FrameQuery(frame, L"/ifd/{ushort=296}", &v))
        unit = TagValue(v);
    PropVariantClear(&v);
    // At 300 pixels an inch a pixel is 25400 / 300, about 84.7 micrometres; a unit other than 2 or
    // 3 gives 0 and leaves the size unset.
    const double micrometres = unit == 2 ? 25400.0 : unit == 3 ? 10000.0 : 0.0;
    PixelSize size;
    if (xres > 0.0 && yres > 0.0 && micrometres > 0.0) {
        size.x = micrometres / xres;
        size.y = micrometres / yres;
    }
    return size;
}

unsigned int TiffCompression(const FileProbe& file)
{
    std::uint8_t b[12];
    if (!file.Read(0, 8, b) || !(b[0] == 'I' || b[0] == 'M') || b[0] != b[1])
        return 0;
    const bool le = b[0] == 'I';
    auto u16 = [le](const std::uint8_t* p) { return le ? p[0] | p[1] << 8 : p[0] << 8 | p[1]; };
    auto u32 = [le](const std::uint8_t* p) {
        return le ? std::uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24
                  : std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    // The directory is often at the end of the file, past the head.
    const std::uint64_t ifd = u32(b + 4);
    if (!file.Read(ifd, 2, b))
        return 0;
    const int n = u16(b);
    // Entries are 12 bytes after the 2-byte count, so the third starts at ifd + 26; a failed read
    // ends the search with 0.
    for (int i = 0; i < n && file.Read(ifd + 2 + 12 * std::uint64_t(i), 12, b); ++i)
        if (u16(b) == 259)
            return unsigned(u16(b + 8));
    return 0;
}

} // namespace wic
} // namespace qview
