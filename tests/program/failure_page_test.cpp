// docs/failures.md against the tool: each message the page quotes is one the tool prints, and the cases that
// are cheap to run show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/card.h"
#include "support/cases.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;
namespace fs = std::filesystem;

namespace {

const fs::path kTop = fs::path(README_PATH).parent_path();

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// The texts in backticks of the second column of the page's table.
std::vector<std::string> pageMessages() {
    std::vector<std::string> out;
    std::istringstream lines(readText(kTop / "docs" / "failures.md"));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("| ") || line.starts_with("| case ")) {
            continue;
        }
        const size_t from = line.find('|', 1);
        const size_t to = line.find('|', from + 1);
        const std::string said = line.substr(from + 1, to - from - 1);
        for (size_t a = said.find('`'); a != std::string::npos; a = said.find('`', a + 1)) {
            const size_t b = said.find('`', a + 1);
            out.push_back(said.substr(a + 1, b - a - 1));
            a = b;
        }
    }
    return out;
}

/// Every .cpp file of the tool, concatenated.
std::string toolSources() {
    std::string all;
    for (const auto& e : fs::directory_iterator(kTop / "source")) {
        if (e.path().extension() == ".cpp") {
            all += readText(e.path());
        }
    }
    return all;
}

TEST(FailurePage, EveryMessageItQuotesIsPrintedByTheTool) {
    const std::vector<std::string> messages = pageMessages();
    ASSERT_GE(messages.size(), 10u);
    const std::string sources = toolSources();
    for (const std::string& m : messages) {
        // The start of a string literal, or of a line in one: never a comment's mention.
        EXPECT_TRUE(sources.find('"' + m) != std::string::npos ||
                    sources.find("\\n" + m) != std::string::npos)
            << "docs/failures.md quotes \"" << m << "\", which no string of source/ begins";
    }
}

struct RunCase {
    const char* name;
    std::string message; ///< quoted by the page, and shown by the run
    int row;
    std::string keys; ///< after the A that starts the row
    std::vector<std::string> faults;
    int cards = 1; ///< synthetic cards of kP0 + 1 MiB, their partition 1 holding a.bin and dir/b.bin
    bool unsafeName = false; ///< partition 1 holds "co:lon" instead
};

constexpr u64 kMiB = 1048576;
constexpr u64 kP0 = 10 * kMiB + 0x200; // progress points after chunk 0 and after the last chunk

using testsupport::PrintTo;

class FailurePageCase : public testing::TestWithParam<RunCase> {};

TEST_P(FailurePageCase, ShowsTheMessageThePageQuotes) {
    const RunCase& c = GetParam();
    const std::vector<std::string> messages = pageMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end()) << c.message;
    Session s;
    for (int i = 0; i < c.cards; ++i) {
        hzn::os::SyntheticCardLayout layout;
        layout.partition0Size = kP0;
        layout.partition1Size = kMiB;
        layout.seed = u16(40 + i);
        if (c.unsafeName) {
            layout.files[1] = {{"co:lon", 10}};
        } else {
            layout.files[1] = {{"a.bin", 3000}, {"dir/b.bin", 20}};
        }
        s.cards.push_back(hzn::os::makeSyntheticCard(layout));
    }
    s.keys = keysToRow(c.row) + "A " + c.keys;
    s.faults = c.faults;
    s.run();
    EXPECT_TRUE(s.leaks.empty());
    EXPECT_NE(s.text.find(c.message), std::string::npos) << s.text;
    if (c.row == 0) {
        EXPECT_EQ(s.text.find("Step 2/"), std::string::npos) << s.text; // step 2 does not run
    }
    EXPECT_EQ(s.text.find("\nDone!\n" + kPrompt), std::string::npos) << s.text;
}

const RunCase kRuns[] = {
    {"StepOneCancelled", "Cancelled", 0, "B", {}},
    {"CardSwappedBetweenSteps",
     "The game card was removed or replaced since step 1",
     0,
     ". insert:1 .",
     {},
     2},
    {"DirectoryThatCannotBeOpened", "Failed to open directory", 6, "", {"request:IFileSystem:9@2"}},
    {"DirectoryThatCannotBeRead", "Failed to read directory", 6, "", {"request:IDirectory:0@2"}},
    {"UnsafeName", "Refusing unsafe file name", 6, "", {}, 1, true},
    {"ReadThatKeepsFailing", "Read failed, giving up", 6, "", {"file-read@1+"}},
    {"BrowserListingCutShort", "Failed to read the directory", 12, "", {"request:IDirectory:0@1"}},
};

INSTANTIATE_TEST_SUITE_P(Program, FailurePageCase, testing::ValuesIn(kRuns), testsupport::caseName);

} // namespace
