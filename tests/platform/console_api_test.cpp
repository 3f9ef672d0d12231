// The system library's console, display and standard output over the emulated display.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hzn/internal/library_state.h"
#include "hzn/console.h"
#include "hzn/gfx.h"
#include "hzn/stdio_functions.h"
#include "os/sdcard.h"
#include "os/system.h"
#include "support/console_fixture.h"

namespace hzn::os {
namespace {

// Reads the screen the display was last handed, not the console's own cells, so text shows up here
// only once it has been presented. For a blank row find_last_not_of gives npos, npos + 1 wraps to
// 0, and the result is the empty string.
std::string presentedRow(int row) {
    std::string s;
    for (const Cell& c : System::current().display().presented()[row]) {
        s += c.ch;
    }
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

class ConsoleApi : public testsupport::ConsoleTest {
  protected:
    // The text is written before the init calls on purpose:
    // InitClearsAndOutputPresentsAtLineBreaks can then tell a cleared screen from one that was
    // never used.
    void SetUp() override {
        create();
        console().write("left over from before");
        gfxInitDefault();
        consoleInit(nullptr);
    }
    Display& display() { return sys().display(); }
    api::TextConsole& console() { return api::screenConsole(); }
};

TEST_F(ConsoleApi, InitClearsAndOutputPresentsAtLineBreaks) {
    EXPECT_EQ(console().cells(), Screen{});
    const u64 before = display().presentCount();
    // The return value counts the characters printed: 4 + 1 + 2 + 1 + 6 = 14.
    EXPECT_EQ(hzn_printf("%s %d %x", "size", 42, 0x13b002u), 14);
    EXPECT_EQ(display().presentCount(), before); // no line break yet
    hzn_puts("!");                               // puts adds the line break, which presents
    EXPECT_EQ(display().presentCount(), before + 1);
    EXPECT_EQ(presentedRow(0), "size 42 13b002!");
    hzn_putchar('x');
    hzn_putchar('\n');
    EXPECT_EQ(display().presentCount(), before + 2);
    EXPECT_EQ(presentedRow(1), "x");
}

TEST_F(ConsoleApi, LongFormattedOutputArrivesWhole) {
    const std::string big(3000, 'z');
    EXPECT_EQ(hzn_printf("[%s]\n", big.c_str()), 3003);
    // 3002 characters wrap over 38 lines (37 full ones and 42 characters).
    EXPECT_EQ(console().cursorRow(), 38);
    // Row 0 starts with the opening bracket. The 37 full rows take 2960 of the 3002 characters,
    // which leaves 41 z and the closing bracket for row 37.
    EXPECT_EQ(presentedRow(37), std::string(41, 'z') + "]");
}

TEST_F(ConsoleApi, ClearPresentsOnceAndHomes) {
    hzn_printf("menu\nrows\n");
    // Taken after the two line breaks have presented, so the one further presentation belongs to
    // consoleClear.
    const u64 before = display().presentCount();
    consoleClear();
    EXPECT_EQ(display().presentCount(), before + 1);
    EXPECT_EQ(display().presented(), Screen{});
    EXPECT_EQ(console().cursorRow(), 0);
}

TEST_F(ConsoleApi, FrameCallsPresentWhatWasDrawn) {
    hzn_printf("no line break");
    gfxFlushBuffers();
    gfxSwapBuffers();
    gfxWaitForVsync();
    EXPECT_EQ(presentedRow(0), "no line break");
}

TEST_F(ConsoleApi, SwapPresentsTheFlushedFrame) {
    consoleExit(nullptr); // the console presents nothing by itself now
    std::vector<char> shown;
    // Records the top left character at each presentation, which also catches a wrong frame shown
    // in between.
    display().onPresent = [&](const Screen& s) { shown.push_back(s[0][0].ch); };
    const u64 before = display().presentCount();
    hzn_printf("A");
    gfxFlushBuffers();
    // The carriage return puts B over A in the console's cells. The swap still shows A, so the
    // flush must have taken a copy of the cells.
    hzn_printf("\rB"); // drawn after the flush: not part of this frame
    gfxSwapBuffers();
    gfxWaitForVsync();
    EXPECT_EQ(display().presented()[0][0].ch, 'A');
    EXPECT_EQ(display().presentCount(), before + 1);
    gfxSwapBuffers(); // the frame shown already: the display is not asked again
    EXPECT_EQ(display().presentCount(), before + 1);
    // B needs a flush of its own before a swap can show it.
    gfxFlushBuffers();
    gfxSwapBuffers();
    EXPECT_EQ(display().presented()[0][0].ch, 'B');
    EXPECT_EQ(shown, (std::vector<char>{'A', 'B'}));
    // The hook refers to a local vector while the display belongs to the fixture, so it is taken
    // off before the vector goes away.
    display().onPresent = nullptr;
}

TEST_F(ConsoleApi, NothingPresentsAfterTheDisplayIsShut) {
    gfxExit();
    const u64 before = display().presentCount();
    hzn_printf("after exit\n");
    EXPECT_EQ(display().presentCount(), before);
    EXPECT_EQ(console().cursorRow(), 1); // still drawn
}

} // namespace
} // namespace hzn::os
