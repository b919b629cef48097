// What a description parser's fuzz target asks of whatever it accepts: a
// broken promise stops the run with its name.
#ifndef QUORL_FUZZ_REQUIRE_H
#define QUORL_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

namespace qfuzz {

inline void Require(bool ok, const char* what)
{
    if (!ok) {
        std::printf("accepted a description that breaks: %s\n", what);
        std::abort();
    }
}

} // namespace qfuzz

#endif
