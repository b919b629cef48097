// Host-side pixels: an image held as the library wants it (BGRA, rows
// top-down, no padding between rows), read from a file or generated.
#ifndef QUORL_VIEW_IMAGE_H
#define QUORL_VIEW_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace qview {

struct FreeBytes {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Pixels are held in malloc'd memory so that the decoder's own buffer is
// kept (converted in place) instead of being copied.
struct Image {
    unsigned int width = 0, height = 0;
    // width * height * 4 bytes: blue, green, red, alpha.
    std::unique_ptr<std::uint8_t[], FreeBytes> bgra;

    bool empty() const { return !bgra; }
    int stride() const { return int(width) * 4; }
    std::size_t bytes() const { return std::size_t(width) * height * 4; }
    const std::uint8_t* at(unsigned int x, unsigned int y) const
    {
        return bgra.get() + (std::size_t(y) * width + x) * 4;
    }
    std::uint8_t* at(unsigned int x, unsigned int y)
    {
        return bgra.get() + (std::size_t(y) * width + x) * 4;
    }
};

// width x height of uninitialised pixels; false (out empty) when the size is
// refused by SizeFits or the memory cannot be had.
bool AllocateImage(unsigned int width, unsigned int height, Image* out);

// Why a file gave no image; the process exit status of quorl-view for it.
enum class LoadError {
    None = 0,
    Unwritable = 1, // what the viewer writes (a tile store) could not be written
    Missing = 3,    // no such file, or it cannot be opened
    Unreadable = 4, // opened, but reading failed (a folder, an I/O error)
    Corrupt = 5,    // not an image we decode, damaged, or cut short
    TooLarge = 6,   // decodable, but more pixels than memory or a stride can hold
};

// What one pixel of the full-size image measures as the file says, in
// micrometres across and down (as stored); 0 where the file says nothing.
struct PixelSize {
    double x = 0.0, y = 0.0;
    bool known() const { return x > 0.0 && y > 0.0; }
};

struct LoadResult {
    LoadError error = LoadError::None;
    std::string message; // for the user, names the file
};

// The failure `e` of the file at `path`, in the form every reader uses:
// "'PATH': WHY".
inline LoadResult Fail(LoadError e, const std::string& path, const std::string& why)
{
    return {e, "'" + path + "': " + why};
}

// Reads PNG, JPEG, BMP, TGA, GIF (first frame), PSD or PNM and converts it to
// BGRA once. On failure `out` is left empty: nothing of a half-read file is
// ever handed on.
LoadResult LoadImageFile(const std::string& path, Image* out);

// fopen for a UTF-8 path: on Windows through the wide-character call, so
// that any file name opens, not only those of the ANSI code page. Elsewhere
// a read opens only a regular file or a folder, without waiting: a FIFO or a
// device gives null (errno EINVAL) instead of blocking.
std::FILE* OpenFile(const std::string& utf8Path, const char* mode);

#if defined(_WIN32)
// A wide string (a command-line argument) as UTF-8.
std::string Utf8(const wchar_t* wide);
#endif

// Whether the file is there and gives bytes, with the messages every decoder
// uses for a missing, unreadable or empty file. Anything but a regular file
// is unreadable: libvips opens files by name, and is handed none that could
// block it.
LoadResult CheckReadable(const std::string& path);

// Only the size, from the file's header (no decoding).
LoadResult ProbeImageFile(const std::string& path, unsigned int* width, unsigned int* height);

// Bytes of a file's start read when it is opened: the TIFF directory, the
// JPEG frame and EXIF segments and the PNG header sit within them in any
// ordinary file, and a Deep Zoom description is never larger.
constexpr std::size_t kHeadBytes = 64 * 1024;

// The file a view shows, opened once (the way CheckReadable opens it, with
// its messages) and kept open: every opener decides what the file is from
// its size and first bytes here, and reads what lies beyond them through the
// same handle, instead of opening it again by name. A FIFO or a file put in
// its place meanwhile is never looked at. Decoding libraries still open the
// name themselves.
class FileProbe {
  public:
    explicit FileProbe(std::string path);
    ~FileProbe();
    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;

    const std::string& path() const { return path_; }
    // Why it cannot be read; None for a readable file with at least a byte.
    const LoadResult& result() const { return result_; }
    bool ok() const { return result_.error == LoadError::None; }
    std::uint64_t size() const { return size_; }
    // Its first min(size, kHeadBytes) bytes.
    const std::vector<std::uint8_t>& head() const { return head_; }
    // `n` bytes at `offset`, from the head or else read through the open
    // file; false when the file ends first (or cannot be read there).
    bool Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) const;
    // The open file, for a decoder that reads through it; null unless ok().
    // Whoever reads it seeks first.
    std::FILE* file() const { return file_; }

  private:
    std::string path_;
    LoadResult result_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> head_;
};

// A TIFF by its first bytes, classic or BigTIFF, either byte order: one cut
// before its directory is still a TIFF, damaged rather than unknown.
bool LooksLikeTiff(const FileProbe& file);

// LoadImageFile for a file already opened: decoded through its handle.
LoadResult LoadImageFile(const FileProbe& file, Image* out);

// Largest image we accept: the library takes a stride in an int, and the
// pixels must fit in this process's address space.
bool SizeFits(unsigned int width, unsigned int height);

// Bytes this process may hold: the physical memory, or less where a limit on
// its address space or data says so.
std::uint64_t MemoryLimit();

} // namespace qview

#endif
