#include "host/window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <SDL.h>

#include "host/gamepad.h"
#include "cli/quote.h"
#include "host/screen_image.h"
#include "host/screenshot.h"
#include "host/terminal_frame.h"
#include "host/window_keys.h"
#include "host/window_layout.h"
#include "host/window_x11.h"

namespace hzn::host {

namespace {

// The status line under the screen: one row of cells with a little room above and below.
constexpr int kStatusPadding = 4;
constexpr int kStatusHeight = kCellPixels + 2 * kStatusPadding;
constexpr int kPictureWidth = kScreenWidth;
constexpr int kPictureHeight = kScreenHeight + kStatusHeight;
constexpr CellColours kStatusColours{{0xc8, 0xc8, 0xc8}, {0x26, 0x26, 0x26}};

// The terminal's legend, and the window's own key.
const std::string& windowKeys() {
    static const std::string keys = keyLegend() + " F11:full";
    return keys;
}

// With a gamepad connected SDL has to poll it: the events are then looked at this often.
constexpr Uint32 kPadPollMs = 8;
// Without one, the wait for events still ends this often, so that a gamepad plugged in is noticed.
constexpr int kHotplugCheckMs = 500;

struct WindowCloser {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
using WindowPtr = std::unique_ptr<SDL_Window, WindowCloser>;
struct RendererCloser {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureCloser {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

// How long the display has to answer and take the window before --window gives up on it.
constexpr auto kDisplayAnswerLimit = std::chrono::seconds(5);
// How often the wait for the display looks for a stop signal.
constexpr auto kStopSignalCheck = std::chrono::milliseconds(20);
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While the window comes up the stop signals are held back in this thread and in the window's thread (which
// inherits the mask, and keeps it: SDL's handler turns them into a quit event for the program's thread), so
// that the wait for the display can take one at once.
class StopSignalsHeld {
  public:
    StopSignalsHeld() {
        sigemptyset(&set_);
        for (const int s : kStopSignals) {
            sigaddset(&set_, s);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

    /// A stop signal that came meanwhile (it is taken), or 0.
    int take() {
        sigset_t pending;
        sigpending(&pending);
        for (const int s : kStopSignals) {
            if (sigismember(&old_, s) == 0 && sigismember(&pending, s) == 1) {
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, s);
                const timespec now{0, 0};
                sigtimedwait(&one, nullptr, &now);
                return s;
            }
        }
        return 0;
    }

  private:
    sigset_t set_{}, old_{};
};

// The display the environment names, for messages, and SDL's video drivers for it: those whose display is
// named, in SDL's own order. SDL would otherwise go on from a display that fails to drivers that show
// nothing, and run on without a window.
struct DisplayChoice {
    std::string name;
    std::string drivers;
};

DisplayChoice displayChoice() {
    DisplayChoice choice;
    for (auto [variable, driver] : {std::pair{"DISPLAY", "x11"}, std::pair{"WAYLAND_DISPLAY", "wayland"}}) {
        const char* v = std::getenv(variable);
        if (!v || !*v) {
            continue;
        }
        choice.name += (choice.name.empty() ? "" : " or ") + cli::quoted(v, 200);
        choice.drivers += (choice.drivers.empty() ? "" : ",") + std::string(driver);
    }
    return choice;
}

// SDL's video and game controller subsystems for the life of the window's thread.
struct SdlSession {
    bool ok = false;
    explicit SdlSession(const std::string& drivers) {
        // Face buttons by position on every gamepad, also those that print other letters on them.
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
        // The gamepad drives the console whether or not the window has the keyboard focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "1");
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str()); // SDL_VIDEODRIVER, when set, still decides
        ok = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
    }
    ~SdlSession() {
        if (ok) {
            SDL_Quit();
        }
    }
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
};

// The renderer for the window. Where the display cannot render directly, OpenGL is a software rasteriser
// that takes a tenth of a second and a hundred megabytes to start and draws no faster than SDL's own
// software renderer, which is taken there. SDL_RENDER_DRIVER, when set, decides.
SDL_Renderer* makeRenderer(SDL_Window* window) {
    if (!std::getenv("SDL_RENDER_DRIVER") && !rendersDirectly(window)) {
        // Drawn straight into the window's pixels, not through OpenGL.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_Renderer* r = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE)) {
            return r;
        }
    }
    if (SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0)) {
        return r;
    }
    return SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
}

// The window's first size: the picture at scale 1 when the desktop has room for it, else what fits.
void firstSize(int& w, int& h) {
    w = kPictureWidth;
    h = kPictureHeight;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) {
        return;
    }
    constexpr int kFrameRoom = 64; // title bar and borders
    if (usable.w >= kPictureWidth && usable.h >= kPictureHeight + kFrameRoom) {
        return;
    }
    const Placement p =
        placePicture(usable.w * 9 / 10, (usable.h - kFrameRoom) * 9 / 10, kPictureWidth, kPictureHeight);
    if (p.width > 0) {
        w = p.width;
        h = p.height;
    }
}

// The window, hidden until it can be drawn in.
WindowPtr makeWindow() {
    int width = 0, height = 0;
    firstSize(width, height);
    WindowPtr window(SDL_CreateWindow("carddump", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width,
                                      height,
                                      SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN));
    if (window) {
        SDL_SetWindowMinimumSize(window.get(), kPictureWidth / 8, kPictureHeight / 8);
    }
    return window;
}

// F11: fullscreen through the window manager where one does it, else by the window covering its display.
// (Without a window manager SDL's fullscreen changes only the size SDL believes the window has, and the
// picture would be placed for a size it does not have.)
class FullscreenToggle {
  public:
    void toggle(SDL_Window* window) {
        if (!on_) {
            byManager_ = windowManagerDoesFullscreen(window);
            if (byManager_) {
                on_ = SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
                return;
            }
            SDL_Rect display{};
            if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window), &display) != 0) {
                return;
            }
            SDL_GetWindowPosition(window, &windowed_.x, &windowed_.y);
            SDL_GetWindowSize(window, &windowed_.w, &windowed_.h);
            SDL_SetWindowPosition(window, display.x, display.y);
            SDL_SetWindowSize(window, display.w, display.h);
            on_ = true;
        } else if (byManager_) {
            on_ = SDL_SetWindowFullscreen(window, 0) != 0;
        } else {
            SDL_SetWindowSize(window, windowed_.w, windowed_.h);
            SDL_SetWindowPosition(window, windowed_.x, windowed_.y);
            on_ = false;
        }
    }

  private:
    bool on_ = false;
    bool byManager_ = false;
    SDL_Rect windowed_{}; ///< where the window was before it covered the display itself
};

} // namespace

