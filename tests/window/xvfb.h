// A virtual X display (Xvfb) of its own for a test, and the window tests' shared helpers.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

/// A window manager running on a display, stopped when this goes away.
class WindowManager {
  public:
    /// Starts `program` (looked up on PATH) on `display`; nothing, saying why in `err`, when it cannot be
    /// run. Whether it took the display is for the caller to see.
    static std::optional<WindowManager> start(const std::string& program, const std::string& display,
                                              std::string& err);
    WindowManager(WindowManager&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    WindowManager(const WindowManager&) = delete;
    ~WindowManager();

  private:
    explicit WindowManager(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

/// True when `program` is an executable file in a directory of PATH.
bool onPath(const std::string& program);

/// Changes to the environment: a variable and its value, or no value to remove it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// Starts `argv` (argv[0] looked up on PATH) with the environment changed so, its standard output on
/// /dev/null, its standard error in the file `errPath` (empty: /dev/null) and, when `passFd` >= 0, that
/// descriptor as its 3. The process id; -1 when it cannot fork.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& errPath = "",
            int passFd = -1);

/// The environment for carddump --window on `display`.
EnvChanges windowProgramEnv(const std::string& display);

/// True when the rectangle of `img` at (x, y) holds exactly the same pixels as `expected`.
bool samePixelsAt(const hzn::host::Image& img, int x, int y, const hzn::host::Image& expected);
/// The same at (0, 0).
bool samePixels(const hzn::host::Image& img, const hzn::host::Image& expected);
/// The rectangle of `img` at (x, y), `width` x `height` (which must lie within it).
hzn::host::Image crop(const hzn::host::Image& img, int x, int y, int width, int height);

/// The colour of the top left pixel of cell (row, col): the colour behind the cell's text.
u32 paperOf(const hzn::host::Image& img, int row, int col);

} // namespace wintest
