// What SIGINT, SIGTERM and SIGHUP do to an image command. One policy for every command: the signal ends
// the process with status 128 + the signal, after removing the file being written that is not yet
// published; a command that can stop cleanly (check) is first only asked to, and a second signal ends it.
#pragma once
#include <csignal>

namespace cardimages {

/// Handlers of the three signals installed for a while: a signal the caller ignores (nohup, a background
/// job) stays ignored, and the handlers there were before are put back at the end.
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

/// From construction to destruction, the signals (those not ignored) follow the policy above.
class SignalPolicy {
  public:
    enum class First {
        Ends,       ///< the first signal ends the process ("interrupted")
        AsksToStop, ///< the first is noted (stopSignal()), the second ends the process
    };
    explicit SignalPolicy(First first);
    ~SignalPolicy();
    SignalPolicy(const SignalPolicy&) = delete;
    SignalPolicy& operator=(const SignalPolicy&) = delete;

    /// The signal that asked to stop, or 0. Safe to ask from any thread.
    static int stopSignal();

    /// The file `name` in the directory `dir` is removed before a signal ends the process, until
    /// keepOnExit(). `name` must fit NAME_MAX; the caller holds the signals back while it calls either.
    static void removeOnExit(int dir, const char* name);
    static void keepOnExit();

  private:
    SignalHandlers handlers_;
};

} // namespace cardimages
