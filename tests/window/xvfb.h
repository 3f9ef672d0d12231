// A virtual X display (Xvfb) of its own for a test, and the window tests' shared helpers.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <sys/types.h>

#include "host/screen_image.h"

namespace wintest {

/// An Xvfb server on a free display number, stopped when this goes away.
class Xvfb {
  public:
    /// Starts it (1600x1000, 24 bits) and waits until it takes connections; says why in `err` when it
    /// cannot.
    static std::optional<Xvfb> start(std::string& err);
    Xvfb(Xvfb&& o) noexcept : pid_(o.pid_), display_(std::move(o.display_)) { o.pid_ = -1; }
    Xvfb(const Xvfb&) = delete;
    ~Xvfb();
    const std::string& display() const { return display_; }

  private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

/// True when the rectangle of `img` holds exactly the same pixels as `expected` at (0, 0).
bool samePixels(const hzn::host::Image& img, const hzn::host::Image& expected);

/// The colour of the top left pixel of cell (row, col): the colour behind the cell's text.
u32 paperOf(const hzn::host::Image& img, int row, int col);

} // namespace wintest
