#include "sources/image.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_GIF
#define STBI_ONLY_PSD
#define STBI_ONLY_PNM
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace qview {

namespace {

// The file as stb_image reads it, watching for the two things stb_image
// itself lets pass: an I/O error, and a decoder that asked for bytes past the
// end (some of its decoders fill a cut-off file with zeros and succeed).
struct Source {
    std::FILE* file = nullptr;
    bool ioError = false;
    bool starved = false;
};

int ReadCb(void* user, char* data, int size)
{
    Source* s = static_cast<Source*>(user);
    const std::size_t n = std::fread(data, 1, std::size_t(size), s->file);
    if (n < std::size_t(size) && std::ferror(s->file))
        s->ioError = true;
    if (n == 0 && size > 0)
        s->starved = true;
    return int(n);
}

void SkipCb(void* user, int n)
{
    Source* s = static_cast<Source*>(user);
    if (std::fseek(s->file, n, SEEK_CUR) != 0)
        s->ioError = true;
}

int EofCb(void* user)
{
    Source* s = static_cast<Source*>(user);
    return std::feof(s->file) || std::ferror(s->file);
}

const stbi_io_callbacks kCallbacks = {ReadCb, SkipCb, EofCb};

#if !defined(_WIN32)
// fopen(path, "r...") that never blocks: opening a FIFO waits for a writer,
// which may never come, and a device may give bytes forever. The open itself
// does not wait (O_NONBLOCK), and only a regular file or a folder (which
// fails at its first read, as before) is handed on. *special: refused so.
std::FILE* OpenForReading(const std::string& path, const char* mode, bool* special)
{
    *special = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        *special = true;
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, mode);
    if (!f)
        ::close(fd);
    return f;
}
#endif

// Opens `path` for reading and tells a missing file from one that is there but
// gives no bytes (a folder, no permission to read, a FIFO or a device).
LoadResult Open(const std::string& path, Source* src)
{
#if defined(_WIN32)
    src->file = OpenFile(path, "rb");
    const bool special = false;
#else
    bool special = false;
    src->file = OpenForReading(path, "rb", &special);
#endif
    if (!src->file) {
        const int err = errno;
        if (special)
            return Fail(LoadError::Unreadable, path,
                        "not a regular file (a FIFO, a device or a socket)");
        if (err == ENOENT || err == ENOTDIR)
            return Fail(LoadError::Missing, path, "no such file");
        return Fail(LoadError::Unreadable, path, std::string("cannot open: ") + std::strerror(err));
    }
    // A folder opens fine on some systems and fails only at the first read.
    const int c = std::fgetc(src->file);
    if (c == EOF) {
        const bool failed = std::ferror(src->file) != 0;
        std::fclose(src->file);
        src->file = nullptr;
        if (failed)
            return Fail(LoadError::Unreadable, path, "cannot read (is it a folder?)");
        return Fail(LoadError::Corrupt, path, "empty file");
    }
    std::rewind(src->file);
    return {};
}

LoadResult DecodeFailure(const std::string& path)
{
    const char* reason = stbi_failure_reason();
    const std::string r = reason ? reason : "unknown";
    if (r == "outofmem")
        return Fail(LoadError::TooLarge, path, "not enough memory to decode it");
    if (r == "too large")
        return Fail(LoadError::TooLarge, path, "image too large");
    if (r == "unknown image type")
        return Fail(LoadError::Corrupt, path,
                    "not a PNG, JPEG, BMP, TGA, GIF, PSD or PNM image (or damaged)");
    return Fail(LoadError::Corrupt, path, "corrupt image (" + r + ")");
}

std::string SizeText(unsigned int w, unsigned int h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

} // namespace

std::FILE* OpenFile(const std::string& utf8Path, const char* mode)
{
#if defined(_WIN32)
    auto wide = [](const std::string& s) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
        std::wstring w(n > 0 ? std::size_t(n) : 1u, L'\0');
        if (n > 0)
            MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
        return w;
    };
    return _wfopen(wide(utf8Path).c_str(), wide(mode).c_str());
#else
    if (mode[0] == 'r' && !std::strchr(mode, '+')) {
        bool special = false;
        return OpenForReading(utf8Path, mode, &special);
    }
    return std::fopen(utf8Path.c_str(), mode);
#endif
}

bool LooksLikeTiff(const FileProbe& file)
{
    const std::vector<std::uint8_t>& m = file.head();
    return m.size() >= 4 &&
           ((m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
            (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43)));
}

#if defined(_WIN32)
std::string Utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string s(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &s[0], n, nullptr, nullptr);
    s.resize(std::size_t(n - 1));
    return s;
}
#endif

bool SizeFits(unsigned int width, unsigned int height)
{
    if (width == 0 || height == 0)
        return false;
    if (width > unsigned(INT_MAX / 4))
        return false;
    const std::uint64_t bytes = std::uint64_t(width) * height * 4;
    // Half the address space at most: a 32-bit process gets 2 GiB in all.
    return bytes <= std::uint64_t(SIZE_MAX / 2);
}

std::uint64_t MemoryLimit()
{
    std::uint64_t limit = UINT64_MAX;
#if defined(_WIN32)
    MEMORYSTATUSEX m;
    m.dwLength = sizeof m;
    if (GlobalMemoryStatusEx(&m))
        limit = m.ullTotalPhys;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0)
        limit = std::uint64_t(pages) * std::uint64_t(page);
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r;
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY &&
            std::uint64_t(r.rlim_cur) < limit)
            limit = std::uint64_t(r.rlim_cur);
    }
