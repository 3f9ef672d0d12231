#include "x11_probe.h"

#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace x11probe {

namespace {

// The window under `w` (itself included) whose name is `title`, or 0.
::Window findNamed(Display* dpy, ::Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable)
                return w;
        }
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count))
        return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = findNamed(dpy, children[i], title);
    if (children)
        XFree(children);
    return found;
}

// How far a colour mask is shifted, and how many bits it has.
void maskShape(unsigned long mask, int& shift, int& bits) {
    shift = bits = 0;
    if (!mask)
        return;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++bits;
    }
}

unsigned channel(unsigned long pixel, int shift, int bits) {
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    return bits >= 8 ? unsigned(v >> (bits - 8)) : unsigned(v * 255 / ((1ul << bits) - 1));
}

// A window may go away between finding it and looking at it: the request then fails, which the caller
// sees in its result, instead of Xlib ending the program.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

std::optional<Connection> Connection::open(const std::string& display, std::string& err) {
    XSetErrorHandler(ignoreError);
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) {
        err = "cannot connect to the X display '" + display + "'";
        return std::nullopt;
    }
    return Connection(dpy);
}

Connection::~Connection() {
    if (dpy_)
        XCloseDisplay(dpy_);
}

std::optional<::Window> Connection::findWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (::Window w = findNamed(dpy_, DefaultRootWindow(dpy_), title))
            return w;
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<hzn::host::Image> Connection::grab(::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || a.width <= 0 || a.height <= 0)
        return std::nullopt;
    XImage* img = XGetImage(dpy_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img)
        return std::nullopt;
    int rs, rb, gs, gb, bs, bb;
    maskShape(img->red_mask, rs, rb);
    maskShape(img->green_mask, gs, gb);
    maskShape(img->blue_mask, bs, bb);
    hzn::host::Image out(a.width, a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            out.pixels[size_t(y) * size_t(a.width) + size_t(x)] =
                channel(p, rs, rb) << 16 | channel(p, gs, gb) << 8 | channel(p, bs, bb);
        }
    XDestroyImage(img);
    return out;
}

bool Connection::typeKey(::Window w, const std::string& keysym) {
    const KeySym sym = XStringToKeysym(keysym.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
    if (!code)
        return false;
    // A key whose symbol sits on the shifted level is typed with Shift held.
    const bool shifted =
        XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy_, code, 0, 1) == sym;
    const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    if (shifted)
        XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shifted)
        XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
    XSync(dpy_, False);
    return true;
}

void Connection::askClose(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
}

void Connection::resize(::Window w, int width, int height) {
    XResizeWindow(dpy_, w, unsigned(width), unsigned(height));
    XSync(dpy_, False);
}

} // namespace x11probe
