// Entry point of the suites that need OpenGL: one context for the process,
// made before any test runs; the library loaded as a host loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "gl_context.h"
#include "gl_recorder.h"
#include "quorl_api.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string error;
    if (!qtest::LoadQuorl(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!qtest::EnsureGlContext(&error)) {
        std::fprintf(stderr, "no OpenGL context: %s\n", error.c_str());
        return 2;
    }
    if (!qtest::InstallGlRecorder(&error)) {
        std::fprintf(stderr, "GL recorder: %s\n", error.c_str());
        return 2;
    }
    std::printf("OpenGL: %s\n", qtest::GlRendererName().c_str());
    return RUN_ALL_TESTS();
}
