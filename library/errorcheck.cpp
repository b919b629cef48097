#include "errorcheck.h"

#include "debug_report.h"
#include "gl_api.h"

namespace ArdoQuorl {

namespace {
// OpenGL keeps at most one flag per error code, so a handful of reads clears
// them all. A context that answers with an error on every read (lost, or not
// current under some drivers) must not hang the host in this loop.
constexpr int kMaxErrorReads = 16;
} // namespace

bool CheckGLError()
{
    int reads = 0;
    for (GLenum e = glGetError(); e != GL_NO_ERROR && reads < kMaxErrorReads; e = glGetError()) {
        ++reads;
        QUORL_ASSERT(!"GL Error occurd!");
    }
    return reads != 0;
}

} // namespace ArdoQuorl
