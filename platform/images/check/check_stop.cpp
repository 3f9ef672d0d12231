/*
 * The handler leaves the signal's number in one process-wide atomic, which signal() reads.
 */
#include "images/check/check_stop.h"

#include <unistd.h>

#include <atomic>

namespace cardimages {

namespace {

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by a signal handler");

extern "C" void askToStop(int sig) {
    // exchange() returns the earlier value: 0 for the first signal, which is only noted. A second
    // SIGINT (2) exits with 130, using only calls allowed in a handler.
    if (stopSignal.exchange(sig) != 0) {
        static const char msg[] = "carddump: interrupted again, stopping at once\n";
        [[maybe_unused]] const ssize_t n = ::write(2, msg, sizeof msg - 1);
        ::_exit(128 + sig);
    }
}

} // namespace

// The flag is cleared before the handlers go in.
StopOnSignal::StopOnSignal() : handlers_((stopSignal = 0, askToStop)) {}

StopOnSignal::~StopOnSignal() = default;

int StopOnSignal::signal() {
    return stopSignal.load(std::memory_order_relaxed);
}

} // namespace cardimages
