// Progress of a long read on standard error, when that is a terminal: bytes done, percentage, speed and
// time left on one line, redrawn a few times a second and cleared at the end.
#pragma once
#include <chrono>
#include <string>

#include <cstdint>

namespace cardimages {

/// The one line of progress on standard error: each show() draws it anew in place; clear() (and the
/// destructor) leaves the terminal as it was.
class StatusLine {
  public:
    StatusLine() = default;
    ~StatusLine() { clear(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    void show(const std::string& text);
    void clear();

  private:
    bool shown_ = false;
};

/// "4 s", "2 min 5 s", "1 h 3 min": how long the rest takes.
std::string timeLeft(double seconds);

/// "1.5 MiB/s, 4 s left" ("-- left" while nothing is known): the speed of `done` bytes in `seconds`, and how
/// long the rest of `total` takes at it.
std::string speedAndTimeLeft(std::uint64_t done, std::uint64_t total, double seconds);

/// Paces a progress line: due() says when to draw it again, at most five times a second.
class RedrawPace {
  public:
    /// `atOnce`: the first drawing is due at once, rather than a period after the start.
    explicit RedrawPace(bool atOnce);
    bool due();
    /// Seconds from the start to the last drawing due.
    double seconds() const;

  private:
    std::chrono::steady_clock::time_point start_, last_;
};

class Progress {
  public:
    /// Shows nothing when `enabled` is false.
    Progress(std::string label, std::uint64_t total, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void advance(std::uint64_t bytes);
    /// More work than the total given: `bytes` more.
    void addToTotal(std::uint64_t bytes) { total_ += bytes; }
    /// Clears the line (also done by the destructor).
    void finish();

    /// Whether progress should be shown: standard error is a terminal and --quiet was not given.
    static bool wanted(bool quiet);

  private:
    std::string label_;
    std::uint64_t total_, done_ = 0;
    bool enabled_;
    StatusLine line_;
    RedrawPace pace_{false};
};

/// "1.5 GiB", "300.0 MiB", "512 bytes".
std::string humanBytes(std::uint64_t n);

} // namespace cardimages
