// The display: the framebuffer the system library presents, frame by frame, and vertical sync.
#pragma once
#include <functional>

#include "hzn/types.h"
#include "os/syscall.h"

namespace hzn::os {

enum class VsyncMode { Instant, Real };

class Display {
  public:
    explicit Display(VsyncMode mode = VsyncMode::Instant);
    void present(const Screen& frame); ///< `frame` is shown; counts a presentation.
    void waitForVsync();               ///< Real: sleeps until the next 1/60 s tick; Instant: returns at once.
    const Screen& presented() const { return front_; }
    u64 presentCount() const { return presentCount_; }
    void setVsyncMode(VsyncMode m) { mode_ = m; }
    /// Called after each presentation (the terminal front end draws then).
    std::function<void(const Screen&)> onPresent;

  private:
    Screen front_{};
    u64 presentCount_ = 0;
    VsyncMode mode_;
    s64 nextVsyncNs_ = 0;
};

} // namespace hzn::os
