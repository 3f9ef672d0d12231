// The menu engine: input rules, drawing, and what one menu frame does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cases.h"
#include "support/tool_fixture.h"

#include "main.h"
#include "menu.h"
#include "util.h"

namespace {

using testsupport::screenLines;
using testsupport::selectedRow;

constexpr int kFirstRowLine = 3; // title, card line, empty line, then the rows

// The callbacks are plain function pointers and can capture nothing, so they report here. The list
// outlives a test case, so a case has to clear it before the keys it checks.
std::vector<std::string> g_calls;

void recordRow(const MenuItem* item) {
    g_calls.push_back(item->text);
}
void recordExit() {
    g_calls.push_back("exit");
}

// A row with null text ends a table, as no length is passed along with it. Row 1 has no callback,
// so that A can be tried on a row that does nothing.
const MenuItem kThreeRows[] = {
    {"zero", recordRow, 0},
    {"one (no callback)", nullptr, 0},
    {"two", recordRow, 0},
    {nullptr, nullptr, 0},
};
// Only the end marker: a menu where no row can be selected.
const MenuItem kNoRows[] = {{nullptr, nullptr, 0}};

constexpr u64 kUp = KEY_LSTICK_UP;
constexpr u64 kDown = KEY_LSTICK_DOWN;

// One press on a given table and row, with what must follow. In the cases below the result is -1
// when a row or exit callback ran, 1 when a stick direction moved the selection, and 0 when
// nothing happened. Up is applied before down: from row 0 up stays and down gives 1, while from
// row 2 up gives 1 and down returns to 2, which still counts as a move.
struct InputCase {
    const char* name;
    const MenuItem* table;
    MenuExitCallback exit;
    int startRow; ///< selected before the keys, by pushes of the stick
    u64 keys;
    int result;   ///< of menuHandleInput
    int selected; ///< row selected afterwards, -1 for a table without rows
    std::vector<std::string> calls;
};

using testsupport::PrintTo;

class MenuInput : public tooltest::ToolTest, public ::testing::WithParamInterface<InputCase> {};

// Brings the menu to the start row with real stick pushes, applies the case's keys in a single
// scan, then checks the result, the callbacks run and the row highlighted on the screen.
TEST_P(MenuInput, FollowsTheButtonRules) {
    const InputCase& c = GetParam();
    boot();
    menuResetState();
    menuSetCurrent(c.table, c.exit);
    for (int i = 0; i < c.startRow; ++i) {
        // Each push queues two scans, down and released. Without the release the stick would still
        // be held at the next scan, and neither a second push nor a case that itself presses down
        // would be newly down.
        input.hold(kDown).hold(0);
        hidScanInput();
        ASSERT_EQ(menuHandleInput(), 1);
        hidScanInput();
    }
    g_calls.clear();
    input.hold(c.keys);
    hidScanInput();
    EXPECT_EQ(menuHandleInput(), c.result);
    EXPECT_EQ(g_calls, c.calls);
    // Redraws from the menu's present state, so that the selection is read off the screen. With no
    // rows nothing is highlighted and selectedRow gives -1, which is why -1 is not shifted by the
    // heading lines.
    menuPrint();
    EXPECT_EQ(selectedRow(cells()), c.selected < 0 ? -1 : kFirstRowLine + c.selected);
}

const InputCase kInputCases[] = {
    {"A_calls_the_selected_row", kThreeRows, recordExit, 0, KEY_A, -1, 0, {"zero"}},
    {"A_on_a_row_without_callback_does_nothing", kThreeRows, recordExit, 1, KEY_A, 0, 1, {}},
    {"A_and_B_on_a_row_with_callback_run_only_the_row",
     kThreeRows,
     recordExit,
     2,
     KEY_A | KEY_B,
     -1,
     2,
     {"two"}},
    {"A_and_B_on_a_row_without_callback_run_the_exit",
     kThreeRows,
     recordExit,
     1,
     KEY_A | KEY_B,
     -1,
     1,
     {"exit"}},
    {"B_calls_the_exit_callback", kThreeRows, recordExit, 0, KEY_B, -1, 0, {"exit"}},
    {"B_without_exit_callback_does_nothing", kThreeRows, nullptr, 0, KEY_B, 0, 0, {}},
    {"left_stick_down_moves", kThreeRows, recordExit, 0, KEY_LSTICK_DOWN, 1, 1, {}},
    {"right_stick_down_moves", kThreeRows, recordExit, 0, KEY_RSTICK_DOWN, 1, 1, {}},
    {"left_stick_up_moves", kThreeRows, recordExit, 2, KEY_LSTICK_UP, 1, 1, {}},
    {"right_stick_up_moves", kThreeRows, recordExit, 2, KEY_RSTICK_UP, 1, 1, {}},
    {"up_on_the_first_row_stays", kThreeRows, recordExit, 0, kUp, 0, 0, {}},
    {"down_on_the_last_row_stays", kThreeRows, recordExit, 2, kDown, 0, 2, {}},
    {"dpad_down_is_ignored", kThreeRows, recordExit, 0, KEY_DDOWN, 0, 0, {}},
    {"dpad_up_is_ignored", kThreeRows, recordExit, 1, KEY_DUP, 0, 1, {}},
    {"up_and_down_from_the_first_row_go_down", kThreeRows, recordExit, 0, kUp | kDown, 1, 1, {}},
    {"up_and_down_from_a_middle_row_stay", kThreeRows, recordExit, 1, kUp | kDown, 1, 1, {}},
    {"up_and_down_from_the_last_row_stay", kThreeRows, recordExit, 2, kUp | kDown, 1, 2, {}},
    {"A_and_down_run_the_row_without_moving", kThreeRows, recordExit, 0, KEY_A | kDown, -1, 0, {"zero"}},
    {"no_rows_A_does_nothing", kNoRows, recordExit, 0, KEY_A, 0, -1, {}},
    {"no_rows_down_does_nothing", kNoRows, recordExit, 0, kDown | kUp, 0, -1, {}},
    {"no_rows_B_calls_the_exit_callback", kNoRows, recordExit, 0, KEY_B, -1, -1, {"exit"}},
};

INSTANTIATE_TEST_SUITE_P(Rules, MenuInput, ::testing::ValuesIn(kInputCases), testsupport::caseName);

class MenuDraw : public tooltest::ToolTest {};

TEST_F(MenuDraw, MainMenuLayoutAndPresentations) {
    boot();
    menuResetState();
    // The count runs on from boot, so only the difference belongs to openMainMenu.
    const u64 before = sys().display().presentCount();
    openMainMenu();
    // The clear and each of the 17 line breaks present a frame, but for the blank line's: it changes no
    // cell, and a frame shown already is not presented again.
    EXPECT_EQ(sys().display().presentCount() - before, 17u);

    const std::vector<std::string> lines = screenLines(cells());
    EXPECT_EQ(lines[0], "Game Card dump tool");
    EXPECT_EQ(lines[1], "Game Card is NOT inserted");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[kFirstRowLine], "[QORB] Dump Game Cartridge (Full with Certificate exfat)");
    // Row 13 is the last of 14, so the line after it is empty. The 3 heading lines and 14 rows
    // make up the 17 line breaks counted above.
    EXPECT_EQ(lines[kFirstRowLine + 13], "View files on Game Card (Secure)");
    EXPECT_EQ(lines[kFirstRowLine + 14], "");
    EXPECT_EQ(selectedRow(cells()), kFirstRowLine);
    EXPECT_EQ(cells()[0][0].attrs.fg, hzn::os::Colour::Cyan);
    EXPECT_EQ(cells()[1][0].attrs.fg, hzn::os::Colour::Red);
    EXPECT_EQ(cells()[kFirstRowLine + 1][0].attrs, hzn::os::CellAttrs{});
}

