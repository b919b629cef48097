#ifndef QUORL_ERRORCHECK_H
#define QUORL_ERRORCHECK_H

namespace ArdoQuorl {

// Reads and clears every pending OpenGL error flag, with one debug report for
// each; the error values themselves are not kept.
void CheckGLError();

} // namespace ArdoQuorl

#endif
