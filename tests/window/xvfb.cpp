/*
 * Runs the X servers, window managers and programs that the window tests need as child processes,
 * and compares the pictures the tests take. Every child begins in spawn, which forks and executes
 * it with a changed environment; Xvfb and WindowManager each keep a process id, and their
 * destructors stop and reap the child. The server has to come first, because its display string
 * goes into the environment of what is started after it. The picture helpers work on their
 * arguments alone.
 */
#include "xvfb.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// SDL's system libraries (D-Bus among them) leave allocations behind at exit that the leak checker cannot
// attribute, its stacks cut short in those libraries: in the sanitizer build the window's tests check
// memory errors but not leaks. Every other test program checks leaks.
extern "C" int __lsan_is_turned_off() {
    return 1;
}

namespace wintest {

std::optional<Xvfb> Xvfb::start(std::string& err) {
    int fds[2];
    // Close-on-exec keeps both ends out of other children: a stray copy of the write end would
    // hold back the end of file the loop below relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        err = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    // The 3 after -displayfd is the descriptor that spawn makes from fds[1].
    const pid_t pid =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"}, {},
              "", fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        err = std::string("cannot fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Xvfb writes its display number once it takes connections.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may come in pieces, "1" and then "2\n", so only the newline shows that it is
    // complete.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // The short wait brings the loop back to its deadline even when the server writes nothing.
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of file means that the child is gone; it can be seen because the parent closed its
        // own write end after the spawn.
        if (n <= 0) {
            break;
        }
        number.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // 127 is what spawn's child exits with when the program cannot be executed.
        err = WIFEXITED(status) && WEXITSTATUS(status) == 127
                  ? "cannot run Xvfb (is it installed? scripts/bootstrap installs it)"
                  : "Xvfb did not start within 20 s";
        return std::nullopt;
    }
    // "99\n" becomes the display ":99".
    number.resize(number.find('\n'));
    return Xvfb(pid, ":" + number);
}

// A moved-from object holds -1 and must stop here: kill with -1 would signal every process the
// user may signal.
Xvfb::~Xvfb() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::optional<WindowManager> WindowManager::start(const std::string& program, const std::string& display,
                                                  std::string& err) {
    // Looked up beforehand because spawn cannot report a failed exec: it returns a valid process
    // id and the child exits with 127.
    if (!onPath(program)) {
        err = program + " is not installed (scripts/bootstrap installs it)";
        return std::nullopt;
    }
    const pid_t pid = spawn({program}, {{"DISPLAY", display}});
    if (pid < 0) {
        err = std::string("cannot fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    return WindowManager(pid);
}

WindowManager::~WindowManager() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// An unset or empty PATH gives one empty entry and so false.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        // Empty entries are skipped; otherwise "/bin::/usr/bin" would also try the program in the
        // root directory.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& errPath,
            int passFd) {
    // Everything the child needs is made before the fork: the test program has threads.
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        // The "=" makes the whole name match: a change to DISPLAY leaves a variable such as
        // DISPLAY_X alone.
        const bool changed = std::any_of(
            env.begin(), env.end(), [&](const auto& change) { return var.starts_with(change.first + "="); });
        if (!changed) {
            vars.push_back(var);
        }
    }
    // Changed variables were left out above, so each is added once here, and one without a value
    // stays removed.
    for (const auto& [name, value] : env) {
        if (value) {
            vars.push_back(name + "=" + *value);
        }
    }
    // These point into the strings of vars and argvCopy, which must not change or go away before
    // the exec.
    std::vector<char*> envp, args;
    for (std::string& v : vars) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int errFd =
        errPath.empty() ? devnull : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (passFd >= 0) {
            ::dup2(passFd, 3); // dup2 clears close-on-exec on the copy
        }
        ::dup2(devnull, 1);
        ::dup2(errFd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // Without errPath both names hold the same descriptor, which must be closed only once.
    if (errFd != devnull) {
        ::close(errFd);
    }
    ::close(devnull);
    return pid;
}

// With the Wayland and driver variables gone, SDL is left to the X display. abort_on_error turns a
// memory error into SIGABRT, which the tests' waitExit reports as 128 + 6 = 134.
EnvChanges windowProgramEnv(const std::string& display) {
    return {{"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"SDL_VIDEODRIVER", std::nullopt},
            {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}}; // see the top of this file
}

bool samePixelsAt(const hzn::host::Image& img, int x, int y, const hzn::host::Image& expected) {
    // Checks that the rectangle fits before any pixel is read: 1280 columns fit in 1600 from x =
    // 320, but not from 321.
    if (x < 0 || y < 0 || img.width - x < expected.width || img.height - y < expected.height) {
        return false;
    }
    for (int j = 0; j < expected.height; ++j) {
        for (int i = 0; i < expected.width; ++i) {
            if (img.at(x + i, y + j) != expected.at(i, j)) {
                return false;
            }
        }
    }
    return true;
}

// The sizes may differ: a larger img passes when its top left part matches, so a window with its
// status line can be compared with a picture of the screen alone.
bool samePixels(const hzn::host::Image& img, const hzn::host::Image& expected) {
    return samePixelsAt(img, 0, 0, expected);
}

hzn::host::Image crop(const hzn::host::Image& img, int x, int y, int width, int height) {
    hzn::host::Image out(width, height);
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            // Rows lie one after another: at width 1280, pixel (5, 2) is at 2 * 1280 + 5 = 2565.
            out.pixels[size_t(j) * size_t(width) + size_t(i)] = img.at(x + i, y + j);
        }
    }
    return out;
}

// The column gives x and the row gives y. The size is not checked here, so callers look at it
// first, as menuSelects does.
u32 paperOf(const hzn::host::Image& img, int row, int col) {
    return img.at(col * hzn::host::kCellPixels, row * hzn::host::kCellPixels);
}

} // namespace wintest
