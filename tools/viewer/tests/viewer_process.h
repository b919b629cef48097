// quorl-view run from a test as a user runs it: its own process, a folder
// and a temporary folder of the test's, every file it writes bounded, and
// killed when it takes too long, so that a fault gives a failed test and not
// a hung or full machine. POSIX only.
#ifndef QUORL_VIEW_VIEWER_PROCESS_H
#define QUORL_VIEW_VIEWER_PROCESS_H

#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace qcheck {

struct ViewerLaunch {
    std::vector<std::string> args;
    std::string tmp; // its TMPDIR
    std::string log; // its standard output and error, together
    std::string cwd; // where it runs (empty: here)
    rlim_t fileLimit = rlim_t(64) << 20;
    // A write past the limit fails (as on a full disk) instead of killing
    // it with SIGXFSZ.
    bool writesFail = false;
    // Under AddressSanitizer, no leak check at its exit: LeakSanitizer's
    // tracer has crashed there (signal 11, exit 1) while the viewer's
    // transfer threads were ending. Its accesses are still checked.
    bool leakCheck = true;
};

// The process, or -1 when it could not be started.
pid_t StartViewer(const ViewerLaunch& launch);

struct ViewerRun {
    int code = -1;          // its exit status, or 128 + the signal
    bool signalled = false; // ended by a signal (the timeout's SIGKILL too)
    std::string output;     // the log
    double seconds = 0;
};

// Waits for `pid` to end, killing it after `seconds`.
ViewerRun FinishViewer(pid_t pid, const std::string& log, double seconds);

// Starts it and waits.
ViewerRun RunViewer(const ViewerLaunch& launch, double seconds);

// The whole of a file ("" when it cannot be read).
std::string FileText(const std::string& path);

} // namespace qcheck

#endif
