// What the viewer's Windows Imaging Component readers share: COM pointers,
// the process's factory, error text, and what a TIFF frame says about itself.
#ifndef QUORL_VIEW_WIC_COMMON_H
#define QUORL_VIEW_WIC_COMMON_H

#include <string>
#include <utility>

#include "sources/image.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <wincodec.h>
#include <windows.h>

namespace qview {
namespace wic {

template <class T> class Com {
  public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Com& operator=(Com&& o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Com()
    {
        if (p_)
            p_->Release();
    }
    T** put() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// Made once; null if COM or the component cannot start. The thread that
// makes it stays in the multithreaded apartment until the process ends.
IWICImagingFactory* Factory();
// Joins the calling thread to the multithreaded apartment once, left again
// when the thread ends (a thread already in another apartment stays there:
// the component's objects are in-process and work from either).
void EnterThread();

std::string Hex(HRESULT hr);
std::wstring Wide(const std::string& utf8);

// A query on the frame's own metadata (TIFF): false, empty variant, when
// absent.
bool FrameQuery(IWICBitmapFrameDecode* frame, const wchar_t* name, PROPVARIANT* v);
// A TIFF tag's value, whatever integer type the reader gave it; 0 if none.
unsigned long TagValue(const PROPVARIANT& v);
// The orientation tag's value, 1 when absent or out of range.
int OrientationValue(const PROPVARIANT& v);
// A TIFF frame's pixel size from its XResolution and YResolution tags in
// the unit of its ResolutionUnit (inches when absent, as TIFF has it);
// nothing without them or with no unit.
PixelSize TiffPixelSize(IWICBitmapFrameDecode* frame);
// The compression tag of a TIFF's first directory, read from the file (0
// when there is none): Wine fails to even open a JPEG-compressed one.
unsigned int TiffCompression(const FileProbe& file);

} // namespace wic
} // namespace qview

#endif