// Row texts hold printf conversions on purpose: used as a format string, they would read arguments
// that were not passed, and %n would write through one. Two passes draw each row both highlighted
// and plain, so both ways of printing a row are covered.
TEST_F(MenuDraw, RowTextsAreShownLiterally) {
    static const MenuItem table[] = {
        {"100% %s %d %n %%", recordRow, 0},
        {"50%x done", recordRow, 0},
        {nullptr, nullptr, 0},
    };
    boot();
    menuResetState();
    for (int selected = 0; selected < 2; ++selected) {
        SCOPED_TRACE(selected);
        // Setting the table also draws it, so the first pass can read the screen without
        // menuPrint. The second pass has to redraw after its move.
        menuSetCurrent(table, nullptr);
        if (selected == 1) {
            input.hold(kDown);
            hidScanInput();
            ASSERT_EQ(menuHandleInput(), 1);
            menuPrint();
        }
        const std::vector<std::string> lines = screenLines(cells());
        EXPECT_EQ(lines[kFirstRowLine], "100% %s %d %n %%");
        EXPECT_EQ(lines[kFirstRowLine + 1], "50%x done");
        EXPECT_EQ(selectedRow(cells()), kFirstRowLine + selected);
    }
}

// The status call returns true only when the probe's answer differs from the state the menu holds,
// and the card line takes its text and colour from that state. The steps build on each other:
// found, unchanged, ejected, inserted again, probe failed.
TEST_F(MenuDraw, CardLineFollowsTheProbe) {
    boot();
    menuResetState();
    FsDeviceOperator op{};
    ASSERT_EQ(fsOpenDeviceOperator(&op), 0u);
    menuSetCurrent(kThreeRows, nullptr);

    EXPECT_TRUE(menuHandleGameCardStatus(&op)); // inserted, shown as not inserted so far
    EXPECT_FALSE(menuHandleGameCardStatus(&op));
    menuPrint();
    EXPECT_EQ(screenLines(cells())[1], "Game Card is inserted");
    EXPECT_EQ(cells()[1][0].attrs.fg, hzn::os::Colour::Green);

    sys().slot().eject();
    EXPECT_TRUE(menuHandleGameCardStatus(&op));
    menuPrint();
    EXPECT_EQ(screenLines(cells())[1], "Game Card is NOT inserted");
    EXPECT_EQ(cells()[1][0].attrs.fg, hzn::os::Colour::Red);

    // A failed probe counts as no card.
    sys().slot().insert(size_t(0));
    // The menu must hold "inserted" before the failing probe; otherwise "no card" would be no
    // change and the last check could not tell the two apart.
    ASSERT_TRUE(menuHandleGameCardStatus(&op));
    // Zeroed and not opened, so the probe sent through it fails.
    FsDeviceOperator closed{};
    EXPECT_FALSE(isGameCardInserted(&closed));
    EXPECT_TRUE(menuHandleGameCardStatus(&closed));
    fsDeviceOperatorClose(&op);
}

