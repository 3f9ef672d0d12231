/*
 * Worker threads add to atomic byte counters, and the printing thread combines them into one
 * status line when a redraw is due.
 */
#include "images/check/check_progress.h"

namespace cardimages {

CheckProgress::CheckProgress(size_t images, std::uint64_t totalBytes, bool enabled)
    : found_(images), total_(totalBytes), enabled_(enabled) {}

std::string CheckProgress::line(size_t done, size_t images, std::uint64_t read, std::uint64_t total,
                                double seconds) {
    return std::to_string(done) + " of " + std::to_string(images) + " images, " + humanBytes(read) + " of " +
           humanBytes(total) + ", " + speedAndTimeLeft(read, total, seconds);
}

void CheckProgress::draw() {
    if (!enabled_ || !pace_.due()) {
        return;
    }
    const std::uint64_t skipped = skipped_.load(std::memory_order_relaxed);
    const std::uint64_t all = total_ + expected_.load(std::memory_order_relaxed);
    // With 100 bytes of images, 20 expected and 30 skipped, the total is 90. The values are
    // unsigned, so a skip above the sum gives 0 where a plain subtraction would wrap.
    const std::uint64_t total = all > skipped ? all - skipped : 0;
    const std::string l =
        line(images_, found_, read_.load(std::memory_order_relaxed), total, pace_.seconds());
    line_.show("checking: " + l);
}

void CheckProgress::clear() {
    line_.clear();
}

} // namespace cardimages
