// The file browser: path helpers, listings as menus, walking down and up, and names it will not follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/tool_fixture.h"

#include "dumper.h"
#include "filebrowser.h"
#include "menu.h"

namespace {

using hzn::os::DirEntry;
using hzn::os::EntryType;

TEST(PathJoin, JoinsWithOneSlashAndFoldsNothing) {
    struct Case {
        const char *p1, *p2, *joined;
    };
    const Case cases[] = {
        {"", "name", "name"},
        {"dir", "", "dir/"},
        {"view://", "a", "view:///a"},
        {"view:///a", "b", "view:///a/b"},
        {"", "", ""},
        {"a/", "/b", "a///b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pathJoin(c.p1, c.p2), c.joined) << c.p1 << " + " << c.p2;
    }
}

TEST(GetParentDir, CutsAtTheLastSlashBelowTheRoot) {
    struct Case {
        const char *path, *base;
        // No value means that there is nowhere to go up to, either because the path equals its
        // base or because it has no slash. An empty string is a real answer: "/" is cut at index 0
        // and leaves "".
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"view://", "view://", std::nullopt},
        {"view:///a", "view://", "view://"},
        {"view:///a/b", "view://", "view:///a"},
        {"name", "view://", std::nullopt},
        {"sdmc:/x/y", "sdmc:/x/y", std::nullopt},
        {"sdmc:/x/y", "sdmc:/x", "sdmc:/x"},
        {"/", "view://", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getParentDir(c.path, c.base), c.parent) << c.path << " in " << c.base;
    }
}

// Lives at namespace scope because countExit takes no arguments and returns nothing. SetUp clears
// it, so a count never carries over from an earlier test.
int g_exits = 0;
void countExit() {
    ++g_exits;
}

class Browser : public tooltest::ToolTest {
  protected:
    // Menu and browser state would outlive a test within the same process, so both are reset here.
    // Booting is left to the tests, which first put their files in place.
    void SetUp() override {
        g_exits = 0;
        menuResetState();
        fileBrowserResetState();
    }
    // Unmounting comes before closing the operator, and the base teardown comes last because these
    // calls still need the console.
    void TearDown() override {
        if (mounted_) {
            fsdevUnmountDevice("view");
            fsDeviceOperatorClose(&op_);
        }
        fileBrowserResetState();
        tooltest::ToolTest::TearDown();
    }
    /// Boots a console with a card whose partitions serve `tree`, and mounts partition 1 as "view".
    void mountListing(const tooltest::ListingTree& tree) {
        boot(config({tooltest::listingCard(tree)}));
        // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well. mounted_ is set last, which keeps TearDown from unmounting a
        // device that was never mounted.
        ASSERT_EQ(fsOpenDeviceOperator(&op_), 0u);
        FsFileSystem fs{};
        ASSERT_TRUE(openPartitionFs(&fs, &op_, 1));
        ASSERT_GE(fsdevMountDevice("view", fs), 0);
        mounted_ = true;
    }
    /// The listing's row texts, as shown under the three header lines.
    std::vector<std::string> rows() {
        std::vector<std::string> lines = tooltest::screenLines(cells());
        std::vector<std::string> out(lines.begin() + 3, lines.end());
        // Unused screen lines below the listing come back empty. Dropping them from the end makes
        // an empty directory yield an empty vector, while a blank line between two rows would be
        // kept.
        while (!out.empty() && out.back().empty()) {
            out.pop_back();
        }
        return out;
    }
    // Subtracts the same three header lines that rows() skips, so the result can index the vector
    // from rows().
    int selected() { return testsupport::selectedRow(cells()) - 3; }
    /// Pushes the stick to select `row` and presses `keys` there; returns what the engine did with them.
    int pressOn(int row, u64 keys) {
        // Moves one row per turn towards the target; going from row 1 to row 4 takes three pushes
        // down. A result other than 1 means the selection did not move, and stopping there
        // prevents an endless loop.
        while (selected() != row) {
            input.hold(selected() < row ? KEY_LSTICK_DOWN : KEY_LSTICK_UP).hold(0);
            hidScanInput();
            const int moved = menuHandleInput();
            hidScanInput();
            if (moved != 1) {
                ADD_FAILURE() << "cannot select row " << row;
                return 0;
            }
            // selected() reads the drawn screen, so the move has to be drawn before the loop
            // condition looks again.
            menuPrint();
        }
        return press(keys);
    }
    /// Presses `keys` on the row selected now.
    int press(u64 keys) {
        // The press is followed by a release: the first scan delivers the keys to the menu, and
        // the second consumes the release so that the next press counts as a new one. In these
        // tests 1 means the selection moved, 0 that nothing happened, and -1 that a row's action
        // or the exit ran.
        input.hold(keys).hold(0);
        hidScanInput();
        const int r = menuHandleInput();
        hidScanInput();
        return r;
    }
    int rowOf(const std::string& text) {
        const std::vector<std::string> r = rows();
        auto it = std::find(r.begin(), r.end(), text);
        // A missing text is reported without stopping. The index returned is then one past the
        // last row, which pressOn cannot select.
        EXPECT_NE(it, r.end()) << text;
        return int(it - r.begin());
    }
    /// How many rows the current menu has: the stick goes down until it stops.
    int rowCount() {
        menuPrint();
        // Counting starts at 1 for the row already selected, so the selection must be on row 0: 47
        // successful moves give 48. The selection ends on the last row, and a menu without rows
        // would also give 1.
        int count = 1;
        for (;; ++count) {
            input.hold(KEY_LSTICK_DOWN).hold(0);
            hidScanInput();
            const int moved = menuHandleInput();
            hidScanInput();
            if (moved != 1) {
                return count;
            }
        }
    }
    // Callers name a parent before its children, since the first failure ends the loop.
    void mkdirs(std::initializer_list<const char*> dirs) {
        for (const char* d : dirs) {
            ASSERT_EQ(sd().createDirectory(d), 0u) << d;
        }
    }
    FsDeviceOperator op_{};
    bool mounted_ = false;

