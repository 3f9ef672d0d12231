/*
 * Turns the first stop signal into a flag the program can poll through signal(), and ends the
 * process on the second. The constructor installs the handler and the destructor puts the previous
 * actions back.
 */
#include "host/imagetool/check_stop.h"

#include <unistd.h>

#include <atomic>

namespace hzn::host::imagetool {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Zero means no signal yet.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

extern "C" void askToStop(int sig) {
    // The exchange lets just one signal see zero, even if handlers interrupt each other. A second
    // SIGINT exits with 128 + 2 = 130.
    if (stopSignal.exchange(sig) != 0) {
        static const char msg[] = "carddump: interrupted again, stopping at once\n";
        [[maybe_unused]] const ssize_t n = ::write(2, msg, sizeof msg - 1);
        ::_exit(128 + sig);
    }
}

} // namespace

StopOnSignal::StopOnSignal() {
    // Cleared before the handlers go in, so an earlier stop does not count.
    stopSignal = 0;
    for (int i = 0; i < 3; i++) {
        struct sigaction sa = {};
        sa.sa_handler = askToStop;
        sigemptyset(&sa.sa_mask);
        // A signal the caller ignores (nohup, a background job) stays ignored.
        if (::sigaction(kSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN) {
            installed_[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
        }
    }
}

StopOnSignal::~StopOnSignal() {
    for (int i = 0; i < 3; i++) {
        if (installed_[i]) {
            ::sigaction(kSignals[i], &old_[i], nullptr);
        }
    }
}

int StopOnSignal::signal() {
    return stopSignal.load(std::memory_order_relaxed);
}

} // namespace hzn::host::imagetool
