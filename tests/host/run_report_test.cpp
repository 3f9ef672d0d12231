// The run's account as the host reads it off the screens the tool presents: where an operation begins and
// ends, the line it ends with, and what it wrote.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/run_report.h"
#include "support/cases.h"
#include "support/screen.h"

namespace hzn::host {
namespace {

using testsupport::drawScreen;

const std::string kPrompt = "\x1b[2mPress any button to return to menu\n";
const std::string kMenu = "\x1b[36mGame Card dump tool\x1b[0m\nGame Card is inserted\n\n\x1b[7mrow\x1b[0m\n";

struct LineCase {
    const char* name;
    std::string screen;
    std::optional<std::string> line;
    Outcome outcome;
};

using testsupport::PrintTo;

class LastLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(LastLine, IsTheLineAboveThePromptOrBeforeItOnItsLine) {
    const LineCase& c = GetParam();
    EXPECT_EQ(lineBeforePrompt(drawScreen(c.screen)), c.line);
    if (c.line) {
        EXPECT_EQ(outcomeOfLine(*c.line), c.outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, LastLine,
    ::testing::Values(
        LineCase{"done", "Title\n\nDumping 0%\x1b[2K\rDone!\n" + kPrompt, "Done!", Outcome::Done},
        LineCase{"done_before_the_prompt_on_its_line",
                 "Title\n\nStep 3/3.. Patching certificate!!\x1b[2K\r\rDone!" + kPrompt, "Done!",
                 Outcome::Done},
        LineCase{"cancelled", "Title\n\nDumping 0%\nCancelled\n" + kPrompt, "Cancelled", Outcome::Cancelled},
        LineCase{"failed", "Title\n\nfwrite error\n" + kPrompt, "fwrite error", Outcome::Failed},
        // A file line of a tree dump ends in "Done!" too: only the line "Done!" itself is success.
        LineCase{"file_done_is_not_the_dump_done", "Title\n\nCopying a...Done!\n" + kPrompt,
                 "Copying a...Done!", Outcome::Failed},
        LineCase{"failure_before_the_prompt_on_its_line", "Title\n\nFailed to open output file!" + kPrompt,
                 "Failed to open output file!", Outcome::Failed},
        LineCase{"no_prompt", "Title\n\nDumping 10%", std::nullopt, Outcome::Unfinished},
        // The prompt as a card's text: not faint, or not the last thing on the screen.
        LineCase{"prompt_not_faint", "Title\n\nCopying a...\nPress any button to return to menu\n",
                 std::nullopt, Outcome::Unfinished},
        LineCase{"prompt_not_last", "Title\n\n\x1b[2mPress any button to return to menu\x1b[0m\nCopying a...",
                 std::nullopt, Outcome::Unfinished},
        LineCase{"prompt_inside_a_faint_line", "Title\n\n\x1b[2mA Press any button to return to menu\n",
                 std::nullopt, Outcome::Unfinished}),
    testsupport::caseName);

TEST(RunReport, FollowsOperationsFromScreenToScreen) {
    auto log = std::make_shared<SdWriteLog>();
    RunReport report(log);
    report.presented(drawScreen(kMenu));
    EXPECT_TRUE(report.operations().empty());
    EXPECT_TRUE(report.allDone()) << "no operation: nothing failed";

    // An operation begins on the cleared screen, its title comes next.
    report.presented(drawScreen(""));
    report.presented(drawScreen("\x1b[2mDump Partition 1 (Raw)\n\n\x1b[0m"));
    log->sized("switch/carddump/out.bin", 1048576);
    report.presented(drawScreen("\x1b[2mDump Partition 1 (Raw)\n\n\x1b[0mDumping 0%"));
    std::vector<OperationRecord> ops = report.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].title, "Dump Partition 1 (Raw)");
    EXPECT_EQ(ops[0].outcome, Outcome::Unfinished);
    EXPECT_EQ(ops[0].lastLine, "Dumping 0%");
    EXPECT_EQ(ops[0].files, (SdWriteLog::Changes{{"switch/carddump/out.bin", 1048576}}));
    EXPECT_FALSE(report.allDone());