    // Used where a test should not depend on the order in which the card returns its entries.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(Browser, WalksDownAndBackUp) {
    mkdirs({"browse", "browse/d1", "browse/d1/d2"});
    writeSdFile("browse/f1", {1, 2, 3});
    writeSdFile("browse/d1/f2", {4});
    boot(config());

    ASSERT_TRUE(printFilesInDir("sdmc:/browse", "sdmc:/browse", countExit));
    EXPECT_EQ(sorted(rows()), (std::vector<std::string>{"d1/", "f1"})) << text();
    EXPECT_EQ(selected(), 0);
    EXPECT_EQ(pressOn(rowOf("f1"), KEY_A), 0); // a file row has no callback

    EXPECT_EQ(pressOn(rowOf("d1/"), KEY_A), -1);
    const std::vector<std::string> sub = rows();
    ASSERT_FALSE(sub.empty());
    // Row 0 leads up because this path lies below the base; the base's own listing has no such
    // row.
    EXPECT_EQ(sub[0], "..");
    EXPECT_EQ(sorted({sub.begin() + 1, sub.end()}), (std::vector<std::string>{"d2/", "f2"}));
    EXPECT_EQ(selected(), 0);

    EXPECT_EQ(pressOn(rowOf("d2/"), KEY_A), -1);
    EXPECT_EQ(rows(), (std::vector<std::string>{".."}));
    EXPECT_EQ(pressOn(0, KEY_A), -1);
    // Compared unsorted: going up must read the same directory again and show it in the same
    // order.
    EXPECT_EQ(rows(), sub);
    EXPECT_EQ(pressOn(0, KEY_A), -1);
    EXPECT_EQ(sorted(rows()), (std::vector<std::string>{"d1/", "f1"}));
    EXPECT_EQ(selected(), 0);

