#include "host/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <SDL.h>

#include "host/gamepad.h"
#include "host/screen_image.h"
#include "host/terminal_frame.h"
#include "host/window_keys.h"
#include "host/window_layout.h"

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
struct RendererCloser {
    void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct TextureCloser {
    void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};

// SDL's video and game controller subsystems for the life of the window's thread.
struct SdlSession {
    bool ok = false;
    SdlSession() {
        // Face buttons by position on every gamepad, also those that print other letters on them.
        SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
        // The gamepad drives the console whether or not the window has the keyboard focus.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "1");
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        ok = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
    }
    ~SdlSession() {
        if (ok)
            SDL_Quit();
    }
};

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

// The window's first size: the picture at scale 1 when the desktop has room for it, else what fits.
void firstSize(int& w, int& h) {
    w = kPictureWidth;
    h = kPictureHeight;
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0)
        return;
    constexpr int kFrameRoom = 64; // title bar and borders
    if (usable.w >= kPictureWidth && usable.h >= kPictureHeight + kFrameRoom)
        return;
    const Placement p =
        placePicture(usable.w * 9 / 10, (usable.h - kFrameRoom) * 9 / 10, kPictureWidth, kPictureHeight);
    if (p.width > 0) {
        w = p.width;
        h = p.height;
    }
}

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
};

Window::Window(GlyphAtlas glyphs) : glyphs_(std::move(glyphs)), shared_(std::make_unique<Shared>()) {}

std::unique_ptr<Window> Window::open(GlyphAtlas glyphs, std::string& err) {
    if (!haveDisplay()) {
        err = "--window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set (without --window "
              "carddump runs in the terminal)";
        return nullptr;
    }
    std::unique_ptr<Window> w(new Window(std::move(glyphs)));
    w->shared_->legend = legendRow(windowKeys(), w->statusText(""), os::kColumns);
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    // The promise moves to the thread: it is still in use there when open() has its answer.
    w->thread_ = std::thread([p = w.get(), promise = std::move(started)]() mutable { p->loop(promise); });
    err = result.get();
    if (!err.empty()) {
        w->closed_ = true;
        w->thread_.join();
        return nullptr;
    }
    return w;
}

Window::~Window() {
    close();
}

void Window::close() {
    if (closed_.exchange(true))
        return;
    shared_->stop = true;
    SDL_Event ev{};
    ev.type = shared_->wakeEvent.load();
    SDL_PushEvent(&ev);
    thread_.join();
}

void Window::wake() {
    if (shared_->wakePending.exchange(true))
        return;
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
    if (changed)
        wake();
}

u64 Window::heldNow() {
    return shared_->padHeld.load() | shared_->padPressed.exchange(0);
}

void Window::onInterrupt() {
    if (interrupt()) {
        static constexpr char msg[] = "carddump: stopped: asked to quit twice\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(130);
    }
}

void Window::loop(std::promise<std::string>& started) {
    SdlSession sdl;
    if (!sdl.ok) {
        started.set_value(std::string("cannot open a window: ") + SDL_GetError());
        return;
    }
    shared_->wakeEvent = SDL_RegisterEvents(1);

    int width = 0, height = 0;
    firstSize(width, height);
    // Hidden until its first frame is drawn: the renderer may make the window anew (for OpenGL), and
    // nobody should see an empty one.
    std::unique_ptr<SDL_Window, WindowCloser> window(
        SDL_CreateWindow("carddump", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                         SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN));
    if (!window) {
        started.set_value(std::string("cannot open a window: ") + SDL_GetError());
        return;
    }
    SDL_SetWindowMinimumSize(window.get(), kPictureWidth / 8, kPictureHeight / 8);
    std::unique_ptr<SDL_Renderer, RendererCloser> renderer(SDL_CreateRenderer(window.get(), -1, 0));
    if (!renderer)
        renderer.reset(SDL_CreateRenderer(window.get(), -1, SDL_RENDERER_SOFTWARE));
    std::unique_ptr<SDL_Texture, TextureCloser> texture(
        renderer ? SDL_CreateTexture(renderer.get(), SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                     kPictureWidth, kPictureHeight)
                 : nullptr);
    if (!texture) {
        started.set_value(std::string("cannot draw in the window: ") + SDL_GetError());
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
        if (!shared_->fresh && !shownLegend.empty())
            return;
        shared_->fresh = false;
        for (int row = 0; row < os::kRows; ++row) {
            bool rowChanged = false;
            for (int col = 0; col < os::kColumns; ++col) {
                const os::Cell& cell = shared_->latest[row][col];
                if (cell == shown[row][col] && !shownLegend.empty())
                    continue;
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
    render();
    SDL_ShowWindow(window.get());
    render();
    started.set_value("");

    Gamepads pads;
    std::vector<KeyEvent> keys;
    u64 padBefore = 0;
    bool fullscreen = false;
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
                        fullscreen = !fullscreen;
                        SDL_SetWindowFullscreen(window.get(), fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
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
                if (k.kind == KeyEvent::Kind::Interrupt)
                    onInterrupt();
                else if (k.kind == KeyEvent::Kind::Redraw)
                    redraw = true;
                else
                    queue(k);
            }
        }
        takeFrame();
        if (redraw || dirtyTop < dirtyBottom)
            render();
    }
}

} // namespace hzn::host
