// The frame loop: menu mode, wait-for-any-button mode and the ways the program ends, run as a whole program
// on the emulated console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cases.h"
#include "support/tool_fixture.h"

#include "main.h"

namespace {

using testsupport::screenLines;
using testsupport::screenText;

constexpr int kFirstRowLine = 3;
constexpr int kCertificateRow = 4;
constexpr int kRawPartition1Row = 9;
const std::string kPrompt = "Press any button to return to menu";

class FrameLoop : public tooltest::ToolTest {
  protected:
    /// Moves the selection from row 0 down to `row`.
    void toRow(int row) { input.press(KEY_LSTICK_DOWN, row); }
    size_t requests(std::string_view iface, u64 cmd) { return log().count(iface, cmd); }
    std::string shown() { return screenText(cells()); }
    bool onMainMenu() { return screenLines(cells())[0] == "Game Card dump tool"; }
    int selectedRow() { return testsupport::selectedRow(cells()) - kFirstRowLine; }
};

TEST_F(FrameLoop, PlusEndsTheProgramFromTheMenu) {
    input.hold(KEY_PLUS | KEY_LSTICK_DOWN).press(KEY_LSTICK_DOWN, 3);
    const hzn::os::RunResult r = run(config({tooltest::smallCard()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.leaks.empty());
    EXPECT_EQ(sys().controller().scanCount(), 1u);
}

TEST_F(FrameLoop, BOnTheMainMenuEndsTheProgram) {
    input.press(KEY_LSTICK_DOWN).hold(KEY_B).press(KEY_LSTICK_DOWN, 3);
    const hzn::os::RunResult r = run(config({tooltest::smallCard()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.leaks.empty());
    EXPECT_EQ(sys().controller().scanCount(), 3u);
    // The leaving pass is not presented: the screen still shows row 1 selected, as drawn before.
    EXPECT_EQ(testsupport::selectedRow(sys().display().presented()), kFirstRowLine + 1);
}

TEST_F(FrameLoop, NoMenuWhenTheDeviceOperatorCannotBeOpened) {
    const hzn::os::RunResult r =
        run(config({tooltest::smallCard()}, {{hzn::os::FaultKind::OpenDeviceOperator}}));
    EXPECT_EQ(r.status, -1);
    EXPECT_TRUE(r.leaks.empty());
    EXPECT_EQ(shown(), "Failed to open device operator\n");
    EXPECT_EQ(sys().controller().scanCount(), 0u);
}

// The certificate row without a card fails at once, without scanning, and leaves the loop waiting.
struct WaitCase {
    const char* name;
    std::vector<u64> afterOperation; ///< buttons held at each scan once the operation ended
    bool backOnMenu;                 ///< else the operation's output is still shown
    bool ended;                      ///< the program ended before using every scan
    int selected;                    ///< selected row when back on the menu
};

using testsupport::PrintTo;

class WaitMode : public FrameLoop, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitMode, OnlyTheAnyButtonSetReturns) {
    const WaitCase& c = GetParam();
    toRow(kCertificateRow);
    input.press(KEY_A);
    for (u64 held : c.afterOperation) {
        input.hold(held);
    }
    const hzn::os::RunResult r = run(config());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(onMainMenu(), c.backOnMenu) << shown();
    if (c.backOnMenu) {
        EXPECT_EQ(selectedRow(), c.selected);
    } else {
        EXPECT_EQ(screenLines(cells())[3], kPrompt) << shown();
    }
    EXPECT_EQ(input.remaining() > 0, c.ended);
    // The operation ran once: the press that ends the wait is not also handled by the menu.
    EXPECT_EQ(requests(hzn::os::iface::kDeviceOperator, FsDeviceOperatorCmd_GetGameCardHandle), 2u);
}

const u64 kNotInSet[] = {KEY_LSTICK_UP, KEY_LSTICK_DOWN, KEY_RSTICK_LEFT, KEY_LSTICK,
                         KEY_RSTICK,    KEY_SL,          KEY_SR,          KEY_TOUCH};

std::vector<u64> pressEach(std::initializer_list<u64> buttons) {
    std::vector<u64> scans;
    for (u64 b : buttons) {
        scans.push_back(b);
        scans.push_back(0);
    }
    return scans;
}

const WaitCase kWaitCases[] = {
    {"sticks_clicks_SL_SR_touch_do_nothing",
     pressEach({kNotInSet[0], kNotInSet[1], kNotInSet[2], kNotInSet[3], kNotInSet[4], kNotInSet[5],
                kNotInSet[6], kNotInSet[7]}),
     false, false, 0},
    {"A_returns_with_the_row_still_selected", pressEach({KEY_A}), true, false, kCertificateRow},
    {"B_returns_and_does_not_exit", pressEach({KEY_B, KEY_LSTICK_DOWN}), true, false, kCertificateRow + 1},
    {"dpad_returns", pressEach({KEY_DLEFT}), true, false, kCertificateRow},
    {"MINUS_returns", pressEach({KEY_MINUS}), true, false, kCertificateRow},
    {"ZR_returns", pressEach({KEY_ZR}), true, false, kCertificateRow},
    {"PLUS_ends", pressEach({KEY_PLUS, KEY_A}), false, true, 0},
    {"PLUS_with_A_ends_instead_of_returning", pressEach({KEY_PLUS | KEY_A, KEY_A}), false, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Buttons, WaitMode, ::testing::ValuesIn(kWaitCases), testsupport::caseName);

TEST_F(FrameLoop, TheBThatCancelsDoesNotEndTheWait) {
    struct Case {
        std::vector<u64> afterCancel;
        bool backOnMenu;
    };
    // A starts the raw dump; B is newly down at its first progress point. Held at the next pass it is not
    // newly down there; only a second press ends the wait.
    const Case cases[] = {{{KEY_B}, false}, {{KEY_B, 0, KEY_B}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.afterCancel.size());
        toRow(kRawPartition1Row);
        input.hold(KEY_A).hold(KEY_B);
        for (u64 held : c.afterCancel) {
            input.hold(held);
        }
        const hzn::os::RunResult r = run(config({tooltest::smallCard()}));
        EXPECT_EQ(r.status, 0);
        if (c.backOnMenu) {
            EXPECT_TRUE(onMainMenu()) << shown();
            EXPECT_EQ(selectedRow(), kRawPartition1Row);
        } else {
            EXPECT_NE(shown().find("\nCancelled\n" + kPrompt + "\n"), std::string::npos) << shown();
        }
    }
}

TEST_F(FrameLoop, APlusInOnePassRunsTheRowFirst) {
    // Without a card the row does not scan: PLUS is still newly down at the latest scan and ends the program.
    toRow(kCertificateRow);
    input.hold(KEY_A | KEY_PLUS).press(KEY_A);
    run(config());
    EXPECT_EQ(requests(hzn::os::iface::kDeviceOperator, FsDeviceOperatorCmd_GetGameCardHandle), 2u);
    EXPECT_EQ(input.remaining(), 2u);
    EXPECT_NE(shown().find(kPrompt), std::string::npos);
}

TEST_F(FrameLoop, APlusWithAScanningOperationDoesNotEnd) {
    // The raw dump scans at its progress point: PLUS is held there, no longer newly down, so the program
    // goes on into the wait; the next A returns to the menu.
    toRow(kRawPartition1Row);
    input.hold(KEY_A | KEY_PLUS).hold(KEY_A | KEY_PLUS).hold(0).press(KEY_A);
    const hzn::os::RunResult r = run(config({tooltest::smallCard()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(onMainMenu()) << shown();
    EXPECT_EQ(selectedRow(), kRawPartition1Row);
}

TEST_F(FrameLoop, EveryRunStartsFromTheSameState) {
    // Ends with the card found, row 4 selected and the loop waiting after an operation.
    auto leaveStateBehind = [&] {
        toRow(kCertificateRow);
        input.press(KEY_A).hold(KEY_PLUS);
        run(config({tooltest::smallCard()}));
        ASSERT_NE(shown().find("Done!"), std::string::npos) << shown();
    };

    leaveStateBehind();
    run(config()); // no input: the start screen stays
    EXPECT_EQ(screenLines(cells())[1], "Game Card is NOT inserted");
    EXPECT_EQ(selectedRow(), 0);

    // Not waiting: the same pushes start the same row.
    leaveStateBehind();
    toRow(kCertificateRow);
    input.press(KEY_A);
    run(config());
    EXPECT_NE(shown().find("GetGameCardHandle failed\n" + kPrompt), std::string::npos) << shown();
}

} // namespace
