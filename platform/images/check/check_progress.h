// Progress of a check over many images on standard error, when that is a terminal: images done of those
// found, bytes read of those to read, speed and time left on one line, redrawn by the thread that prints
// the results and cleared before each of them.
#pragma once
#include <atomic>
#include <string>

#include "images/output/progress.h"
#include "hzn/types.h"

namespace cardimages {

class CheckProgress {
  public:
    /// Shows nothing when `enabled` is false. `totalBytes`: the size of every image to read.
    CheckProgress(size_t images, u64 totalBytes, bool enabled);
    CheckProgress(const CheckProgress&) = delete;
    CheckProgress& operator=(const CheckProgress&) = delete;

    /// From any thread: bytes read.
    void read(u64 bytes) { read_.fetch_add(bytes, std::memory_order_relaxed); }
    /// From any thread: bytes that will not be read after all (an image found in the cache, one abandoned
    /// or cut short).
    void skip(u64 bytes) { skipped_.fetch_add(bytes, std::memory_order_relaxed); }
    /// From any thread: bytes to hash beyond those of the images (the padding of their full forms).
    void expect(u64 bytes) { expected_.fetch_add(bytes, std::memory_order_relaxed); }

    /// From the printing thread: an image was delivered.
    void imageDone() { images_++; }
    /// Redraws the line (at most a few times a second).
    void draw();
    /// Clears the line, before output goes to the terminal.
    void clear();

    /// The line as draw() shows it.
    static std::string line(size_t done, size_t images, u64 read, u64 total, double seconds);

  private:
    size_t found_, images_ = 0;
    u64 total_;
    std::atomic<u64> read_{0}, skipped_{0}, expected_{0};
    bool enabled_;
    StatusLine line_;
    RedrawPace pace_{true};
};

} // namespace cardimages
