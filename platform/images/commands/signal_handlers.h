// Handlers of the signals that ask a command to end (SIGINT, SIGTERM, SIGHUP), installed for a while: a
// signal the caller ignores (nohup, a background job) stays ignored, and the handlers there were before are
// put back at the end.
#pragma once
#include <csignal>

namespace cardimages {

class SignalHandlers {
  public:
    explicit SignalHandlers(void (*handler)(int));
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

  private:
    struct sigaction old_[3];
    bool installed_[3] = {};
};

} // namespace cardimages
