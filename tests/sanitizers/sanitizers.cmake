# Sanitizer builds (the asan and fuzz presets): included by project() through
# CMAKE_PROJECT_INCLUDE, so that the library, the test programs and their
# support code are all instrumented alike.
#
# The library is a shared object linked with --no-undefined and loaded by the
# tests with dlopen: the sanitizer runtime must therefore be the shared one,
# in the library and in every program, found through the build tree's rpath.
set(QUORL_SANITIZE "" CACHE STRING
    "Comma-separated -fsanitize= list for every target (clang only), e.g. address,undefined")

if(QUORL_SANITIZE)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "QUORL_SANITIZE needs clang (the shared sanitizer runtime)")
    endif()
    set(_quorl_san "-fsanitize=${QUORL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all")
    # Third-party headers compiled into our programs, spared single checks
    # (each entry there says why).
    string(APPEND _quorl_san " -fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/ubsan.ignorelist")
    string(APPEND CMAKE_C_FLAGS " ${_quorl_san}")
    string(APPEND CMAKE_CXX_FLAGS " ${_quorl_san}")
    add_link_options(-shared-libsan)
    execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
        OUTPUT_VARIABLE _quorl_san_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_quorl_san_dir "${_quorl_san_rt}" DIRECTORY)
    if(NOT EXISTS "${_quorl_san_rt}")
        message(FATAL_ERROR "no shared sanitizer runtime (${_quorl_san_rt}); install libclang-rt-14-dev")
    endif()
    list(APPEND CMAKE_BUILD_RPATH "${_quorl_san_dir}")
    set(QUORL_SANITIZER_RUNTIME "${_quorl_san_rt}")
    # Where the suppressions live, for the test environment (tests/CMakeLists.txt).
    set(QUORL_SANITIZER_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
