// The table-driven command line: positionals among options, and the layout of --help's option list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace hzn::host {
namespace {

struct Check {
    bool json = false;
    std::string dat;
};

const cli::OptionRow<Check> kRows[] = {
    {"--json", "", "", "print JSON", [](Check& c, std::string_view, std::string) { c.json = true; }},
    {"--dat", "", "FILE", "match against FILE\nand say which entry",
     [](Check& c, std::string_view, std::string v) { c.dat = std::move(v); }},
};

TEST(CommandLine, PositionalsKeepTheirOrderAmongOptions) {
    Check c;
    std::vector<std::string> images;
    std::string err;
    ASSERT_TRUE(cli::parseOptionRows<Check>(
        kRows, std::vector<std::string>{"a.xci", "--json", "b.xci", "--dat=d.xml", "c.xci"}, c, &images, err))
        << err;
    EXPECT_EQ(images, (std::vector<std::string>{"a.xci", "b.xci", "c.xci"}));
    EXPECT_TRUE(c.json);
    EXPECT_EQ(c.dat, "d.xml");

    ASSERT_FALSE(
        cli::parseOptionRows<Check>(kRows, std::vector<std::string>{"a.xci", "--jsn"}, c, &images, err));
    EXPECT_EQ(err, "unknown option '--jsn'");
    ASSERT_FALSE(cli::parseOptionRows<Check>(kRows, std::vector<std::string>{"a.xci"}, c, nullptr, err));
    EXPECT_EQ(err, "unexpected argument 'a.xci'");
}

TEST(CommandLine, HelpListLinesUpTheDescriptions) {
    EXPECT_EQ(cli::optionList<Check>(kRows), "  --json                print JSON\n"
                                             "  --dat FILE            match against FILE\n"
                                             "                        and say which entry\n");
    EXPECT_EQ(cli::optionHelpEntry("--a-very-long-option", "VALUE", "x"), "  --a-very-long-option VALUE x\n");
}

} // namespace
} // namespace hzn::host
