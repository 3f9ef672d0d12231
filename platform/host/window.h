// The window front end: the console's screen in a window of its own, driven from the keyboard or a gamepad.
#pragma once
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/front_end.h"
#include "host/glyph_atlas.h"
#include "os/display.h"

namespace hzn::host {

/// Owns an SDL window while it lives. Its own thread handles the window's events and draws: the program's
/// thread only hands it frames, so moving, resizing or closing the window works while an operation runs.
/// The screen is drawn with the cell glyphs at the console's 1280x720, with a status line below, scaled to
/// the window; F11 toggles fullscreen. Keys are those of the terminal front end; gamepads come and go, the
/// first connected drives the controller. Closing the window (or SIGINT) asks the program to quit; a
/// second time stops it at once. Only one Window may exist at a time.
class Window : public FrontEnd {
  public:
    /// Fails, saying why in `err`, when there is no display or the window cannot be made.
    static std::unique_ptr<Window> open(GlyphAtlas glyphs, std::string& err);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    /// Hands the frame to the window's thread; returns at once.
    void present(const os::Screen& screen) override;
    void close() override;

  private:
    struct Shared;
    explicit Window(GlyphAtlas glyphs);
    u64 heldNow() override;
    void wake();
    void loop(std::promise<std::string>& started); // the window's thread
    void onInterrupt();

    GlyphAtlas glyphs_;
    std::unique_ptr<Shared> shared_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

} // namespace hzn::host
