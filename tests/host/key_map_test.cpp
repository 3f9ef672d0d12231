// The key map: README's key table agrees with it, no key is bound twice, and the legend row it makes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "host/key_map.h"

namespace hzn::host {
namespace {

// The rows of README's key table, as they stand there.
std::string readmeKeyTable() {
    std::ifstream in(README_PATH);
    std::string line, rows;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) {
            inSection = line == "## Keys (terminal)";
        } else if (inSection && line.starts_with("| ") && line != "| key | button |") {
            rows += line + "\n";
        }
    }
    return rows;
}

TEST(KeyMap, ReadmeListsTheKeyMap) {
    std::string expected;
    for (const KeyRow& row : keyMap()) {
        expected += "| " + std::string(row.keys) + " | " + std::string(row.does) + " |\n";
    }
    EXPECT_EQ(readmeKeyTable(), expected) << "README.md's \"## Keys (terminal)\" table should read:\n"
                                          << "| key | button |\n|---|---|\n"
                                          << expected;
}

TEST(KeyMap, NoKeyIsBoundTwice) {
    std::set<std::pair<KeyBinding::Sends, int>> seen;
    for (const KeyRow& row : keyMap()) {
        for (const KeyBinding& b : row.bindings) {
            for (int c = u8(b.first); c <= u8(b.last); ++c) {
                EXPECT_TRUE(seen.insert({b.sends, c}).second) << row.keys << " binds " << c << " again";
            }
        }
    }
}

TEST(KeyMap, LegendShowsTheMainKeys) {
    EXPECT_EQ(keyLegend(), "arrows Enter:A Esc:B +:PLUS e:card x y - [] wasd ijkl");
}

} // namespace
} // namespace hzn::host
