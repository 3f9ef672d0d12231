// carddump --window where no window can be had: a display that takes the connection and says nothing, one
// that listens and never takes it, and one nobody listens on. Each ends within a few seconds with status 1
// and a message that says why.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "xvfb.h"
#include "support/cases.h"

namespace wintest {
namespace {

using testsupport::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket where an X display would be, and nothing behind it that speaks X.
class FakeDisplay {
  public:
    enum class Kind {
        Silent,       ///< takes each connection and never writes a byte (TCP, "127.0.0.1:N")
        NeverAccepts, ///< listens, and nobody takes the connections (local, ":N")
        Refuses,      ///< nothing listens there (":N")
    };

    explicit FakeDisplay(Kind kind) {
        // A display number free both as a local socket and as a TCP port; the sockets stay bound, so that
        // nobody else takes the number meanwhile.
        for (int n = 300; n < 1000 && display_.empty(); ++n) {
            const int local = bindLocal(n), tcp = bindTcp(n);
            if (local >= 0 && tcp >= 0 && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
                local_ = local;
                tcp_ = tcp;
                display_ = (kind == Kind::Silent ? "127.0.0.1:" : ":") + std::to_string(n);
                break;
            }
            if (local >= 0) {
                ::close(local);
            }
            if (tcp >= 0) {
                ::close(tcp);
            }
        }
        if (kind == Kind::NeverAccepts) {
            ::listen(local_, 8);
        }
        if (kind == Kind::Silent) {
            ::listen(tcp_, 8);
            server_ = std::thread([this] { holdConnections(); });
        }
    }
    ~FakeDisplay() {
        stop_ = true;
        if (server_.joinable()) {
            server_.join();
        }
        for (int fd : {local_, tcp_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    /// The DISPLAY that names it; empty when no display number was free.
    const std::string& display() const { return display_; }

  private:
    // Linux's X servers listen on an abstract local socket first.
    static int bindLocal(int n) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        std::memcpy(addr.sun_path + 1, path.data(), path.size()); // sun_path[0] == 0: abstract
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static int bindTcp(int n) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(6000 + n));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void holdConnections() {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{tcp_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                if (const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    held.push_back(fd);
                }
            }
        }
        for (int fd : held) {
            ::close(fd);
        }
    }

    int local_ = -1, tcp_ = -1;
    std::string display_;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

struct Ended {
    int status = -1; ///< -1: still running when the wait ended (then killed)
    std::string err; ///< its standard error
};

// Runs carddump --window on `display`, waiting up to `limit`; with `signalAfter`, sends SIGINT once that
// has passed.
Ended runWindow(const std::string& display, std::chrono::seconds limit,
                std::optional<std::chrono::milliseconds> signalAfter = std::nullopt) {
    const fs::path dir = fs::temp_directory_path() / ("carddump_display_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string errPath = (dir / "stderr.txt").string();
    const pid_t pid =
        spawn({CARDDUMP_BIN, "--window", "--sd", (dir / "sd").string()}, windowProgramEnv(display), errPath);
    Ended ended;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + limit;
    while (pid > 0 && ended.status < 0) {
        if (signalAfter && std::chrono::steady_clock::now() >= start + *signalAfter) {
            ::kill(pid, SIGINT);
            signalAfter.reset();
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() >= end) {
            break;
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (pid > 0 && ended.status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::ifstream in(errPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ended.err = text.str();
    fs::remove_all(dir);
    return ended;
}

struct DisplayCase {
    const char* name;
    FakeDisplay::Kind kind;
    const char* before; ///< the message up to the display's name
    const char* after;  ///< and after it
    bool whole;         ///< the message ends there (else SDL's own words and the line's end follow)
};

class UnanswerableDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(UnanswerableDisplay, FailsWithStatusOneAndSaysWhy) {
    const DisplayCase& c = GetParam();
    FakeDisplay fake(c.kind);
    ASSERT_FALSE(fake.display().empty()) << "no free display number";
    // The limit is generous: the program gives up on the display after 5 s.
    const Ended ended = runWindow(fake.display(), 60s);
    ASSERT_NE(ended.status, -1) << "still running after 60 s";
    EXPECT_EQ(ended.status, 1);
    const std::string expected = std::string(c.before) + "'" + fake.display() + "'" + c.after;
    if (c.whole) {
        EXPECT_EQ(ended.err, expected);
    } else {
        EXPECT_TRUE(ended.err.starts_with(expected) && ended.err.find('\n') == ended.err.size() - 1)
            << ended.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Displays, UnanswerableDisplay,
    ::testing::Values(DisplayCase{"TakesTheConnectionAndSaysNothing", FakeDisplay::Kind::Silent,
                                  "carddump: cannot open a window: the display ",
                                  " did not answer within 5 s\n", true},
                      DisplayCase{"ListensAndNeverTakesIt", FakeDisplay::Kind::NeverAccepts,
                                  "carddump: cannot open a window: the display ",
                                  " did not answer within 5 s\n", true},
                      DisplayCase{"NobodyListens", FakeDisplay::Kind::Refuses,
                                  "carddump: cannot open a window on the display ", ": ", false}),
    testsupport::caseName);

// Ctrl-C while the program waits for a display that does not answer ends the wait at once: the signal,
// not the wait's limit, ends the program.
TEST(UnanswerableDisplay, ASignalEndsTheWaitAtOnce) {
    FakeDisplay fake(FakeDisplay::Kind::Silent);
    ASSERT_FALSE(fake.display().empty()) << "no free display number";
    const Ended ended = runWindow(fake.display(), 60s, 500ms);
    EXPECT_EQ(ended.status, 128 + SIGINT);
    EXPECT_EQ(ended.err,
              "carddump: stopped by signal 2 while waiting for the display '" + fake.display() + "'\n");
}

} // namespace
} // namespace wintest
