// Headless runs take SIGINT, SIGTERM and SIGHUP the way the terminal front end takes Ctrl-C: the first asks
// the program to quit at its next frame (an operation in progress runs to its end), a second stops it at
// once.
#pragma once
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "os/controller.h"

namespace hzn::host {

/// From construction to destruction the three signals are blocked in the process and taken by a watcher
/// thread. Construct it before any other thread starts, so that every thread inherits the blocked set.
class SignalWatch {
  public:
    /// `stopNow` runs on the watcher thread at the second signal, with its number; the process then exits
    /// with 128 + that number.
    explicit SignalWatch(std::function<void(int)> stopNow);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    /// The first signal taken, or 0.
    int received() const { return first_.load(); }

  private:
    void watch();

    std::function<void(int)> stopNow_;
    sigset_t set_{}, old_{};
    int signalFd_ = -1, wakeFd_ = -1;
    std::atomic<int> first_{0};
    std::thread thread_;
};

/// An input source that ends once a signal was taken: scans see no buttons from then on, and the applet
/// loop is told to quit.
class SignalStoppedInput : public os::InputSource {
  public:
    SignalStoppedInput(os::InputSource& inner, const SignalWatch& watch) : inner_(inner), watch_(watch) {}
    u64 nextScan() override { return watch_.received() != 0 ? 0 : inner_.nextScan(); }
    bool exhausted() const override { return watch_.received() != 0 || inner_.exhausted(); }

  private:
    os::InputSource& inner_;
    const SignalWatch& watch_;
};

} // namespace hzn::host
