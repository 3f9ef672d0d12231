// The terminal front end: shows the console in the terminal and turns key presses into controller input.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/front_end.h"
#include "host/terminal_frame.h"
#include "os/display.h"

namespace hzn::host {

/// Owns the terminal on standard input and output while it lives: raw mode, the alternate screen, no
/// cursor. The terminal is given back as it was on every way out: destruction, exit(), SIGTERM, SIGHUP,
/// SIGQUIT and crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT re-raised after the restore). Ctrl-C, as a
/// key or as SIGINT, asks the program to quit; a second one stops it at once.
///
/// A reader thread waits on the keyboard (never spinning) and queues the keys; each scan takes one press,
/// held for that scan only. Only one Terminal may exist at a time.
class Terminal : public FrontEnd {
  public:
    static std::unique_ptr<Terminal> open(std::string& err);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    /// Only the cells that changed are written.
    void present(const os::Screen& screen) override;
    void close() override;

  private:
    Terminal() = default;
    void readerLoop();
    void drawLocked(bool everything);

    std::mutex drawMutex_;
    os::Screen latest_{};
    std::string legend_;
    FrameRenderer renderer_;
    bool tooSmall_ = false;
    int columns_ = 0, rows_ = 0;

    std::thread reader_;
    std::atomic<bool> closed_{false};
};

} // namespace hzn::host
