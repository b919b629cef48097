// An offscreen frame with the library started on its context, for checks
// that draw through the library and read back what it drew.
#ifndef QUORL_VIEW_LIBRARY_FRAME_H
#define QUORL_VIEW_LIBRARY_FRAME_H

#include <cstdint>
#include <string>
#include <vector>

#include <quorl/quorl.h>

#include "app/offscreen.h"

namespace qcheck {

class LibraryFrame {
  public:
    LibraryFrame(int w, int h) { ok_ = frame_.Open(w, h, &error_) && QuorlInit(); }
    ~LibraryFrame() { QuorlShutdown(); }
    LibraryFrame(const LibraryFrame&) = delete;
    LibraryFrame& operator=(const LibraryFrame&) = delete;
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::vector<std::uint8_t> Read() const { return frame_.Read(); }

  private:
    qview::Offscreen frame_;
    bool ok_ = false;
    std::string error_;
};

} // namespace qcheck

#endif
