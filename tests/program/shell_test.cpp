// The application shell as a user meets it through the carddump program: card line, selection, ending
// the program, the wait-for-any-button mode after an operation, and the device operator failing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/screen.h"
#include "support/cases.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

enum class Expect {
    Menu,      ///< the main menu, with `row` selected
    Operation, ///< an operation's output ending in the return prompt, containing `line`
    Raw,       ///< exactly `line` as the first line, and no menu anywhere
};

struct ShellCase {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    Expect expect;
    int row = 0;
    std::string line;
    int status = 0;
};

// `status`: 3 when an operation the run started failed or was cancelled.
ShellCase menu(const char* name, std::vector<std::string> args, std::string keys, int row, int status = 0) {
    return ShellCase{name, std::move(args), std::move(keys), Expect::Menu, row, "", status};
}
ShellCase operation(const char* name, std::vector<std::string> args, std::string keys, std::string line) {
    return ShellCase{name, std::move(args), std::move(keys), Expect::Operation, 0, std::move(line), 3};
}

using testsupport::PrintTo;

class Shell : public testing::TestWithParam<ShellCase> {};

TEST_P(Shell, EndsAsExpected) {
    const ShellCase& c = GetParam();
    TempDir sd;
    std::vector<std::string> args = {"--sd", sd.path().string(), "--screen", "-", "--screen-format",
                                     "ansi", "--keys",           c.keys};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runCarddump(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    hzn::os::Screen screen;
    ASSERT_TRUE(testsupport::parseAnsiScreen(r.out, screen)) << r.out;
    const std::string text = testsupport::screenText(screen);
    switch (c.expect) {
    case Expect::Menu:
        ASSERT_EQ(lines(text).at(0).substr(0, 19), "Game Card dump tool") << text;
        EXPECT_EQ(testsupport::selectedText(screen), kMainMenu.at(c.row)) << text;
        for (size_t i = 0; i < kMainMenu.size(); ++i) {
            EXPECT_EQ(lines(text).at(3 + i), kMainMenu[i]);
        }
        break;
    case Expect::Operation:
        EXPECT_TRUE(hasLine(text, c.line)) << text;
        EXPECT_EQ(lastLine(text), kPrompt) << text;
        EXPECT_EQ(testsupport::selectedText(screen), "") << text;
        break;
    case Expect::Raw:
        EXPECT_EQ(lines(text).at(0), c.line) << text;
        EXPECT_EQ(text.find("Game Card dump tool"), std::string::npos) << text;
        break;
    }
}

const std::vector<std::string> noCard = {"--no-card"};
const std::string certRow = keysToRow(4);
const char* handleFailed = "GetGameCardHandle failed";

INSTANTIATE_TEST_SUITE_P(
    Program, Shell,
    testing::Values(
        // Selection: the sticks move it one row per push; the d-pad does not.
        menu("LeftStickTwice", {}, "LDOWN . LDOWN", 2),
        menu("RightStick", {}, "RDOWN . RDOWN . RDOWN . RUP", 2),
        menu("HeldStickMovesOnce", {}, "LDOWN LDOWN LDOWN", 1),
        menu("StickHeldForThreeScansMovesOnce", {}, "LDOWN*3", 1),
        menu("StickPressedThreeTimesMovesThree", {}, "LDOWN^3", 3),
        menu("DpadIgnored", {}, "DDOWN . DDOWN . DRIGHT", 0),
        // Ending the program: what follows the ending press is never used.
        menu("PlusEnds", {}, "PLUS LDOWN", 0), menu("PlusWithStickEnds", {}, "LDOWN+PLUS . LDOWN", 1),
        menu("BEnds", {}, "LDOWN . B LDOWN", 1),
        // Wait mode after an operation (with no card, row 0 fails at once and scans nothing).
        operation("WaitKeepsOutput", noCard, "A . LDOWN . LSTICK . SL . SR . RUP . RSTICK", handleFailed),
        menu("WaitEndsOnX", noCard, "A X", 0, 3), menu("WaitEndsOnB", noCard, "A B LDOWN", 1, 3),
        menu("WaitEndsOnDpad", noCard, "A DLEFT", 0, 3),
        operation("PlusEndsFromWait", noCard, "A PLUS X", handleFailed),
        operation("PlusWithAEndsFromWait", noCard, "A PLUS+A X", handleFailed),
        menu("PressEndingWaitNotHandled", noCard, "A . A . .", 0, 3),
        menu("SelectionKeptAfterOperation", noCard, "LDOWN . LDOWN . A X", 2, 3),
        operation("APlusSameFrameNoScan", noCard, "A+PLUS X", handleFailed),
        // The certificate dump scans once: PLUS pressed with A is no longer newly down after it.
        menu("APlusSameFrameAfterScan", {}, certRow + "A+PLUS . X", 4),
        // The B that cancels does not also end wait mode; a second press does.
        operation("CancelPressDoesNotEndWait", {}, certRow + "A B B", "Cancelled"),
        menu("SecondPressEndsWait", {}, certRow + "A B . B", 4, 3),
        ShellCase{"DeviceOperatorFails",
                  {"--fault", "open-device-operator"},
                  "A LDOWN",
                  Expect::Raw,
                  0,
                  "Failed to open device operator",
                  255}),
    testsupport::caseName);

struct CardLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string keys;
    bool inserted;
};

class CardLine : public testing::TestWithParam<CardLineCase> {};

TEST_P(CardLine, ShowsPresenceInColour) {
    const CardLineCase& c = GetParam();
    TempDir sd;
    std::vector<std::string> args = {"--sd", sd.path().string(), "--screen-format", "ansi", "--keys", c.keys};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = runCarddump(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    hzn::os::Screen screen;
    ASSERT_TRUE(testsupport::parseAnsiScreen(r.out, screen)) << r.out;
    std::string want = c.inserted ? "Game Card is inserted" : "Game Card is NOT inserted";
    ASSERT_EQ(testsupport::screenLines(screen)[1], want);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(screen[1][i].attrs.fg, c.inserted ? hzn::os::Colour::Green : hzn::os::Colour::Red)
            << "column " << i;
    }
    EXPECT_EQ(screen[0][0].attrs.fg, hzn::os::Colour::Cyan); // the title is cyan
}

INSTANTIATE_TEST_SUITE_P(Program, CardLine,
                         testing::Values(CardLineCase{"NoCard", {"--no-card"}, ".", false},
                                         CardLineCase{"Card", {}, ".", true},
                                         CardLineCase{"Ejected", {}, ". eject .", false},
                                         CardLineCase{"Inserted", {"--no-card"}, ". insert .", true}),
                         testsupport::caseName);

} // namespace
