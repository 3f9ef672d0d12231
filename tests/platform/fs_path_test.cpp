// Normalisation of the paths the file-system service receives.
#include <gtest/gtest.h>

#include "hzn/result.h"
#include "os/fs_path.h"

namespace {

// The normal form has no leading slash, no empty or "." components, and every ".." has removed the
// component before it. A path that climbs above the root at any point is refused: in "/a/../../b"
// the first ".." uses up "a", the second has nothing left to remove, and the later "b" does not
// save it.
TEST(FsPath, Normalise) {
    const Result invalid = FSRESULT(FsError_InvalidPath);
    struct Case {
        const char* raw;
        Result rc;
        const char* normal;
    } cases[] = {
        {"/", 0, ""},
        {"//", 0, ""},
        {"///", 0, ""},
        {"/a", 0, "a"},
        {"//a///b/", 0, "a/b"},
        {"/./a/./b/.", 0, "a/b"},
        {"/a/../b", 0, "b"},
        {"/a/b/../..", 0, ""},
        {"/a/..x/x..", 0, "a/..x/x.."},
        {"/...", 0, "..."},
        {"/..", invalid, ""},
        {"/a/../..", invalid, ""},
        {"/../etc/passwd", invalid, ""},
        {"/a/../../b", invalid, ""},
        {"", invalid, ""},
        {"a/b", invalid, ""},
        {"sdmc:/a", invalid, ""},
    };
    for (const auto& c : cases) {
        // A refused path must leave the output as it was, so the marker has to survive.
        std::string out = "untouched";
        EXPECT_EQ(hzn::os::normaliseFsPath(c.raw, out), c.rc) << c.raw;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.normal) << c.raw;
        } else {
            EXPECT_EQ(out, "untouched") << c.raw;
        }
    }
}

TEST(FsPath, LongPathsKeepEveryComponent) {
    std::string raw, expected;
    // Each round adds 10 characters, so the loop ends at 4090, the first multiple of 10 not below
    // 4083.
    while (raw.size() < 4094 - 11) {
        raw += "/component";
        expected += expected.empty() ? "component" : "/component";
    }
    std::string out;
    ASSERT_EQ(hzn::os::normaliseFsPath(raw, out), 0u);
    EXPECT_EQ(out, expected);
}

TEST(FsPath, BufferNeedsItsTerminator) {
    // The text ends at the first zero byte; the 'x' behind it is ignored. Without a zero inside
    // the given size the buffer is refused, an empty one included.
    const u8 good[] = {'/', 'a', 0, 'x'};
    const u8 bad[] = {'/', 'a'};
    std::string_view out;
    EXPECT_EQ(hzn::os::pathFromBuffer(good, sizeof good, out), 0u);
    EXPECT_EQ(out, "/a");
    EXPECT_EQ(hzn::os::pathFromBuffer(bad, sizeof bad, out), FSRESULT(FsError_InvalidPath));
    EXPECT_EQ(hzn::os::pathFromBuffer(nullptr, 0, out), FSRESULT(FsError_InvalidPath));
}

} // namespace
