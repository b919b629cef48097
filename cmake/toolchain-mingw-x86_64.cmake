# 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64). Programs built
# here run under Wine; see toolchain-mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
