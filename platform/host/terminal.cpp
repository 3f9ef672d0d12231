/*
 * Shows the console's screen in a terminal and turns key presses into events. Opening saves the
 * terminal's settings, installs signal handlers, switches to raw keys and the alternate screen,
 * and starts a reader thread; closing ends the thread and then undoes the rest. Both the caller of
 * present and the reader thread draw, so drawing happens under one mutex. The resize and interrupt
 * handlers cannot take it: they set a flag and write a byte to a pipe on which the reader waits.
 * The state the handlers need is global, which allows one open terminal at a time.
 */
#include "host/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace hzn::host {

namespace {

// How long an ESC may wait for the rest of a key's sequence before it counts as the Escape key.
constexpr int kEscapeWaitMs = 40;

// Cancels any sequence cut short, ends synchronized output, resets attributes, turns autowrap and the
// cursor back on and leaves the alternate screen.
constexpr char kRestore[] = "\x18\x1b[?2026l\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";
// Autowrap goes off along with the cursor, so that writing the last column does not move on to the
// next line.
constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[0m\x1b[2J";

// The state the signal handlers need: plain data, touched only with async-signal-safe calls.
struct SavedTerminal {
    termios saved{};
    // True while the terminal needs restoring; whoever turns it false does the restoring.
    std::atomic<bool> active{false};
    std::atomic<int> wakeWrite{-1};
};
SavedTerminal g_term;
// Set by the signal handlers, read by both threads: lock-free atomics are safe in both places.
std::atomic<bool> g_resized{false};
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kFatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The actions in force before installHandlers, in the order of kFatalSignals, for removeHandlers
// to put back.
struct sigaction g_oldFatal[std::size(kFatalSignals)];
struct sigaction g_oldInt, g_oldWinch;

void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The output may be non-blocking: waits up to 100 ms for room and tries again, so no
            // part of a sequence is dropped.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return;
        }
        data += n;
        len -= size_t(n);
    }
}

// Async-signal-safe, and harmless when called twice.
void restoreTerminal() {
    // Lets a single caller through, as close(), the exit handler, a fatal signal and a second
    // Ctrl-C can all come here.
    if (!g_term.active.exchange(false)) {
        return;
    }
    writeAll(STDOUT_FILENO, kRestore, sizeof kRestore - 1);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_term.saved);
}

// Called from signal handlers: keeps errno as the interrupted code had it.
void wakeReader() {
    const int savedErrno = errno;
    const int fd = g_term.wakeWrite.load();
    if (fd >= 0) {
        // Must not be 0, which tells the reader to end. If the pipe is full the byte is lost, but
        // the unread ones wake the reader anyway.
        const char b = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    errno = savedErrno;
}

// Raising the signal again under its default action ends the process by that signal, so its parent
// sees the real cause.
void onFatalSignal(int sig) {
    restoreTerminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void onResize(int) {
    // Set before the wake, so that the reader finds it when it leaves poll.
    g_resized = true;
    wakeReader();
}

void onInterrupt(int) {
    g_interrupted = true;
    wakeReader();
}

void atExitRestore() {
    restoreTerminal();
}

void installHandlers() {
    // A function given to atexit cannot be taken back, so it is registered once however often a
    // terminal is opened.
    static bool atexitDone = false;
    if (!atexitDone) {
        std::atexit(atExitRestore);
        atexitDone = true;
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onFatalSignal;
    // SA_RESETHAND drops the handler on entry, so a fault while restoring does not come back here.
    // SA_NODEFER leaves the signal unblocked, so the raise takes effect at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        ::sigaction(kFatalSignals[i], &sa, &g_oldFatal[i]);
    }
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = onResize;
    ::sigaction(SIGWINCH, &sa, &g_oldWinch);
    sa.sa_handler = onInterrupt;
    ::sigaction(SIGINT, &sa, &g_oldInt);
}

void removeHandlers() {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        ::sigaction(kFatalSignals[i], &g_oldFatal[i], nullptr);
    }
    ::sigaction(SIGWINCH, &g_oldWinch, nullptr);
    ::sigaction(SIGINT, &g_oldInt, nullptr);
}

// The wake pipe: signal handlers and close() write to it so that the reader thread leaves its wait.
int g_wakeRead = -1;

} // namespace

std::unique_ptr<Terminal> Terminal::open(std::string& err) {
    if (g_term.active.load()) {
        err = "the terminal is in use already";
        return nullptr;
    }
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
        err = "standard input and output must be a terminal (use --script or --keys to run without one)";
        return nullptr;
    }
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        err = std::string("cannot read the terminal's settings: ") + std::strerror(errno);
        return nullptr;
    }
    int pipeFds[2];
    // Non-blocking, so that a handler does not wait for room and the reader can drain the pipe
    // until it is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    g_wakeRead = pipeFds[0];
    g_term.wakeWrite = pipeFds[1];
    // Must be filled in before active is set, since restoreTerminal may read it from then on.
    g_term.saved = saved;

    // Raw keys: no echo, no line editing, no signals from Ctrl-C (it arrives as a key), no flow control,
    // Enter as CR. Output is written as it stands.
    termios raw = saved;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    // A read returns with the first byte and has no timer; the wait for the rest of a key's
    // sequence is done by poll in readerLoop.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_resized = false;
    g_interrupted = false;
    installHandlers();
    // Set before the settings change, so that a fatal signal from here on puts them back.
    g_term.active = true;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    writeAll(STDOUT_FILENO, kEnter, sizeof kEnter - 1);

    std::unique_ptr<Terminal> t(new Terminal());
    {
        std::lock_guard lock(t->drawMutex_);
        t->legend_ = legendRow(keyLegend(), "", os::kColumns);
        t->drawLocked(true);
    }
    t->reader_ = std::thread([p = t.get()] { p->readerLoop(); });
    return t;
}

