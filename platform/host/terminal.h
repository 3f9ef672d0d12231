// The terminal front end: shows the console in the terminal and turns key presses into controller input.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/terminal_frame.h"
#include "host/terminal_keys.h"
#include "os/controller.h"
#include "os/display.h"

namespace hzn::host {

/// Owns the terminal on standard input and output while it lives: raw mode, the alternate screen, no
/// cursor. The terminal is given back as it was on every way out: destruction, exit(), SIGTERM, SIGHUP,
/// SIGQUIT and crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT re-raised after the restore). Ctrl-C, as a
/// key or as SIGINT, asks the program to quit; a second one stops it at once.
///
/// A reader thread waits on the keyboard (never spinning) and queues the keys; each scan takes one press,
/// held for that scan only. Only one Terminal may exist at a time.
class Terminal : public os::InputSource {
  public:
    static std::unique_ptr<Terminal> open(std::string& err);
    ~Terminal() override;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    /// Shows a presented frame: only the cells that changed are written. Called on the program's thread.
    void present(const os::Screen& screen);
    /// Gives the terminal back now (also done by the destructor).
    void close();

    u64 nextScan() override;

    // Called on the thread that scans, before the scan that follows the key.
    std::function<void()> onQuit;
    std::function<void()> onToggleCard;
    std::function<void(size_t)> onInsertCard;
    /// The right end of the legend (the card slot's state); read at each presentation.
    std::function<std::string()> status;

  private:
    Terminal() = default;
    void readerLoop();
    void drawLocked(bool everything);
    void queue(const KeyEvent& ev);

    std::mutex drawMutex_;
    os::Screen latest_{};
    std::string legend_;
    FrameRenderer renderer_;
    bool tooSmall_ = false;
    int columns_ = 0, rows_ = 0;

    std::mutex queueMutex_;
    std::deque<KeyEvent> events_;
    u64 lastHeld_ = 0;
    std::atomic<bool> quitAsked_{false}; ///< to be passed on at the next scan
    std::atomic<bool> quitting_{false};  ///< asked once: shown in the legend
    int interrupts_ = 0;                 // reader thread only

    std::thread reader_;
    std::atomic<bool> closed_{false};
};

} // namespace hzn::host
