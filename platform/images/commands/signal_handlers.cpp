#include "images/commands/signal_handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "images/output/exit_status.h"

namespace cardimages {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> stopBy{0};
std::atomic<bool> firstAsks{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read and written by a signal handler");

// The file not yet published that a signal removes: a name in a directory, set only while it exists.
volatile sig_atomic_t removeDir = -1;
char removeName[NAME_MAX + 1];

void writeMessage(const char* text, size_t size) {
    [[maybe_unused]] const ssize_t n = ::write(2, text, size);
}

extern "C" void onSignal(int sig) {
    const bool again = stopBy.exchange(sig) != 0;
    const bool asks = firstAsks.load();
    if (asks && !again) {
        return;
    }
    if (removeDir >= 0) {
        ::unlinkat(removeDir, removeName, 0);
    }
    // Written with write(2), the one output a signal handler may use: the prefix is the message sink's.
    static const char kInterrupted[] = "carddump: interrupted\n";
    static const char kAgain[] = "carddump: interrupted again, stopping at once\n";
    if (asks) {
        writeMessage(kAgain, sizeof kAgain - 1);
    } else {
        writeMessage(kInterrupted, sizeof kInterrupted - 1);
    }
    ::_exit(exit_status::signalled(sig));
}

} // namespace

SignalHandlers::SignalHandlers(void (*handler)(int)) {
    for (int i = 0; i < 3; i++) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        if (::sigaction(kSignals[i], nullptr, &old_[i]) == 0 && old_[i].sa_handler != SIG_IGN) {
            installed_[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
        }
    }
}

SignalHandlers::~SignalHandlers() {
    for (int i = 0; i < 3; i++) {
        if (installed_[i]) {
            ::sigaction(kSignals[i], &old_[i], nullptr);
        }
    }
}

// The flag is cleared and the mode set before the handlers go in.
SignalPolicy::SignalPolicy(First first)
    : handlers_((stopBy = 0, firstAsks = first == First::AsksToStop, onSignal)) {}

SignalPolicy::~SignalPolicy() = default;

int SignalPolicy::stopSignal() {
    return stopBy.load(std::memory_order_relaxed);
}

void SignalPolicy::removeOnExit(int dir, const char* name) {
    std::strncpy(removeName, name, sizeof removeName - 1);
    removeName[sizeof removeName - 1] = '\0';
    removeDir = dir;
}

void SignalPolicy::keepOnExit() {
    removeDir = -1;
}

} // namespace cardimages