#endif
    return limit;
}

bool AllocateImage(unsigned int width, unsigned int height, Image* out)
{
    *out = Image{};
    if (!SizeFits(width, height))
        return false;
    auto* p = static_cast<std::uint8_t*>(std::malloc(std::size_t(width) * height * 4));
    if (!p)
        return false;
    out->width = width;
    out->height = height;
    out->bgra.reset(p);
    return true;
}

LoadResult CheckReadable(const std::string& path)
{
    Source src;
    const LoadResult r = Open(path, &src);
    if (src.file)
        std::fclose(src.file);
    return r;
}

FileProbe::FileProbe(std::string path) : path_(std::move(path))
{
    Source src;
    result_ = Open(path_, &src);
    if (!ok())
        return;
    file_ = src.file;
    head_.resize(kHeadBytes);
    head_.resize(std::fread(head_.data(), 1, head_.size(), file_));
    if (std::ferror(file_)) {
        result_ = Fail(LoadError::Unreadable, path_, "read error");
        std::fclose(file_);
        file_ = nullptr;
        head_.clear();
        return;
    }
#if defined(_WIN32)
    const long long bytes = _filelengthi64(_fileno(file_));
    size_ = bytes > 0 ? std::uint64_t(bytes) : 0;
#else
    struct stat st;
    size_ = ::fstat(fileno(file_), &st) == 0 ? std::uint64_t(st.st_size) : 0;
#endif
    // Grown since, or a size the system does not know: at least what was read.
    size_ = std::max<std::uint64_t>(size_, head_.size());
}

FileProbe::~FileProbe()
{
    if (file_)
        std::fclose(file_);
}

bool FileProbe::Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) const
{
    if (offset <= head_.size() && n <= head_.size() - offset) {
        if (n > 0)
            std::memcpy(out, head_.data() + offset, n);
        return true;
    }
    if (!file_)
        return false;
#if defined(_WIN32)
    if (offset > std::uint64_t(INT64_MAX) ||
        _fseeki64(file_, static_cast<long long>(offset), SEEK_SET) != 0)
        return false;
#else
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max()) ||
        ::fseeko(file_, off_t(offset), SEEK_SET) != 0)
        return false;
#endif
    return std::fread(out, 1, n, file_) == n;
}

namespace {

// The probe's file from its start, as stb_image reads it.
Source FromStart(const FileProbe& file)
{
    Source src;
    src.file = file.file();
    std::rewind(src.file);
    return src;
}

LoadResult ProbeOpened(const FileProbe& file, unsigned int* width, unsigned int* height)
{
    const std::string& path = file.path();
    Source src = FromStart(file);
    int w = 0, h = 0, n = 0;
    const int ok = stbi_info_from_callbacks(&kCallbacks, &src, &w, &h, &n);
    if (src.ioError)
        return Fail(LoadError::Unreadable, path, "read error");
    if (!ok || w <= 0 || h <= 0) {
        // stb_image's header scan tries every format in turn and keeps only
        // the last one's complaint; its decoder stops at the format the file
        // names, and says what is wrong with it.
        src = FromStart(file);
        stbi_uc* px = stbi_load_from_callbacks(&kCallbacks, &src, &w, &h, &n, 4);
        if (!px)
            return DecodeFailure(path);
        stbi_image_free(px);
    }
    *width = unsigned(w);
    *height = unsigned(h);
    return {};
}

} // namespace

LoadResult ProbeImageFile(const std::string& path, unsigned int* width, unsigned int* height)
{
    const FileProbe file(path);
    return file.ok() ? ProbeOpened(file, width, height) : file.result();
}

LoadResult LoadImageFile(const std::string& path, Image* out)
{
    *out = Image{};
    const FileProbe file(path);
    return file.ok() ? LoadImageFile(file, out) : file.result();
}

LoadResult LoadImageFile(const FileProbe& file, Image* out)
{
    *out = Image{};
    if (!file.ok())
        return file.result();
    const std::string& path = file.path();
    unsigned int w = 0, h = 0;
    LoadResult r = ProbeOpened(file, &w, &h);
    if (r.error != LoadError::None)
        return r;
    if (!SizeFits(w, h))
        return Fail(LoadError::TooLarge, path,
                    SizeText(w, h) + " pixels is too large for this process's memory");

    Source src = FromStart(file);
    int iw = 0, ih = 0, n = 0;
    stbi_uc* rgba = stbi_load_from_callbacks(&kCallbacks, &src, &iw, &ih, &n, 4);
    const bool ioError = src.ioError, starved = src.starved;
    if (!rgba)
        return ioError ? Fail(LoadError::Unreadable, path, "read error") : DecodeFailure(path);
    Image img;
    img.width = unsigned(iw);
    img.height = unsigned(ih);
    img.bgra.reset(rgba); // stb_image allocates with malloc
    if (ioError)
        return Fail(LoadError::Unreadable, path, "read error");
    if (starved)
        return Fail(LoadError::Corrupt, path, "file is cut short");
    if (img.width != w || img.height != h)
        return Fail(LoadError::Corrupt, path, "size in the header disagrees with the data");

    // RGBA to BGRA in place: the only conversion the pixels go through.
    std::uint8_t* p = img.bgra.get();
    const std::size_t count = img.bytes() / 4;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint8_t red = p[0];
        p[0] = p[2];
        p[2] = red;
    }
    *out = std::move(img);
    return {};
}

} // namespace qview