struct Window::Shared {
    std::mutex frameMutex;
    os::Screen latest{};
    std::string legend;
    bool fresh = false; ///< latest is not drawn yet

    std::atomic<bool> stop{false};
    std::atomic<bool> wakePending{false};
    std::atomic<Uint32> wakeEvent{0};
    std::atomic<u64> padHeld{0};
    std::atomic<u64> padPressed{0}; ///< pressed since the last scan, even if let go again
    std::string failure;            ///< why the window cannot draw (under frameMutex)
};

// What open() and the window's thread tell each other while the window comes up. Both hold it: open() may
// give up on a thread that waits for a display that does not answer, and the thread finds that out here.
struct Window::Startup {
    std::string name;    ///< the display, for messages
    std::string drivers; ///< SDL's video drivers to try
    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false; ///< the thread has the display and the window, or `error` says why not
    std::string error;
    Uint32 wakeEvent = 0;
    bool abandoned = false; ///< open() stopped waiting: the Window is gone
    bool go = false;        ///< open() has handed the glyphs over: the Window is the thread's to use
    bool cancel = false;    ///< open() failed after the answer: the thread ends

    /// The thread's answer; false when nobody waits for it any more.
    bool answer(std::string why, Uint32 event) {
        std::lock_guard lock(mutex);
        answered = true;
        error = std::move(why);
        wakeEvent = event;
        changed.notify_all();
        return !abandoned;
    }
    /// Waits for open()'s word; true when the thread is to go on.
    bool waitGo() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return go || cancel; });
        return go;
    }
};

Window::Window() : shared_(std::make_unique<Shared>()) {}

