#include "images/commands/signal_handlers.h"

namespace cardimages {

namespace {
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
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

} // namespace cardimages
