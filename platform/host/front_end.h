// What the terminal and the window front ends share: the queue of key presses, the quit requests and the
// card commands, handed to the program at its input scans.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "host/terminal_keys.h"
#include "os/controller.h"
#include "os/display.h"

namespace hzn::host {

class FrontEnd : public os::InputSource {
  public:
    /// Shows a presented frame. Called on the program's thread.
    virtual void present(const os::Screen& screen) = 0;
    /// Gives the terminal or the window back now (also done by the destructor).
    virtual void close() = 0;
    /// Why the front end stopped showing the program after it opened; empty while it works.
    virtual std::string failure() const { return {}; }

    /// Passes on a quit request and the card commands, then takes the next key press (held for this scan
    /// only) together with what is held down (a gamepad's buttons).
    u64 nextScan() final;

    // Called on the thread that scans, before the scan that follows the key.
    std::function<void()> onQuit;
    std::function<void()> onToggleCard;
    std::function<void(size_t)> onInsertCard;
    /// The right end of the legend (the card slot's state); read at each presentation.
    std::function<std::string()> status;
    /// Called on the front end's own thread just before it stops the program at once (asked to quit twice).
    std::function<void()> onStopNow;

  protected:
    /// Queues a press or a card command (any thread).
    void queue(const KeyEvent& ev);
    /// The program is asked to quit at its next scan (any thread).
    void askQuit();
    /// Ctrl-C or the like: the first one asks the program to quit; true from the second on, when the
    /// front end must stop the program at once.
    bool interrupt();
    /// The right end of the legend: the slot's state, or that the program quits and how to stop it now.
    std::string statusText(std::string_view stopNow) const;
    /// Buttons held down at this moment, besides the key presses (any thread).
    virtual u64 heldNow() { return 0; }

  private:
    std::mutex queueMutex_;
    std::deque<KeyEvent> events_;
    u64 lastHeld_ = 0;
    std::atomic<bool> quitAsked_{false}; ///< to be passed on at the next scan
    std::atomic<bool> quitting_{false};  ///< asked once: shown in the legend
    std::atomic<int> interrupts_{0};
};

} // namespace hzn::host
