/*
 * Places a buffer so that its last byte lies directly before a page without access. Construction
 * does not throw when the mapping fails; data_ stays null and ok() reports it.
 */
#include "guarded.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qtest {

namespace {
std::size_t PageSize()
{
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
#else
    return std::size_t(sysconf(_SC_PAGESIZE));
#endif
}
} // namespace

GuardedBuffer::GuardedBuffer(std::size_t size) : size_(size)
{
    const std::size_t page = PageSize();
    // Rounds up to whole pages: with 4096-byte pages, a size of 5000 gives a body of 8192 and a
    // mapping of 12288.
    const std::size_t body = (size + page - 1) / page * page;
    mapped_ = body + page;
#if defined(_WIN32)
    base_ = VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!base_)
        return;
    DWORD old = 0;
    VirtualProtect(static_cast<char*>(base_) + body, page, PAGE_NOACCESS, &old);
#else
    base_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base_ == MAP_FAILED) {
        base_ = nullptr;
        return;
    }
    mprotect(static_cast<char*>(base_) + body, page, PROT_NONE);
#endif
    // Aligned to the end, not the start: in that example data_ is base_ + 3192, so data_ + 5000 is
    // the guard page. The pointer is therefore only as aligned as the size allows.
    data_ = static_cast<std::uint8_t*>(base_) + body - size;
}

GuardedBuffer::~GuardedBuffer()
{
    if (!base_)
        return;
#if defined(_WIN32)
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
}

} // namespace qtest
