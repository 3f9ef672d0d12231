// Stopping a check of many images on SIGINT, SIGTERM or SIGHUP: the first such signal is noted, so that no
// further image is begun, the reads under way give up and what was done is still reported; a second one
// ends the process at once. Either way the status is 128 + the signal.
#pragma once
#include "images/commands/signal_handlers.h"

namespace cardimages {

/// From construction to destruction, SIGINT, SIGTERM and SIGHUP (those not ignored) ask to stop.
class StopOnSignal {
  public:
    StopOnSignal();
    ~StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    /// The signal that asked to stop, or 0. Safe to ask from any thread.
    static int signal();

  private:
    SignalHandlers handlers_;
};

} // namespace cardimages
