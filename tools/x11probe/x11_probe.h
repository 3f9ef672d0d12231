// Looks at and drives a program's window on an X display from outside, as a person at it would: finds
// the window, reads its pixels, types keys into it and asks it to close. For tests, benchmarks and the
// README's pictures.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <X11/Xlib.h>

#include "host/screen_image.h"

namespace x11probe {

class Connection {
  public:
    /// Connects to `display` (e.g. ":5"); empty uses $DISPLAY.
    static std::optional<Connection> open(const std::string& display, std::string& err);
    Connection(Connection&& o) noexcept : dpy_(o.dpy_) { o.dpy_ = nullptr; }
    Connection(const Connection&) = delete;
    ~Connection();

    /// The mapped top-level window titled `title`, waiting up to `timeout` for it to appear.
    std::optional<::Window> findWindow(const std::string& title, std::chrono::milliseconds timeout);
    /// The window's pixels as they are on the screen; nothing when it cannot be read.
    std::optional<hzn::host::Image> grab(::Window w);
    /// Gives the window the keyboard focus and presses and releases the key (an X keysym name such as
    /// "Down", "Return", "plus"); false when the display has no such key.
    bool typeKey(::Window w, const std::string& keysym);
    /// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void askClose(::Window w);
    /// Resizes the window.
    void resize(::Window w, int width, int height);

  private:
    explicit Connection(Display* dpy) : dpy_(dpy) {}
    Display* dpy_;
};

} // namespace x11probe