Terminal::~Terminal() {
    close();
}

void Terminal::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    // Handlers that run from here on find -1 and write nothing. The 0 sent below is the reader's
    // order to end.
    const int fd = g_term.wakeWrite.exchange(-1);
    if (fd >= 0) {
        const char b = 0;
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
    }
    // Joined without drawMutex_, which the reader may need to finish a draw; holding it here could
    // block both threads for good.
    if (reader_.joinable()) {
        reader_.join();
    }
    {
        std::lock_guard lock(drawMutex_);
        restoreTerminal();
    }
    removeHandlers();
    if (fd >= 0) {
        ::close(fd);
    }
    ::close(g_wakeRead);
    g_wakeRead = -1;
}

void Terminal::present(const os::Screen& screen) {
    const std::string st = statusText("^C again: now");
    std::lock_guard lock(drawMutex_);
    latest_ = screen;
    legend_ = legendRow(keyLegend(), st, os::kColumns);
    drawLocked(false);
}

// Draws the latest frame, or the request to enlarge the terminal. Called with drawMutex_ held.
void Terminal::drawLocked(bool everything) {
    if (closed_ || !g_term.active.load()) {
        return;
    }
    // Zero columns means that the size is not known yet. Otherwise it is asked for only after a
    // resize.
    if (g_resized.exchange(false) || columns_ == 0) {
        winsize ws{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            columns_ = ws.ws_col;
            rows_ = ws.ws_row;
        } else {
            // With no usable size, the smallest that fits is assumed, the screen and one row for
            // the legend, so that drawing goes ahead.
            columns_ = os::kColumns;
            rows_ = os::kRows + 1;
        }
        everything = true;
    }
    const bool small = columns_ < os::kColumns || rows_ < os::kRows + 1;
    if (small) {
        // Written when the terminal becomes too small or a full draw is asked for, not at each
        // frame.
        if (!tooSmall_ || everything) {
            const std::string msg = tooSmallMessage(columns_, rows_);
            writeAll(STDOUT_FILENO, msg.data(), msg.size());
        }
        tooSmall_ = true;
        return;
    }
    if (tooSmall_) {
        // The message took the place of the screen, so the next frame is drawn whole.
        everything = true;
    }
    tooSmall_ = false;
    const std::string out =
        everything ? renderer_.full(latest_, legend_) : renderer_.update(latest_, legend_);
    if (!out.empty()) {
        writeAll(STDOUT_FILENO, out.data(), out.size());
    }
}

void Terminal::readerLoop() {
    KeyDecoder decoder;
    std::vector<KeyEvent> events;
    bool inputOpen = true;
    char buf[256];
    while (true) {
        pollfd fds[2] = {{g_wakeRead, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Waits without limit unless a sequence is half read; then 40 ms of silence make n 0 and
        // the pending bytes are flushed as they stand. Once input is closed only the pipe is
        // polled, as a terminal that hung up would be ready each time and spin the loop.
        const int n = ::poll(fds, inputOpen ? 2 : 1, decoder.pending() ? kEscapeWaitMs : -1);
        if (n < 0 && errno != EINTR) {
            break;
        }
        events.clear();
        if (n == 0) {
            decoder.flushPending(events);
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            bool stop = false;
            char w[64];
            ssize_t got;
            // Several signals may have written by now, so the pipe is emptied; one 0 among the
            // bytes is enough to stop.
            while ((got = ::read(g_wakeRead, w, sizeof w)) > 0) {
                for (ssize_t i = 0; i < got; ++i) {
                    stop = stop || w[i] == 0;
                }
            }
            if (stop) {
                return;
            }
        }
        if (inputOpen && n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (got > 0) {
                decoder.feed(std::string_view(buf, size_t(got)), events);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                inputOpen = false; // the terminal went away: quit
                askQuit();
            }
        }
        // Checked whatever poll returned, as a signal can end it with EINTR. SIGINT thus joins the
        // key events and is handled in the loop below.
        if (g_interrupted.exchange(false)) {
            events.push_back(KeyEvent{KeyEvent::Kind::Interrupt, 0, 0});
        }
        for (const KeyEvent& ev : events) {
            switch (ev.kind) {
            case KeyEvent::Kind::Interrupt:
                if (interrupt()) {
                    // Asked twice: stop now, whatever runs.
                    restoreTerminal();
                    if (onStopNow) {
                        onStopNow();
                    }
                    // The terminal is restored by now, so the message stays on the normal screen.
                    // The _exit below skips the exit handler, which is why the restore is called
                    // by hand.
                    static constexpr char msg[] = "carddump: stopped by Ctrl-C\n";
                    writeAll(STDERR_FILENO, msg, sizeof msg - 1);
                    ::_exit(130);
                }
                break;
            case KeyEvent::Kind::Redraw: {
                std::lock_guard lock(drawMutex_);
                drawLocked(true);
                break;
            }
            default:
                queue(ev);
            }
        }
        // Left set here, because drawLocked clears it and asks for the new size. If present() drew
        // first, it is already down and no second draw follows.
        if (g_resized) {
            std::lock_guard lock(drawMutex_);
            drawLocked(true);
        }
    }
}

} // namespace hzn::host