const MenuItem kInstalledTable[] = {{"installed", nullptr, 0}, {nullptr, nullptr, 0}};
// Replaces the current table from inside a row's callback, while the menu is still handling the
// press that called it.
void installTable(const MenuItem*) {
    menuSetCurrent(kInstalledTable, nullptr);
}
const MenuItem kInstallerTable[] = {
    {"installer", installTable, 0}, {"second", nullptr, 0}, {nullptr, nullptr, 0}};

// Runs menuUpdate frame by frame and counts card probes and presented frames. A frame whose input
// did something skips the probe; an idle one probes, and redraws only if the card's state changed.
// Up on the first row counts as idle.
TEST_F(MenuDraw, OneFrameProbesOnlyWhenNothingHappened) {
    boot();
    menuResetState();
    FsDeviceOperator op{};
    ASSERT_EQ(fsOpenDeviceOperator(&op), 0u);
    menuSetCurrent(kInstallerTable, nullptr);
    auto probes = [&] {
        return log().count(hzn::os::iface::kDeviceOperator, FsDeviceOperatorCmd_IsGameCardInserted);
    };
    auto presents = [&] { return sys().display().presentCount(); };

    // The frames run in order on one menu, each starting from the row, table and card state the
    // one before left. A redraw presents the clear and each line break but the blank one: two rows
    // give 1 + 3 + 2 - 1 = 5, and the one-row installed table gives 4. A second redraw after the
    // callback would show up as a higher count.
    struct Frame {
        u64 keys;
        size_t probes;   ///< requests 200 sent in the frame
        u64 presents;    ///< frames presented by the redraw
        std::string row; ///< selected row afterwards
    };
    // A redraw of a two-row table presents 5 frames (its blank line changes nothing shown); the first
    // frame also finds the card and redraws.
    const Frame frames[] = {
        {0, 1, 5, "installer"},     {0, 1, 0, "installer"},  {kUp, 1, 0, "installer"},
        {kDown, 0, 5, "second"},    {kDown, 1, 0, "second"}, {kUp, 0, 5, "installer"},
        {KEY_A, 0, 4, "installed"}, // drawn once, by the installing callback
    };
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.row + " keys " + std::to_string(f.keys));
        const size_t probesBefore = probes();
        const u64 presentsBefore = presents();
        // The first scan makes the keys newly down for this frame; the second, taken after the
        // checks, lets them go before the next frame.
        input.hold(f.keys).hold(0);
        hidScanInput();
        menuUpdate(&op);
        EXPECT_EQ(probes() - probesBefore, f.probes);
        EXPECT_EQ(presents() - presentsBefore, f.presents);
        EXPECT_EQ(screenLines(cells())[selectedRow(cells())], f.row);
        hidScanInput(); // release
    }
    fsDeviceOperatorClose(&op);
}

} // namespace
