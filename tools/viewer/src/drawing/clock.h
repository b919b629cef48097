// One monotonic clock for the viewer's timings and time budgets.
#ifndef QUORL_VIEW_CLOCK_H
#define QUORL_VIEW_CLOCK_H

#include <chrono>

namespace qview {

// Seconds, never falling.
inline double Now()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Now() when it was first called: main calls it first thing, which makes
// it the program's start.
inline double StartedAt()
{
    static const double t = Now();
    return t;
}

} // namespace qview

#endif
