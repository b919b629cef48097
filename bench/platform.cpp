/*
 * Wraps what differs between Windows and POSIX systems in page-fault counts and raw page
 * allocation, and sets up OpenGL for offscreen drawing through the headless helpers. A context
 * must be current before a Framebuffer is made.
 */
#include "platform.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <psapi.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#endif

namespace qbench {

bool MakeGlContext(std::string* error)
{
    return qheadless::MakeContext(error);
}

std::string GlRenderer()
{
    return qheadless::Renderer();
}

Framebuffer::Framebuffer(int width, int height) : target_(width, height)
{
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, 0, height, -1, 1);
    // Left on the modelview matrix at identity, which the drawing code then pushes and transforms.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

#if defined(_WIN32)

std::uint64_t PageFaults()
{
    // Wine leaves the count at 0; the Linux process under it knows it, and
    // Wine shows Linux's / as drive Z:.
    if (FILE* f = std::fopen("Z:\\proc\\self\\stat", "r")) {
        char buf[1024] = {};
        // One byte short of the buffer, to leave room for the terminator.
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        // Fields after the command's closing parenthesis: state is field 3,
        // minflt 10 and majflt 12.
        const char* p = std::strrchr(buf, ')');
        unsigned long long v[10] = {};
        // Skipped fields do not count, so 2 means that both figures were read; otherwise the
        // Windows count below is used.
        if (p &&
            std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %llu %*u %llu", &v[0], &v[1]) == 2)
            return v[0] + v[1];
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return 0;
    return pmc.PageFaultCount;
}

void* FreshPages(std::size_t bytes)
{
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void ReleasePages(void* p, std::size_t)
{
    // MEM_RELEASE frees the whole region and demands size 0, so p must be the address FreshPages
    // returned.
    VirtualFree(p, 0, MEM_RELEASE);
}

#else

std::uint64_t PageFaults()
{
    // Covers all threads of the process, so faults taken elsewhere during a measurement count too.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_minflt) + std::uint64_t(u.ru_majflt);
}

void* FreshPages(std::size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED; turned into null to match VirtualAlloc.
    return p == MAP_FAILED ? nullptr : p;
}

void ReleasePages(void* p, std::size_t bytes)
{
    munmap(p, bytes);
}

#endif

} // namespace qbench
