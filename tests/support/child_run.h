// Runs of a piece of a test in a child process of its own, and signals sent to it while it runs: for the
// commands that must leave sound files however they are stopped.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

/// Starts `run` in a child process (its standard output and error thrown away); its result is the exit
/// status.
inline pid_t startChild(const std::function<int()>& run) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::_exit(run());
    }
    return pid;
}

/// The exit status of `pid`, or 128 + the signal that ended it.
inline int finishChild(pid_t pid) {
    int w = 0;
    ::waitpid(pid, &w, 0);
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

/// Runs `run` in a child and sends it `sig` after `delay`: its status.
inline int interruptedChild(const std::function<int()>& run, int sig,
                            std::chrono::steady_clock::duration delay) {
    const pid_t pid = startChild(run);
    std::this_thread::sleep_for(delay);
    ::kill(pid, sig);
    return finishChild(pid);
}

} // namespace testsupport
