/*
 * Drives another program's window through one Xlib connection: a search of the window tree by
 * title yields the window id, and the other calls use that id to read pixels, send keys or make
 * requests. Xlib is told to ignore protocol errors, so a window that vanishes midway shows up as
 * an empty or zero result where a call returns one. Calls that send something to a window end with
 * XSync, so the server has processed their requests before they return.
 */
#include "x11_probe.h"

#include <algorithm>
#include <limits>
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
            // A match that is not viewable does not end the search: its children and the windows
            // after it are still tried.
            XWindowAttributes a{};
            if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) {
                return w;
            }
        }
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &count)) {
        return 0;
    }
    ::Window found = 0;
    // Depth first, in the server's bottom-to-top stacking order. The loop stops through its
    // condition instead of returning, so the child list is still freed after a hit.
    for (unsigned i = 0; i < count && !found; ++i) {
        found = findNamed(dpy, children[i], title);
    }
    if (children) {
        XFree(children);
    }
    return found;
}

// How far a colour mask is shifted, and how many bits it has.
void maskShape(unsigned long mask, int& shift, int& bits) {
    shift = bits = 0;
    // Without this test a zero mask would keep the first loop below shifting forever.
    if (!mask) {
        return;
    }
    // For example 0xF800 takes 11 shifts to reach its lowest set bit and then has 5 set bits:
    // shift 11, bits 5.
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++bits;
    }
}

// Brings a colour channel of any width to 0..255. Wide channels drop their low bits (10 bits: 1023
// >> 2 = 255); narrow ones are scaled so that full stays full (5 bits: 31 gives 255, 16 gives
// 131).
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
    // The handler belongs to the whole process, not to this connection. It covers protocol errors
    // only; a lost connection goes to Xlib's separate I/O error handler.
    XSetErrorHandler(ignoreError);
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) {
        err = "cannot connect to the X display '" + display + "'";
        return std::nullopt;
    }
    return Connection(dpy);
}

Connection::~Connection() {
    // Null after a move, so only the last owner closes the display.
    if (dpy_) {
        XCloseDisplay(dpy_);
    }
}

std::optional<::Window> Connection::findWindow(const std::string& title, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Searching before checking the clock means that even a zero timeout gets one look.
        if (::Window w = findNamed(dpy_, DefaultRootWindow(dpy_), title)) {
            return w;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::optional<hzn::host::Image> Connection::grab(::Window w) {
    // The oversized extent is cut to the window's real size by the other overload.
    return grab(w, 0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
}

std::optional<hzn::host::Image> Connection::grab(::Window w, int x, int y, int width, int height) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || x < 0 || y < 0 || x >= a.width || y >= a.height) {
        return std::nullopt;
    }
    // x is already known to lie inside the window, so the subtraction stays positive: at x 700 in
    // a window 800 wide, a width of 200 becomes 100.
    width = std::min(width, a.width - x);
    height = std::min(height, a.height - y);
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    // The server refuses this for a window that is unmapped or partly off the screen; the ignored
    // error then arrives here as null.
    XImage* img = XGetImage(dpy_, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!img) {
        return std::nullopt;
    }
    hzn::host::Image out(width, height);
    if (img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
        img->blue_mask == 0xFF && img->byte_order == LSBFirst) {
        // The usual 24-bit visual: the pixels are already 0x00RRGGBB, a row at a time (XGetPixel per pixel
        // would make grabbing the slowest part of a timing).
        for (int j = 0; j < height; ++j) {
            // Rows are stepped by bytes_per_line because they may be padded beyond the pixels.
            const auto* row = reinterpret_cast<const u32*>(img->data + ptrdiff_t(j) * img->bytes_per_line);
            for (int i = 0; i < width; ++i) {
                // The top byte is unused by this visual and may hold anything, so it is cleared;
                // callers can then compare a pixel with 0 for black.
                out.pixels[size_t(j) * size_t(width) + size_t(i)] = row[i] & 0xFFFFFF;
            }
        }
    } else {
        int rs, rb, gs, gb, bs, bb;
        maskShape(img->red_mask, rs, rb);
        maskShape(img->green_mask, gs, gb);
        maskShape(img->blue_mask, bs, bb);
        for (int j = 0; j < height; ++j) {
            for (int i = 0; i < width; ++i) {
                // XGetPixel takes care of byte order and pixel size, leaving only the masks to
                // apply. With 5-6-5 masks, 0xF800 becomes 0xFF0000.
                const unsigned long p = XGetPixel(img, i, j);
                out.pixels[size_t(j) * size_t(width) + size_t(i)] =
                    channel(p, rs, rb) << 16 | channel(p, gs, gb) << 8 | channel(p, bs, bb);
            }
        }
    }
    XDestroyImage(img);
    return out;
}

// Resolves the whole chord before sending anything, so an unknown name returns false with no key
// left pressed.
bool Connection::typeKey(::Window w, const std::string& keysym) {
    // The keys to press in order: the chord's, each with Shift before it when its symbol sits on the
    // shifted level.
    std::vector<KeyCode> keys;
    const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    for (size_t start = 0; start <= keysym.size();) {
        size_t end = keysym.find('+', start + 1); // a lone "+" is no name: "plus" is
        if (end == std::string::npos) {
            end = keysym.size();
        }
        const KeySym sym = XStringToKeysym(keysym.substr(start, end - start).c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
        if (!code) {
            return false;
        }
        // Level 0 is the plain key and level 1 the shifted one. On a US layout "plus" is only on
        // level 1 of the "=" key, so Shift goes in first and stays down until the release loop.
        if (XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym && XkbKeycodeToKeysym(dpy_, code, 0, 1) == sym) {
            keys.push_back(shift);
        }
        keys.push_back(code);
        // After the last name this is size + 1, which ends the loop. A trailing "+" leaves start
        // equal to size instead, so an empty name is looked up and the call fails.
        start = end + 1;
    }
    // XTest events name no window and go wherever the focus is, so the focus must be set first.
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    for (KeyCode k : keys) {
        XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
    }
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        XTestFakeKeyEvent(dpy_, *k, False, CurrentTime);
    }
    XSync(dpy_, False);
    return true;
}

void Connection::fill(::Window w, int x, int y, int width, int height, u32 rgb) {
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, w, gc, x, y, unsigned(width), unsigned(height));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
}

bool Connection::waitForWindowManager(std::chrono::milliseconds timeout) {
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // A missing property also returns Success, but with type None, so the type and count have
        // to be checked too.
        const bool found = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, False, XA_WINDOW,
                                              &type, &format, &count, &after, &data) == Success &&
                           type == XA_WINDOW && count == 1;
        // Xlib may hand back a buffer even when the property is not the one wanted, so it is freed
        // before either return.
        if (data) {
            XFree(data);
        }
        if (found) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Connection::askClose(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. It is only a request: the window may still be open when this returns.
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XSync(dpy_, False);
}

void Connection::resize(::Window w, int width, int height) {
    XResizeWindow(dpy_, w, unsigned(width), unsigned(height));
    // A window manager may intercept the request, so the new size is not certain to be in place
    // after this.
    XSync(dpy_, False);
}

} // namespace x11probe
