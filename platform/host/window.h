// The window front end: the console's screen in a window of its own, driven from the keyboard or a gamepad.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/front_end.h"
#include "host/glyph_atlas.h"
#include "os/display.h"

struct SDL_Window;

namespace hzn::host {

/// Owns an SDL window while it lives. Its own thread handles the window's events and draws: the program's
/// thread only hands it frames, so moving, resizing or closing the window works while an operation runs.
/// The screen is drawn with the cell glyphs at the console's 1280x720, with a status line below, scaled to
/// the window; F11 toggles fullscreen. Keys are those of the terminal front end; gamepads come and go, the
/// first connected drives the controller. Closing the window (or SIGINT) asks the program to quit; a
/// second time stops it at once. Only one Window may exist at a time.
class Window : public FrontEnd {
  public:
    /// Connects to the display and makes the window (hidden until its first frame is drawn, which the
    /// window's thread goes on to do while the program starts). Fails, saying why in `err`, when there is
    /// no display, when the display does not answer within a few seconds, or when the font or the window
    /// cannot be had. SIGINT, SIGTERM or SIGHUP end the wait for the display at once: it then fails with
    /// `stoppedBy` set to the signal.
    static std::unique_ptr<Window> open(std::string& err, int& stoppedBy);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    /// Hands the frame to the window's thread; returns at once.
    void present(const os::Screen& screen) override;
    void close() override;
    /// Why the window could not draw after it opened (the program was then asked to quit); empty if it could.
    std::string failure() const override;

  private:
    struct Shared;
    struct Startup;
    Window();
    u64 heldNow() override;
    void wake();
    void loop(SDL_Window* window); // the window's thread, once the window is made
    void onInterrupt();

    GlyphAtlas glyphs_;
    std::unique_ptr<Shared> shared_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

} // namespace hzn::host
