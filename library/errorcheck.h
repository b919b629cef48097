#ifndef QUORL_ERRORCHECK_H
#define QUORL_ERRORCHECK_H

namespace ArdoQuorl {

// Reads and clears every pending OpenGL error flag, with one debug report for
// each; the error values themselves are not kept. True when any flag was set.
bool CheckGLError();

} // namespace ArdoQuorl

#endif
