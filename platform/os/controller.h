// The first controller.
#pragma once
#include <functional>

#include "hzn/types.h"

namespace hzn::os {

/// Where the buttons come from: a script, the terminal's keyboard, a test.
class InputSource {
  public:
    virtual ~InputSource() = default;
    /// The buttons held at the next scan.
    virtual u64 nextScan() = 0;
    /// True once the source has nothing more to give and the program should quit.
    virtual bool exhausted() const { return false; }
};

class Controller {
  public:
    void setSource(InputSource* source) { source_ = source; }
    InputSource* source() const { return source_; }
    void scan(); ///< Samples the source: held = next set, down = held and not held before.
    u64 keysDown() const { return down_; }
    u64 keysHeld() const { return held_; }
    u64 scanCount() const { return scans_; }

  private:
    InputSource* source_ = nullptr;
    u64 held_ = 0, down_ = 0, scans_ = 0;
};

/// The applet's state: whether the system asked the program to quit.
class Applet {
  public:
    void requestQuit() { quit_ = true; }
    bool quitRequested() const { return quit_; }

  private:
    volatile bool quit_ = false;
};

} // namespace hzn::os