    // Walking up to the base with A never called the exit callback; B does.
    EXPECT_EQ(g_exits, 0);
    EXPECT_EQ(pressOn(0, KEY_B), -1);
    EXPECT_EQ(g_exits, 1);
}

TEST_F(Browser, ShowsAtMost48Rows) {
    mkdirs({"many", "many/sub"});
    for (int i = 0; i < 50; ++i) {
        writeSdFile("many/f" + std::to_string(i), {});
        writeSdFile("many/sub/g" + std::to_string(i), {});
    }
    boot(config());
    ASSERT_TRUE(printFilesInDir("sdmc:/many", "sdmc:/many", countExit));
    // The 51 entries are 50 files and "sub".
    EXPECT_EQ(rowCount(), 48); // of 51 entries
    ASSERT_TRUE(printFilesInDir("sdmc:/many/sub", "sdmc:/many", countExit));
    // Going up through ".." builds the parent's listing by another route, and the limit must hold
    // there too. The selection starts again at row 0, as rowCount needs.
    EXPECT_EQ(press(KEY_A), -1); // row 0 is ".."
    EXPECT_EQ(rowCount(), 48);
    ASSERT_TRUE(printFilesInDir("sdmc:/many/sub", "sdmc:/many", countExit));
    EXPECT_EQ(rowCount(), 48); // ".." and 47 entries
}

TEST_F(Browser, EmptyAndUnreadableDirectories) {
    mkdirs({"empty"});
    boot(config());
    ASSERT_TRUE(printFilesInDir("sdmc:/empty", "sdmc:/empty", countExit));
    EXPECT_TRUE(rows().empty()) << text();
    EXPECT_EQ(tooltest::screenLines(cells())[0], "Game Card dump tool");
    // With no row to act on, A and the stick are ignored, but B still leaves.
    EXPECT_EQ(press(KEY_A), 0);
    EXPECT_EQ(press(KEY_LSTICK_DOWN), 0);
    EXPECT_EQ(press(KEY_B), -1);
    EXPECT_EQ(g_exits, 1);

    // A directory that cannot be opened lists only its ".." row, and says so under it.
    ASSERT_TRUE(printFilesInDir("sdmc:/empty/missing", "sdmc:/empty", countExit));
    EXPECT_EQ(rows(), (std::vector<std::string>{"..", "Failed to read the directory"}));
}

// Rows show a card's names with every control character as "?"; a directory is still entered by its name.
TEST_F(Browser, RowsShowNamesWithoutControlCharacters) {
    // ESC [2J clears a terminal and ESC [1;1H moves its cursor to the top left. If a name were
    // printed raw, it could wipe or overwrite the header checked below.
    const std::string dir = "clear\x1b[2J";
    tooltest::ListingTree tree;
    tree.dirs[""] = {{dir, EntryType::Directory, 0}, {"\x1b[1;1HDone!\x7f\t", EntryType::File, 1}};
    tree.dirs[dir] = {{"inner\b", EntryType::File, 1}};
    tree.files["\x1b[1;1HDone!\x7f\t"] = {1};
    tree.files[dir + "/inner\b"] = {2};
    ASSERT_NO_FATAL_FAILURE(mountListing(tree));

    ASSERT_TRUE(printFilesInDir("view://", "view://", countExit));
    EXPECT_EQ(tooltest::screenLines(cells())[0], "Game Card dump tool");
    EXPECT_EQ(rows(), (std::vector<std::string>{"clear?[2J/", "?[1;1HDone!??"})) << text();
    // Entering works only with the stored name, because the tree has no directory called
    // "clear?[2J".
    EXPECT_EQ(pressOn(0, KEY_A), -1);
    EXPECT_EQ(rows(), (std::vector<std::string>{"..", "inner?"})) << text();
}

TEST_F(Browser, DirectoryNamesThatWouldLeaveTheListingCannotBeEntered) {
    tooltest::ListingTree tree;
    tree.dirs[""] = {{"..", EntryType::Directory, 0},   {"a/b", EntryType::Directory, 0},
                     {"c:d", EntryType::Directory, 0},  {".", EntryType::Directory, 0},
                     {"good", EntryType::Directory, 0}, {"f", EntryType::File, 1}};
    tree.dirs["good"] = {};
    tree.files["f"] = {7};
    ASSERT_NO_FATAL_FAILURE(mountListing(tree));

    ASSERT_TRUE(printFilesInDir("view://", "view://", countExit));
    // Refused names are still listed. The card's own ".." appears as "../", which tells it apart
    // from the browser's ".." row.
    const std::vector<std::string> shown = {"../", "a/b/", "c:d/", "./", "good/", "f"};
    ASSERT_EQ(rows(), shown) << text();
    for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(shown[size_t(row)]);
        // The four odd directory names and the file "f" all answer 0, so the listing stays in
        // place for the next row.
        const bool enters = shown[size_t(row)] == "good/";
        EXPECT_EQ(pressOn(row, KEY_A), enters ? -1 : 0);
        if (enters) {
            EXPECT_EQ(rows(), (std::vector<std::string>{".."}));
            // Going back up restores the listing that the remaining row numbers refer to.
            EXPECT_EQ(pressOn(0, KEY_A), -1);
            EXPECT_EQ(rows(), shown);
        }
    }
}

} // namespace
