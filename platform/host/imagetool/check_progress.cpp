/*
 * Renders a status line for a running image check from counters kept in the object. draw() limits
 * its own rate, takes skipped bytes off the total and passes the numbers to line(), which does the
 * formatting.
 */
#include "host/imagetool/check_progress.h"

namespace hzn::host::imagetool {

namespace {
constexpr auto kRedraw = std::chrono::milliseconds(200);
} // namespace

// Setting last_ one interval back lets the first draw() through at once.
CheckProgress::CheckProgress(size_t images, u64 totalBytes, bool enabled)
    : found_(images), total_(totalBytes), enabled_(enabled), start_(std::chrono::steady_clock::now()),
      last_(start_ - kRedraw) {}

std::string CheckProgress::line(size_t done, size_t images, u64 read, u64 total, double seconds) {
    const double rate = seconds > 0 ? double(read) / seconds : 0;
    std::string s = std::to_string(done) + " of " + std::to_string(images) + " images, " + humanBytes(read) +
                    " of " + humanBytes(total) + ", " + humanBytes(u64(rate)) + "/s, ";
    // The subtraction is unsigned and would wrap once read passes total. With 300 of 900 bytes
    // read in 10 s, the rate is 30 and 20 s are left.
    s += rate > 0 && total >= read ? timeLeft(double(total - read) / rate) + " left" : "-- left";
    return s;
}

void CheckProgress::draw() {
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kRedraw) {
        return;
    }
    last_ = now;
    const u64 skipped = skipped_.load(std::memory_order_relaxed);
    const u64 total = total_ > skipped ? total_ - skipped : 0;
    const std::string l = line(images_, found_, read_.load(std::memory_order_relaxed), total,
                               std::chrono::duration<double>(now - start_).count());
    line_.show("checking: " + l);
}

void CheckProgress::clear() {
    line_.clear();
}

} // namespace hzn::host::imagetool
