// The library's OpenGL calls written out by hand: what the benchmarks hold
// the library against, so that a ratio shows the library's own overhead and
// nothing else. They must track library/quorl.cpp call for call. Out of line
// and in their own file so that callgrind can count each function by name.
#ifndef QUORL_BENCH_HAND_GL_H
#define QUORL_BENCH_HAND_GL_H

#include "system_gl.h"

#include <vector>

namespace qbench {

// The upload's save and restore of the host's pixel-store state: the push,
// the check that it saved anything, the unpack settings the upload reads
// with (`rowLength` 0 for tightly packed rows); then the pop. False when the
// push raised an error (and so saved nothing to pop).
bool SavePixelStore(GLint rowLength);
void RestorePixelStore();

// One texture as QuorlSetBlockPtr makes it, from `pixels` in `format` with
// `rowLength` pixels per row (0: tight). Without `saveRestore` the host's
// pixel store is used as it stands. 0 when the driver made none.
GLuint HandUpload(GLsizei width, GLsizei height, GLenum format, GLint rowLength, const void* pixels,
                  bool saveRestore = true);

struct HandBlock {
    GLuint name;
    unsigned int x, y, w, h, tw, th;
};

// QuorlDraw of an image `height` pixels high with the default placement and
// a scale of (sx, sy) units per pixel.
void HandDraw(const std::vector<HandBlock>& blocks, unsigned int height, float sx, float sy);

} // namespace qbench

#endif
