// Progress of a check over many images on standard error, when that is a terminal: images done of those
// found, bytes read of those to read, speed and time left on one line, redrawn by the thread that prints
// the results and cleared before each of them.
#pragma once
#include <atomic>
#include <string>

#include "images/output/progress.h"
#include <cstdint>

namespace cardimages {

class CheckProgress {
  public:
    /// Shows nothing when `enabled` is false. `totalBytes`: the size of every image to read.
    CheckProgress(size_t images, std::uint64_t totalBytes, bool enabled);
    CheckProgress(const CheckProgress&) = delete;
    CheckProgress& operator=(const CheckProgress&) = delete;

    /// From any thread: bytes read.
    void read(std::uint64_t bytes) { read_.fetch_add(bytes, std::memory_order_relaxed); }
    /// From any thread: bytes that will not be read after all (an image found in the cache, one abandoned
    /// or cut short).
    void skip(std::uint64_t bytes) { skipped_.fetch_add(bytes, std::memory_order_relaxed); }
    /// From any thread: bytes to hash beyond those of the images (the padding of their full forms).
    void expect(std::uint64_t bytes) { expected_.fetch_add(bytes, std::memory_order_relaxed); }

    /// From the printing thread: an image was delivered.
    void imageDone() { images_++; }
    /// Redraws the line (at most a few times a second).
    void draw();
    /// Clears the line, before output goes to the terminal.
    void clear();

    /// The line as draw() shows it.
    static std::string line(size_t done, size_t images, std::uint64_t read, std::uint64_t total,
                            double seconds);

  private:
    size_t found_, images_ = 0;
    std::uint64_t total_;
    std::atomic<std::uint64_t> read_{0}, skipped_{0}, expected_{0};
    bool enabled_;
    StatusLine line_;
    RedrawPace pace_{true};
};

} // namespace cardimages
