/*
 * Turns a failed condition into one line of text, with the path cut to its last component, and
 * sends it to stderr and, on Windows, to the debugger.
 */
#include "debug_report.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace ArdoQuorl {

namespace {
// __FILE__ carries the build's path; the report names the source file alone.
const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}
} // namespace

void DebugReport(const char* condition, const char* file, int line)
{
    // Longer reports are cut at 511 characters and stay terminated, losing the end of the line.
    char text[512];
    std::snprintf(text, sizeof text, "Quorl assertion failed: %s, file %s, line %d\n", condition,
                  BaseName(file), line);
    std::fputs(text, stderr);
    std::fflush(stderr);
#if defined(_WIN32)
    OutputDebugStringA(text);
#endif
}

} // namespace ArdoQuorl
