// The file browser as a whole: listings of a card partition as menus, walking down and back up, leaving
// with B from any depth, the row cap, and long sessions that leave nothing open.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/cases.h"
#include "os/card.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

const std::vector<std::string> kHeader = {"Game Card dump tool", "Game Card is inserted", ""};
const std::string kView1 = keysToRow(12) + "A";
/// A listing without rows: the header alone (its blank line is not told from the empty screen below).
const std::vector<std::string> kNoRows = {"Game Card dump tool", "Game Card is inserted"};

std::vector<std::string> listing(std::vector<std::string> rows) {
    std::vector<std::string> all = kHeader;
    all.insert(all.end(), rows.begin(), rows.end());
    return all;
}

std::vector<std::string> mainMenuScreen() {
    return listing(kMainMenu);
}

/// Partition 1: a/b/c three levels deep, files at the root and in a; partition 0 empty.
std::shared_ptr<hzn::os::Card> browseCard() {
    hzn::os::SyntheticCardLayout layout;
    layout.files[1] = {{"a/b/c/deep.txt", 10}, {"a/file in a.txt", 20}, {"top 100%.txt", 30}};
    return hzn::os::makeSyntheticCard(layout);
}

struct BrowseCase {
    const char* name;
    std::string keys;
    std::vector<std::string> screen;
    std::string selected;
};

using testsupport::PrintTo;

class Browser : public testing::TestWithParam<BrowseCase> {};

TEST_P(Browser, ShowsTheListing) {
    const BrowseCase& c = GetParam();
    Session s;
    s.cards = {browseCard()};
    s.keys = c.keys;
    s.run();
    EXPECT_SCREEN(s.text, c.screen);
    EXPECT_EQ(s.selected(), c.selected);
    EXPECT_EQ(s.status, 0);
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(s.openStreams, 0u);
}

const std::string kToC = kView1 + " . A . LDOWN . A . LDOWN . A";

INSTANTIATE_TEST_SUITE_P(
    Program, Browser,
    testing::Values(
        BrowseCase{"Root", kView1, listing({"a/", "top 100%.txt"}), "a/"},
        BrowseCase{"Subdirectory", kView1 + " . A", listing({"..", "b/", "file in a.txt"}), ".."},
        BrowseCase{"ThreeDeep", kToC, listing({"..", "deep.txt"}), ".."},
        // ".." leads back to the parent with the selection on its first row.
        BrowseCase{"ParentRow", kView1 + " . A . LDOWN . A . A", listing({"..", "b/", "file in a.txt"}),
                   ".."},
        BrowseCase{"ParentOfSubdirectoryIsRoot", kView1 + " . A . A", listing({"a/", "top 100%.txt"}), "a/"},
        // A on a file row does nothing.
        BrowseCase{"FileRow", kView1 + " . LDOWN . A", listing({"a/", "top 100%.txt"}), "top 100%.txt"},
        // B from three levels deep goes straight to the main menu; browsing again works.
        BrowseCase{"LeaveFromThreeDeep", kToC + " . B", mainMenuScreen(), kMainMenu[0]},
        BrowseCase{"BrowseAgain", kToC + " . B . " + kView1 + " . A", listing({"..", "b/", "file in a.txt"}),
                   ".."},
        BrowseCase{"OtherPartitionAfterLeaving", kToC + " . B . " + keysToRow(11) + "A", kNoRows, ""},
        // An empty partition: no rows; A does nothing, B leaves.
        BrowseCase{"EmptyPartition", keysToRow(11) + "A . A", kNoRows, ""},
        BrowseCase{"LeaveEmptyPartition", keysToRow(11) + "A . B", mainMenuScreen(), kMainMenu[0]},
        // PLUS while browsing ends the program; the platform unmounts what is left mounted.
        BrowseCase{"PlusWhileBrowsing", kView1 + " . A . PLUS . B", listing({"..", "b/", "file in a.txt"}),
                   ".."}),
    testsupport::caseName);

std::vector<hzn::os::SyntheticFile> manyFiles(const std::string& dir, int n) {
    std::vector<hzn::os::SyntheticFile> files;
    for (int i = 0; i < n; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%02d", i);
        files.push_back({dir + name, 1});
    }
    return files;
}

/// The file rows ever presented while the session ran (a listing taller than the screen scrolls).
std::set<std::string> fileRowsShown(const Session& s) {
    std::set<std::string> rows;
    for (const auto& l : s.everShown()) {
        if (l.size() == 3 && l[0] == 'f') {
            rows.insert(l);
        }
    }
    return rows;
}

std::set<std::string> firstNames(int n) {
    std::set<std::string> names;
    for (const auto& f : manyFiles("", n)) {
        names.insert(f.path);
    }
    return names;
}

TEST(BrowserRows, RootShowsTheFirst48Entries) {
    hzn::os::SyntheticCardLayout layout;
    layout.files[2] = manyFiles("", 60);
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.keys = keysToRow(13) + "A";
    s.record = true;
    s.run();
    EXPECT_EQ(fileRowsShown(s), firstNames(48));
    EXPECT_TRUE(s.leaks.empty());
}

TEST(BrowserRows, SubdirectoryShowsParentAndTheFirst47Entries) {
    hzn::os::SyntheticCardLayout layout;
    layout.files[1] = manyFiles("d/", 60);
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.keys = kView1 + " . A";
    s.record = true;
    s.run();
    EXPECT_EQ(fileRowsShown(s), firstNames(47));
    EXPECT_TRUE(s.everShown().count(".."));
    // The last row is at the bottom of the scrolled screen, the selection (row 0) scrolled away.
    EXPECT_EQ(lastLine(s.text), "f46");
    EXPECT_TRUE(s.leaks.empty());
}

TEST(BrowserSession, LongBrowsingLeavesNothingOpen) {
    Session s;
    s.cards = {browseCard()};
    s.keys = kView1;
    for (int i = 0; i < 300; ++i) {
        s.keys += " . A"; // into a/, then ".." back to the root, and again
    }
    s.keys += " . B . LDOWN";
    s.run();
    EXPECT_SCREEN(s.text, mainMenuScreen());
    EXPECT_EQ(s.selected(), kMainMenu[1]);
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(s.openStreams, 0u);
}

} // namespace
