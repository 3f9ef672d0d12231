/*
 * Takes SIGINT, SIGTERM and SIGHUP on a thread of its own, by blocking them and reading them from
 * a signalfd. The thread records the first signal for others to poll and ends the process at the
 * second. An eventfd wakes it when the object is destroyed.
 */
#include "host/signal_watch.h"

#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace hzn::host {

SignalWatch::SignalWatch(std::function<void(int)> stopNow) : stopNow_(std::move(stopNow)) {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set_, sig);
    }
    // Blocked before the signalfd is read, since a signal that is not blocked would take its usual
    // action instead.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    signalFd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ >= 0 && wakeFd_ >= 0) {
        thread_ = std::thread([this] { watch(); });
    }
}

SignalWatch::~SignalWatch() {
    if (thread_.joinable()) {
        const u64 one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (signalFd_ >= 0) {
        ::close(signalFd_);
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
    // A signal that came after the watcher stopped is dropped: the run it would have ended is over.
    const timespec now{0, 0};
    while (::sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalWatch::watch() {
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the signal, so one that arrives together with the wake is left for the
        // destructor to drain.
        if (fds[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) != ssize_t(sizeof info)) {
            continue;
        }
        const int sig = int(info.ssi_signo);
        int expected = 0;
        // Succeeds only while first_ is 0. A second SIGINT falls through and exits with 130 (128 +
        // 2).
        if (first_.compare_exchange_strong(expected, sig)) {
            continue; // asked once: the program quits at its next frame
        }
        if (stopNow_) {
            stopNow_(sig);
        }
        ::_exit(128 + sig);
    }
}

} // namespace hzn::host
