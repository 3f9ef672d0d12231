#include "images/check/check_progress.h"

namespace cardimages {

CheckProgress::CheckProgress(size_t images, u64 totalBytes, bool enabled)
    : found_(images), total_(totalBytes), enabled_(enabled) {}

std::string CheckProgress::line(size_t done, size_t images, u64 read, u64 total, double seconds) {
    return std::to_string(done) + " of " + std::to_string(images) + " images, " + humanBytes(read) + " of " +
           humanBytes(total) + ", " + speedAndTimeLeft(read, total, seconds);
}

void CheckProgress::draw() {
    if (!enabled_ || !pace_.due()) {
        return;
    }
    const u64 skipped = skipped_.load(std::memory_order_relaxed);
    const u64 all = total_ + expected_.load(std::memory_order_relaxed);
    const u64 total = all > skipped ? all - skipped : 0;
    const std::string l =
        line(images_, found_, read_.load(std::memory_order_relaxed), total, pace_.seconds());
    line_.show("checking: " + l);
}

void CheckProgress::clear() {
    line_.clear();
}

} // namespace cardimages
