// The manual page: it documents every option, fault form and image command that --help lists, and groff
// reads it without a warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "images/commands/image_command.h"
#include "host/man_page.h"
#include "host/options.h"
#include "support/temp_dir.h"

namespace hzn::host {
namespace {

// A name as the page writes it: hyphens escaped.
std::string roffName(const std::string& name) {
    std::string out;
    for (char c : name) {
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return out;
}

// The first word of each entry of a block of --help: the lines after `heading` that start with two
// blanks and a word, up to the first empty line.
std::vector<std::string> entries(const std::string& help, const std::string& heading) {
    std::istringstream in(help);
    std::string line;
    std::vector<std::string> words;
    bool inBlock = false;
    while (std::getline(in, line)) {
        if (line.starts_with(heading)) {
            inBlock = true;
        } else if (inBlock && line.empty()) {
            break;
        } else if (inBlock && line.starts_with("  ") && line[2] != ' ') {
            words.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
        }
    }
    return words;
}

std::string helpOf(const std::string& command) {
    const std::vector<std::string> args = {command, "--help"};
    ::testing::internal::CaptureStdout();
    cardimages::runImageCommand(args);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ManPage, DocumentsWhatHelpLists) {
    const std::string page = manPage();
    const std::string help = usageText();
    // Each block of --help, the heading of its part of the page, and the entries --help lists in it.
    struct Block {
        std::string pageHeading;
        std::vector<std::string> words;
    };
    std::vector<Block> blocks = {{".SH OPTIONS", entries(help, "Options:")},
                                 {".SH FAULTS", entries(help, "Faults")}};
    std::vector<std::string> commands;
    std::istringstream in(help.substr(help.find("Card image commands")));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("  carddump ")) {
            commands.push_back(line.substr(11, line.find(' ', 11) - 11));
        }
    }
    ASSERT_EQ(commands,
              (std::vector<std::string>{"info", "check", "sort", "trim", "ls", "extract", "mount"}));
    for (const std::string& command : commands) {
        blocks.push_back({".SS carddump " + command + " ", entries(helpOf(command), "Options:")});
    }

    for (const Block& block : blocks) {
        ASSERT_FALSE(block.words.empty()) << block.pageHeading;
        const size_t start = page.find(block.pageHeading);
        ASSERT_NE(start, std::string::npos) << block.pageHeading << " is not on the manual page";
        const std::string part = page.substr(start, page.find("\n.S", start + 1) - start);
        for (const std::string& word : block.words) {
            EXPECT_NE(part.find(".TP\n\\fB" + roffName(word)), std::string::npos)
                << block.pageHeading << ": " << word << " is not on the manual page";
        }
    }
}

TEST(ManPage, GroffReadsItWithoutWarnings) {
    if (std::system("command -v groff >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "groff is not installed (scripts/bootstrap installs it)";
    }
    testsupport::TempDir tmp;
    std::ofstream(tmp / "carddump.1") << manPage();
    const std::string command = "groff -man -Tutf8 -ww -z '" + (tmp / "carddump.1").string() + "' 2>'" +
                                (tmp / "warnings").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(tmp / "warnings");
    std::stringstream warnings;
    warnings << in.rdbuf();
    EXPECT_EQ(warnings.str(), "");
}

} // namespace
} // namespace hzn::host
