#include "host/window_x11.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <SDL.h>
#include <SDL_syswm.h>

namespace hzn::host {

namespace {

// The X display of `window`, or null when it is not on X11.
Display* xDisplayOf(SDL_Window* window, ::Window* xWindow = nullptr) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return nullptr;
    }
    if (xWindow) {
        *xWindow = info.info.x11.window;
    }
    return info.info.x11.display;
}

// A request about a window that may be gone fails quietly instead of ending the program (SDL's handler
// would); the handler is the process's, set for the time of the requests.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

class QuietErrors {
  public:
    explicit QuietErrors(Display* d) : display_(d) {
        XSync(display_, False);
        previous_ = XSetErrorHandler(ignoreError);
    }
    ~QuietErrors() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

  private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

struct XFreer {
    void operator()(unsigned char* p) const { XFree(p); }
};

// The 32-bit items of a property of `w`, of type `type`; empty when it has none.
std::vector<unsigned long> property(Display* d, ::Window w, Atom name, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        !data) {
        return {};
    }
    std::unique_ptr<unsigned char, XFreer> owned(data);
    if (actualType != type || format != 32) {
        return {};
    }
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    return std::vector<unsigned long>(items, items + count);
}

} // namespace

bool rendersDirectly(SDL_Window* window) {
    Display* d = xDisplayOf(window);
    if (!d) {
        return true;
    }
    int opcode = 0, event = 0, error = 0;
    // NV-GLX: NVIDIA's driver renders directly without the DRI extensions.
    for (const char* name : {"DRI3", "DRI2", "NV-GLX"}) {
        if (XQueryExtension(d, name, &opcode, &event, &error)) {
            return true;
        }
    }
    return false;
}

bool windowManagerDoesFullscreen(SDL_Window* window) {
    ::Window xWindow = 0;
    Display* d = xDisplayOf(window, &xWindow);
    if (!d) {
        return true;
    }
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    const Atom supported = XInternAtom(d, "_NET_SUPPORTED", True);
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", True);
    if (check == None || supported == None || fullscreen == None) {
        return false;
    }
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, xWindow, &attrs)) {
        return false;
    }
    const ::Window root = attrs.root;
    QuietErrors quiet(d);
    // A window manager names a window of its own on the root, and that window names itself: a name left
    // behind by one that has gone fails the second test.
    const std::vector<unsigned long> wm = property(d, root, check, XA_WINDOW);
    if (wm.size() != 1 || property(d, ::Window(wm[0]), check, XA_WINDOW) != wm) {
        return false;
    }
    const std::vector<unsigned long> atoms = property(d, root, supported, XA_ATOM);
    return std::find(atoms.begin(), atoms.end(), fullscreen) != atoms.end();
}

} // namespace hzn::host
