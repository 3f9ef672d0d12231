/*
 * Formats amounts and times and keeps one status line on standard error up to date.
 * Progress::advance adds up the bytes, asks RedrawPace whether a drawing is due and hands the
 * finished text to StatusLine, so frequent small calls cost little output.
 */
#include "images/output/progress.h"

#include <unistd.h>

#include <cstdio>

namespace cardimages {

namespace {
constexpr auto kRedraw = std::chrono::milliseconds(200);
} // namespace

// Divides by 1024 until the value fits: 1536 gives "1.5 KiB". TiB is the last unit, so larger
// values just grow, as in "2048.0 TiB".
std::string humanBytes(std::uint64_t n) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) {
        return std::to_string(n) + " bytes";
    }
    double v = double(n) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

bool Progress::wanted(bool quiet) {
    return !quiet && ::isatty(STDERR_FILENO) == 1;
}

std::string speedAndTimeLeft(std::uint64_t done, std::uint64_t total, double seconds) {
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    return humanBytes(std::uint64_t(rate)) + "/s, " +
           (rate > 0 && total >= done ? timeLeft(double(total - done) / rate) : "--") + " left";
}

// Setting the last drawing one period back makes the first due() true at once.
RedrawPace::RedrawPace(bool atOnce)
    : start_(std::chrono::steady_clock::now()), last_(atOnce ? start_ - kRedraw : start_) {}

bool RedrawPace::due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kRedraw) {
        return false;
    }
    last_ = now;
    return true;
}

double RedrawPace::seconds() const {
    return std::chrono::duration<double>(last_ - start_).count();
}

Progress::Progress(std::string label, std::uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled) {}

Progress::~Progress() {
    finish();
}

// Bytes are counted even when nothing is drawn, so the next drawing has the full amount. A total
// of 0 shows 100% and avoids a division by zero.
void Progress::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!enabled_ || !pace_.due()) {
        return;
    }
    const int percent = total_ ? int(done_ * 100 / total_) : 100;
    line_.show(label_ + ": " + humanBytes(done_) + " of " + humanBytes(total_) + ", " +
               std::to_string(percent) + "%, " + speedAndTimeLeft(done_, total_, pace_.seconds()));
}

void Progress::finish() {
    line_.clear();
}

void StatusLine::show(const std::string& text) {
    // Returns to the first column and erases to the line's end, so a shorter text leaves no
    // remains of a longer one.
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void StatusLine::clear() {
    // Makes repeated calls harmless, as finish() and the destructors both end up here.
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

// Rounds to whole seconds first, so 59.6 becomes "1 min 0 s"; from an hour on seconds are dropped,
// and 3725 gives "1 h 2 min".
std::string timeLeft(double seconds) {
    const long s = long(seconds + 0.5);
    if (s >= 3600) {
        return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
    }
    return s >= 60 ? std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s"
                   : std::to_string(s) + " s";
}

} // namespace cardimages