    log->sized("switch/carddump/out.bin", 2000000);
    const std::string end = "\x1b[2mDump Partition 1 (Raw)\n\n\x1b[0mDumping 0%\x1b[2K\rDone!\n" + kPrompt;
    report.presented(drawScreen(end));
    report.presented(drawScreen(end)); // the wait presents the same screen again: still one operation
    ops = report.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].outcome, Outcome::Done);
    EXPECT_EQ(ops[0].files, (SdWriteLog::Changes{{"switch/carddump/out.bin", 2000000}}));
    EXPECT_TRUE(report.allDone());

    // Back in the menu, then a second operation: its files are its own.
    report.presented(drawScreen(""));
    report.presented(drawScreen(kMenu));
    report.presented(drawScreen(""));
    log->deleted("switch/carddump/game.xci1");
    log->sized("switch/carddump/game.xci", 100);
    report.presented(drawScreen("\x1b[2mImage\n\n\x1b[0mfwrite error\n" + kPrompt));
    ops = report.operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].title, "Image");
    EXPECT_EQ(ops[1].outcome, Outcome::Failed);
    EXPECT_EQ(ops[1].files, (SdWriteLog::Changes{{"switch/carddump/game.xci", 100},
                                                 {"switch/carddump/game.xci1", std::nullopt}}));
    EXPECT_FALSE(report.allDone());

    const nlohmann::json doc = nlohmann::json::parse(report.json(3));
    EXPECT_EQ(doc["status"], 3);
    EXPECT_EQ(doc["operations"][0]["outcome"], "done");
    EXPECT_EQ(doc["operations"][1]["last_line"], "fwrite error");
    EXPECT_EQ(doc["operations"][1]["files"],
              nlohmann::json::parse(R"([{"path":"switch/carddump/game.xci","size":100}])"));
    EXPECT_EQ(doc["operations"][1]["deleted"], nlohmann::json::parse(R"(["switch/carddump/game.xci1"])"));
}

// The browser leaves its title for a listing, not for the prompt: it is not an operation of the account.
TEST(RunReport, AListingInPlaceOfThePromptIsNoOperation) {
    auto log = std::make_shared<SdWriteLog>();
    RunReport report(log);
    report.presented(drawScreen(""));
    report.presented(drawScreen("\x1b[2mView Files\n\n\x1b[0mOpened card\n"));
    report.presented(drawScreen(kMenu));
    EXPECT_TRUE(report.operations().empty());
}

// Only the tool's own prints begin and end what the account follows: a screen printed before the menu is no
// operation, and the menu's name or the prompt in a card's text (no colour, not faint) ends nothing.
TEST(RunReport, CardTextThatReadsAsTheToolsLinesIsNoLandmark) {
    auto log = std::make_shared<SdWriteLog>();
    RunReport report(log);
    report.presented(drawScreen("Failed to open device operator\n"));
    EXPECT_TRUE(report.operations().empty());

    report.presented(drawScreen(kMenu));
    report.presented(drawScreen("\x1b[2mDump Partition 2\n\n\x1b[0mCopying gamecard://"));
    log->sized("dump_2/a", 5);
    // Scrolled so far that a card's name is the first row.
    report.presented(drawScreen("Game Card dump tool\nPress any button to return to menu\n"));
    log->sized("dump_2/b", 7);
    report.presented(drawScreen("Copying gamecard://b...Done!\nDone!\n" + kPrompt));
    const std::vector<OperationRecord> ops = report.operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].title, "Dump Partition 2");
    EXPECT_EQ(ops[0].outcome, Outcome::Done);
    EXPECT_EQ(ops[0].files, (SdWriteLog::Changes{{"dump_2/a", 5}, {"dump_2/b", 7}}));
}

} // namespace
} // namespace hzn::host
