// The display: presents the frames the system library hands it, and paces them by vertical sync.
#include "os/display.h"

#include <cerrno>
#include <ctime>

namespace hzn::os {

Display::Display(VsyncMode mode) : mode_(mode) {}

void Display::present(const Screen& frame) {
    front_ = frame;
    ++presentCount_;
    if (onPresent) {
        onPresent(front_);
    }
}

// Real vertical sync: sleep until the next tick of a 60 Hz clock on the monotonic time line. The sleep is
// to an absolute time, so a frame that took part of a period waits only for the rest of it.
void Display::waitForVsync() {
    if (mode_ != VsyncMode::Real) {
        return;
    }
    constexpr s64 kSecond = 1000000000;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const s64 nowNs = s64(now.tv_sec) * kSecond + now.tv_nsec;
    const s64 tick = nowNs / kSecond * 60 + (nowNs % kSecond) * 60 / kSecond;
    const s64 next = tick + 1;
    nextVsyncNs_ = next / 60 * kSecond + (next % 60) * kSecond / 60;
    const timespec target{time_t(nextVsyncNs_ / kSecond), long(nextVsyncNs_ % kSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

} // namespace hzn::os
