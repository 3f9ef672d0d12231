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
    /// The pixels of a rectangle of the window (cut to the window); nothing when they cannot be read.
    std::optional<hzn::host::Image> grab(::Window w, int x, int y, int width, int height);
    /// Gives the window the keyboard focus and presses and releases the key (an X keysym name such as
    /// "Down", "Return", "plus"), or the keys of a chord such as "Control_L+l" (pressed in order, let go in
    /// reverse); false when the display has no such key.
    bool typeKey(::Window w, const std::string& keysym);
    /// Paints a rectangle of the window in `rgb` from outside, as another program's drawing would, without
    /// telling the window.
    void fill(::Window w, int x, int y, int width, int height, u32 rgb);
    /// Waits up to `timeout` for a window manager (EWMH) to run on the display.
    bool waitForWindowManager(std::chrono::milliseconds timeout);
    /// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
    void askClose(::Window w);
    /// Resizes the window.
    void resize(::Window w, int width, int height);

  private:
    explicit Connection(Display* dpy) : dpy_(dpy) {}
    Display* dpy_;
};

} // namespace x11probe
