// The text console and standard output routed onto it.
#include "hzn/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "hzn/gfx.h"
#include "hzn/stdio_functions.h"
#include "hzn/internal/library_state.h"

// Carries formatted standard output to one shared text console and lets that console drive the
// display. The print functions end in writeOut, which draws into the console's cells; consoleInit
// hooks in a callback that presents them while the display is up. Before consoleInit, or after
// consoleExit, text is still drawn but not presented by itself.
struct PrintConsole {
    int unused;
};

namespace {

PrintConsole defaultConsole{};
hzn::api::TextConsole g_console;

void writeOut(std::string_view text) {
    g_console.write(text);
}

} // namespace

hzn::api::TextConsole& hzn::api::screenConsole() {
    return g_console;
}

extern "C" {

PrintConsole* consoleInit(PrintConsole*) {
    g_console.reset();
    // The console presents by itself at each line break, carriage return and erase, as long as the
    // display is up.
    g_console.onAutoPresent = [] {
        if (!hzn::api::displayUp()) {
            return;
        }
        gfxFlushBuffers();
        gfxSwapBuffers();
        gfxWaitForVsync();
    };
    hzn::api::setDisplayUp(true);
    return &defaultConsole;
}

void consoleClear(void) {
    writeOut("\x1b[2J");
}

void consoleExit(PrintConsole*) {
    g_console.onAutoPresent = nullptr;
}

int hzn_vprintf(const char* fmt, va_list ap) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass over long text needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return n;
    }
    // n leaves out the terminator: 511 characters fit in small, 512 take the second pass.
    if (size_t(n) < sizeof small) {
        writeOut(std::string_view(small, size_t(n)));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        big.resize(size_t(n));
        writeOut(big);
    }
    va_end(again);
    return n;
}

int hzn_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = hzn_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int hzn_puts(const char* s) {
    writeOut(s);
    writeOut("\n");
    return 1;
}

int hzn_putchar(int c) {
    const char ch = char(c);
    writeOut(std::string_view(&ch, 1));
    // Going through unsigned char returns byte 0xFF as 255, not as EOF.
    return static_cast<unsigned char>(ch);
}

} // extern "C"
