// x11probe: finds a window by its title on an X display and looks at it or drives it.
//   x11probe [--display D] [--title T] [--timeout SECONDS] COMMAND
//   wait-lit X Y W H  waits until the window shows something other than black in that rectangle
//   shot FILE.png     writes the window's pixels as a PNG picture
//   key KEYSYM...     types the keys into the window, one after another (a chord: Control_L+l)
//   close             asks the window to close, as a window manager does
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/png_file.h"
#include "x11_probe.h"

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "x11probe: %s\n", what.c_str());
    return 1;
}

bool lit(const hzn::host::Image& img) {
    return std::any_of(img.pixels.begin(), img.pixels.end(), [](u32 p) { return p != 0; });
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string display, title = "carddump";
    double timeout = 10;
    size_t i = 0;
    for (; i + 1 < args.size() && args[i].starts_with("--"); i += 2) {
        if (args[i] == "--display") {
            display = args[i + 1];
        } else if (args[i] == "--title") {
            title = args[i + 1];
        } else if (args[i] == "--timeout") {
            timeout = std::stod(args[i + 1]);
        } else {
            return fail("unknown option " + args[i]);
        }
    }
    if (i >= args.size()) {
        return fail("no command (wait-lit, shot, key, close)");
    }
    const std::string command = args[i++];
    std::string err;
    auto conn = x11probe::Connection::open(display, err);
    if (!conn) {
        return fail(err);
    }
    const auto limit = std::chrono::milliseconds(long(timeout * 1000));
    const auto start = std::chrono::steady_clock::now();
    const auto win = conn->findWindow(title, limit);
    if (!win) {
        return fail("no window titled '" + title + "'");
    }

    if (command == "wait-lit" && args.size() - i == 4) {
        const int x = std::stoi(args[i]), y = std::stoi(args[i + 1]), w = std::stoi(args[i + 2]),
                  h = std::stoi(args[i + 3]);
        while (std::chrono::steady_clock::now() - start < limit) {
            if (auto img = conn->grab(*win, x, y, w, h); img && lit(*img)) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return fail("nothing was shown there in time");
    }
    if (command == "shot" && args.size() - i == 1) {
        auto img = conn->grab(*win);
        if (!img) {
            return fail("cannot read the window's pixels");
        }
        auto png = hzn::host::encodePng(*img, err);
        if (!png) {
            return fail(err);
        }
        std::ofstream out(args[i], std::ios::binary | std::ios::trunc);
        out << *png;
        out.flush();
        return out ? 0 : fail("cannot write " + args[i]);
    }
    if (command == "key" && i < args.size()) {
        for (; i < args.size(); ++i) {
            if (!conn->typeKey(*win, args[i])) {
                return fail("no key " + args[i]);
            }
        }
        return 0;
    }
    if (command == "close" && i == args.size()) {
        conn->askClose(*win);
        return 0;
    }
    return fail("bad command or arguments: " + command);
}
