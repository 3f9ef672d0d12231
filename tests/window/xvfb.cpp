#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// SDL's system libraries (D-Bus among them) leave allocations behind at exit that the leak checker cannot
// attribute, its stacks cut short in those libraries: in the sanitizer build the window's tests check
// memory errors but not leaks. Every other test program checks leaks.
extern "C" int __lsan_is_turned_off() {
    return 1;
}

namespace wintest {

std::optional<Xvfb> Xvfb::start(std::string& err) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        err = std::string("cannot make a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        err = std::string("cannot fork: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        ::dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number once it takes connections.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        err = WIFEXITED(status) && WEXITSTATUS(status) == 127
                  ? "cannot run Xvfb (is it installed? scripts/bootstrap installs it)"
                  : "Xvfb did not start within 20 s";
        return std::nullopt;
    }
    number.resize(number.find('\n'));
    return Xvfb(pid, ":" + number);
}

Xvfb::~Xvfb() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool samePixels(const hzn::host::Image& img, const hzn::host::Image& expected) {
    if (img.width < expected.width || img.height < expected.height)
        return false;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            if (img.at(x, y) != expected.at(x, y))
                return false;
    return true;
}

u32 paperOf(const hzn::host::Image& img, int row, int col) {
    return img.at(col * hzn::host::kCellPixels, row * hzn::host::kCellPixels);
}

} // namespace wintest
