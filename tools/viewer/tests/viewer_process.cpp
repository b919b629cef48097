/*
 * Runs the viewer program as a child process and collects how it ended and what it printed.
 * StartViewer prepares arguments and environment, then forks and execs; FinishViewer polls until
 * the child ends or time runs out, and only then reads the log. RunViewer chains the two, while
 * separate calls let a test act on the running process.
 */
#include "viewer_process.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qcheck {

pid_t StartViewer(const ViewerLaunch& launch)
{
    // Made before the fork: between fork and exec the child of a process
    // with threads may only make async-signal-safe calls (an allocation
    // there can wait forever on a lock another thread held, as under
    // valgrind).
    std::vector<char*> argv{const_cast<char*>(QUORL_VIEW_PROGRAM)};
    for (const std::string& a : launch.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string tmpVar = "TMPDIR=" + launch.tmp;
    std::string asanVar = "ASAN_OPTIONS=";
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        // Dropped here so that the child sees a single TMPDIR, the one added below.
        if (std::strncmp(*e, "TMPDIR=", 7) == 0)
            continue;
        if (!launch.leakCheck && std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            // Inherited options are kept and extended: "ASAN_OPTIONS=a=1" becomes
            // "ASAN_OPTIONS=a=1:detect_leaks=0".
            asanVar = std::string(*e) + ":";
            continue;
        }
        envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(tmpVar.c_str()));
    if (!launch.leakCheck) {
        asanVar += "detect_leaks=0";
        envp.push_back(const_cast<char*>(asanVar.c_str()));
    }
    envp.push_back(nullptr);
    // Soft and hard limit are equal, so an unprivileged child cannot raise it again.
    const rlimit limit{launch.fileLimit, launch.fileLimit};
    const pid_t pid = fork();
    if (pid == 0) {
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(126);
        // An ignored signal stays ignored across exec, so the oversized write returns EFBIG.
        if (launch.writesFail)
            std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both streams share one open file and its offset, so neither overwrites the other.
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

ViewerRun FinishViewer(pid_t pid, const std::string& log, double seconds)
{
    ViewerRun r;
    // Must come first: -1 would make waitpid take any child and kill signal every process it may.
    if (pid < 0)
        return r;
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(seconds)) {
            kill(pid, SIGKILL);
            // Reaps the killed child and fills status, giving code 137 (128 + 9).
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.signalled = WIFSIGNALED(status);
    r.code = r.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    r.output = FileText(log);
    return r;
}

ViewerRun RunViewer(const ViewerLaunch& launch, double seconds)
{
    return FinishViewer(StartViewer(launch), launch.log, seconds);
}

std::string FileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace qcheck
