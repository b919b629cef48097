# 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686). Programs built
# here run under Wine; see toolchain-mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)

# SSE2 is the baseline of the 32-bit build, as MSVC assumes.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