std::unique_ptr<Window> Window::open(std::string& err, int& stoppedBy) {
    stoppedBy = 0;
    const DisplayChoice display = displayChoice();
    if (display.drivers.empty()) {
        err = "--window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set (without --window "
              "carddump runs in the terminal)";
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDisplayAnswerLimit;
    StopSignalsHeld signals;
    std::unique_ptr<Window> w(new Window());
    w->shared_->legend = legendRow(windowKeys(), w->statusText(""), os::kColumns);
    auto startup = std::make_shared<Startup>();
    startup->name = display.name;
    startup->drivers = display.drivers;
    w->thread_ = std::thread([p = w.get(), startup] {
        // Until open() says go, nothing of the Window is touched: open() may have given up on it.
        SdlSession sdl(startup->drivers);
        WindowPtr window = sdl.ok ? makeWindow() : nullptr;
        const std::string why =
            window ? "" : "cannot open a window on the display " + startup->name + ": " + SDL_GetError();
        if (startup->answer(why, window ? SDL_RegisterEvents(1) : 0) && window && startup->waitGo()) {
            p->loop(window.get());
        }
    });

    // The glyphs are rendered while SDL connects to the display.
    std::optional<GlyphAtlas> glyphs = loadCellGlyphs(err);
    std::unique_lock lock(startup->mutex);
    bool answered = false;
    while (!answered && !(stoppedBy = signals.take()) && std::chrono::steady_clock::now() < deadline) {
        answered = startup->changed.wait_until(
            lock, std::min(deadline, std::chrono::steady_clock::now() + kStopSignalCheck),
            [&] { return startup->answered; });
    }
    if (!answered) {
        // Xlib waits for ever for a display that takes the connection and says nothing: that thread is
        // left to the end of the program.
        startup->abandoned = true;
        lock.unlock();
        w->thread_.detach();
        w->closed_ = true;
        err = stoppedBy != 0
                  ? "stopped by signal " + std::to_string(stoppedBy) + " while waiting for the display " +
                        display.name
                  : "cannot open a window: the display " + display.name + " did not answer within " +
                        std::to_string(kDisplayAnswerLimit.count()) + " s";
        return nullptr;
    }
    if (!startup->error.empty() || !glyphs) {
        if (!startup->error.empty()) {
            err = startup->error;
        }
        startup->cancel = true;
        startup->changed.notify_all();
        lock.unlock();
        w->closed_ = true;
        w->thread_.join();
        return nullptr;
    }
    w->glyphs_ = std::move(*glyphs);
    w->shared_->wakeEvent = startup->wakeEvent;
    startup->go = true;
    startup->changed.notify_all();
    return w;
}

Window::~Window() {
    close();
}

std::string Window::failure() const {
    std::lock_guard lock(shared_->frameMutex);
    return shared_->failure;
}

void Window::close() {
    if (closed_.exchange(true)) {
        return;
    }
    shared_->stop = true;
    SDL_Event ev{};
    ev.type = shared_->wakeEvent.load();
    SDL_PushEvent(&ev);
    thread_.join();
}

void Window::wake() {
    if (shared_->wakePending.exchange(true)) {
        return;
    }
    SDL_Event ev{};
    ev.type = shared_->wakeEvent.load();
    SDL_PushEvent(&ev);
}

void Window::present(const os::Screen& screen) {
    const std::string legend = legendRow(windowKeys(), statusText("close again: now"), os::kColumns);
    bool changed = false;
    {
        std::lock_guard lock(shared_->frameMutex);
        if (screen != shared_->latest || legend != shared_->legend) {
            shared_->latest = screen;
            shared_->legend = legend;
            shared_->fresh = changed = true;
        }
    }
    if (changed) {
        wake();
    }
}

u64 Window::heldNow() {
    return shared_->padHeld.load() | shared_->padPressed.exchange(0);
}

void Window::onInterrupt() {
    if (interrupt()) {
        if (onStopNow) {
            onStopNow();
        }
        static constexpr char msg[] = "carddump: stopped: asked to quit twice\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(130);
    }
}

void Window::loop(SDL_Window* window) {
    std::unique_ptr<SDL_Renderer, RendererCloser> renderer(makeRenderer(window));
    std::unique_ptr<SDL_Texture, TextureCloser> texture(
        renderer ? SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                     kPictureWidth, kPictureHeight)
                 : nullptr);
    if (!texture) {
        {
            std::lock_guard lock(shared_->frameMutex);
            shared_->failure = std::string("cannot draw in the window: ") + SDL_GetError();
        }
        askQuit();
        SDL_Event ev;
        while (!shared_->stop) {
            SDL_WaitEventTimeout(&ev, kHotplugCheckMs);
        }
        return;
    }

    // The picture as shown: the screen's cells, then the status line.
    Image picture(kPictureWidth, kPictureHeight);
    os::Screen shown{};
    std::string shownLegend;
    std::fill(picture.pixels.begin() + ptrdiff_t(kScreenHeight) * kPictureWidth, picture.pixels.end(),
              packed(kStatusColours.paper));
    int dirtyTop = 0, dirtyBottom = kPictureHeight; // rows to upload

    auto takeFrame = [&] {
        std::lock_guard lock(shared_->frameMutex);
        if (!shared_->fresh && !shownLegend.empty()) {
            return;
        }
        shared_->fresh = false;
        for (int row = 0; row < os::kRows; ++row) {
            bool rowChanged = false;
            for (int col = 0; col < os::kColumns; ++col) {
                const os::Cell& cell = shared_->latest[row][col];
                if (cell == shown[row][col] && !shownLegend.empty()) {
                    continue;
                }
                paintCell(picture, col * kCellPixels, row * kCellPixels, cell, glyphs_);
                shown[row][col] = cell;
                rowChanged = true;
            }
            if (rowChanged) {
                dirtyTop = std::min(dirtyTop, row * kCellPixels);
                dirtyBottom = std::max(dirtyBottom, (row + 1) * kCellPixels);
            }
        }
        if (shared_->legend != shownLegend) {
            shownLegend = shared_->legend;
            paintText(picture, 0, kScreenHeight + kStatusPadding, shownLegend, kStatusColours, glyphs_);
            dirtyTop = std::min(dirtyTop, kScreenHeight);
            dirtyBottom = kPictureHeight;
        }
    };
    auto render = [&] {
        if (dirtyTop < dirtyBottom) {
            const SDL_Rect rows{0, dirtyTop, kPictureWidth, dirtyBottom - dirtyTop};
            SDL_UpdateTexture(texture.get(), &rows,
                              picture.pixels.data() + ptrdiff_t(dirtyTop) * kPictureWidth,
                              kPictureWidth * int(sizeof(u32)));
            dirtyTop = kPictureHeight;
            dirtyBottom = 0;
        }
        int outW = 0, outH = 0;
        SDL_GetRendererOutputSize(renderer.get(), &outW, &outH);
        const Placement p = placePicture(outW, outH, kPictureWidth, kPictureHeight);
        SDL_SetTextureScaleMode(texture.get(),
                                p.width % kPictureWidth == 0 ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
        SDL_SetRenderDrawColor(renderer.get(), 0, 0, 0, 255);
        SDL_RenderClear(renderer.get());
        const SDL_Rect dst{p.x, p.y, p.width, p.height};
        SDL_RenderCopy(renderer.get(), texture.get(), nullptr, &dst);
        SDL_RenderPresent(renderer.get());
    };

    takeFrame();
    // Shown once it can be drawn in (the renderer may make the window anew), then drawn at once: X keeps
    // nothing drawn in a window that is not on the screen.
    SDL_ShowWindow(window);
    render();

    Gamepads pads;
    std::vector<KeyEvent> keys;
    u64 padBefore = 0;
    FullscreenToggle fullscreen;
    while (!shared_->stop) {
        SDL_Event ev;
        bool got = false;
        if (pads.any()) {
            got = SDL_PollEvent(&ev);
            if (!got) {
                SDL_Delay(kPadPollMs);
                got = SDL_PollEvent(&ev);
            }
        } else {
            got = SDL_WaitEventTimeout(&ev, kHotplugCheckMs);
        }
        bool redraw = false;
        bool redrawAll = false; // the whole picture anew, as after Ctrl-L
        for (; got; got = SDL_PollEvent(&ev)) {
            keys.clear();
            if (ev.type == shared_->wakeEvent) {
                shared_->wakePending = false;
            } else if (pads.handle(ev)) {
                const u64 now = pads.player1();
                shared_->padPressed |= now & ~padBefore;
                shared_->padHeld = now;
                padBefore = now;
            } else if (ev.type == SDL_QUIT) {
                onInterrupt();
            } else if (ev.type == SDL_KEYDOWN) {
                if (ev.key.keysym.sym == SDLK_F11) {
                    if (!ev.key.repeat) {
                        fullscreen.toggle(window);
                        redrawAll = true;
                    }
                } else if (auto k = keyEventOf(ev.key.keysym.sym, ev.key.keysym.mod)) {
                    keys.push_back(*k);
                }
            } else if (ev.type == SDL_TEXTINPUT) {
                textKeyEvents(ev.text.text, keys);
            } else if (ev.type == SDL_WINDOWEVENT) {
                redraw = true;
            }
            for (const KeyEvent& k : keys) {
                if (k.kind == KeyEvent::Kind::Interrupt) {
                    onInterrupt();
                } else if (k.kind == KeyEvent::Kind::Redraw) {
                    redrawAll = true;
                } else {
                    queue(k);
                }
            }
        }
        takeFrame();
        if (redrawAll) {
            dirtyTop = 0;
            dirtyBottom = kPictureHeight;
        }
        if (redraw || dirtyTop < dirtyBottom) {
            render();
        }
    }
}

} // namespace hzn::host
