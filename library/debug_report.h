// Debug assertion reports: condition text, source file and line of a broken
// contract or an OpenGL error. They exist only in builds configured with
// QUORL_DEBUG_ASSERTIONS and never change what a call returns.
#ifndef QUORL_DEBUG_REPORT_H
#define QUORL_DEBUG_REPORT_H

namespace ArdoQuorl {

// Writes one report line to the standard error stream (and to the debugger on
// Windows) and returns; the call it came from carries on.
void DebugReport(const char* condition, const char* file, int line);

} // namespace ArdoQuorl

#if defined(QUORL_DEBUG_ASSERTIONS) && QUORL_DEBUG_ASSERTIONS
#define QUORL_ASSERT(cond) ((cond) ? (void)0 : ::ArdoQuorl::DebugReport(#cond, __FILE__, __LINE__))
#else
#define QUORL_ASSERT(cond) ((void)0)
#endif

#endif
