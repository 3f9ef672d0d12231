// Paths: components, normalisation, the file systems' split, the program's directory, and the paths the
// file-system service receives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/path.h"
#include "hzn/result.h"
#include "os/request_path.h"

namespace {

// Tests path handling on both sides of the service with tables of inputs and expected results. On
// the service side, pathFromBuffer takes a terminated string out of request bytes, and
// normaliseFsPath turns an absolute path into a relative one, dropping empty and "." components
// and resolving ".." unless it would climb above the root. The hzn::path helpers split paths
// without repairing them: splitNormalised accepts just the reduced form and refuses what
// normalisation would have removed.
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
        std::string out = "untouched";
        EXPECT_EQ(hzn::os::normaliseFsPath(c.raw, out), c.rc) << c.raw;
        if (c.rc == 0) {
            EXPECT_EQ(out, c.normal) << c.raw;
        } else {
            EXPECT_EQ(out, "untouched") << c.raw;
        }
    }
}

// Each round adds 10 characters and the loop stops at the first length not below 4083, so raw ends
// at 4090 characters with 409 components.
TEST(FsPath, LongPathsKeepEveryComponent) {
    std::string raw, expected;
    while (raw.size() < 4094 - 11) {
        raw += "/component";
        expected += expected.empty() ? "component" : "/component";
    }
    std::string out;
    ASSERT_EQ(hzn::os::normaliseFsPath(raw, out), 0u);
    EXPECT_EQ(out, expected);
}

TEST(FsPath, BufferNeedsItsTerminator) {
    const u8 good[] = {'/', 'a', 0, 'x'};
    const u8 bad[] = {'/', 'a'};
    std::string_view out;
    // The string ends at the first zero byte, so the "x" behind it is ignored. Without a zero
    // inside the given size there is no path, and the same goes for an empty buffer.
    EXPECT_EQ(hzn::os::pathFromBuffer(good, sizeof good, out), 0u);
    EXPECT_EQ(out, "/a");
    EXPECT_EQ(hzn::os::pathFromBuffer(bad, sizeof bad, out), FSRESULT(FsError_InvalidPath));
    EXPECT_EQ(hzn::os::pathFromBuffer(nullptr, 0, out), FSRESULT(FsError_InvalidPath));
}

// A non-empty path has one component more than it has slashes: "/a//b" has three slashes and gives
// four. The empty path is the exception and gives none.
TEST(Path, ComponentsKeepEmptyOnes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(hzn::path::components(""), V{});
    EXPECT_EQ(hzn::path::components("a"), V{"a"});
    EXPECT_EQ(hzn::path::components("/"), (V{"", ""}));
    EXPECT_EQ(hzn::path::components("/a//b"), (V{"", "a", "", "b"}));
    EXPECT_EQ(hzn::path::components("a/./b/"), (V{"a", ".", "b", ""}));
}

TEST(Path, SplitNormalisedRefusesWhatNoFileSystemHolds) {
    const Result invalid = FSRESULT(FsError_InvalidPath), tooLong = FSRESULT(FsError_TooLongPath);
    // 255 characters is the longest component accepted and 256 gets its own error code, distinct
    // from that of a malformed path.
    const std::string longest(255, 'n'), over(256, 'n');
    struct Case {
        std::string path;
        Result rc;
        std::vector<std::string_view> comps;
    } cases[] = {
        {"", 0, {}},
        {"a", 0, {"a"}},
        {"a/b c/...", 0, {"a", "b c", "..."}},
        {"d/" + longest, 0, {"d", longest}},
        {"/a", invalid, {}},
        {"a/", invalid, {}},
        {"a//b", invalid, {}},
        {"a/./b", invalid, {}},
        {"a/../b", invalid, {}},
        {"..", invalid, {}},
        {std::string("a\0b", 3), invalid, {}},
        {"d/" + over, tooLong, {}},
        {over + "//", tooLong, {}}, // the first offending component decides
        {"a//" + over, invalid, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> comps;
        EXPECT_EQ(hzn::path::splitNormalised(c.path, comps), c.rc) << c.path;
        // A refusal leaves the list empty even when earlier components were good, as with the "d"
        // before an overlong name.
        EXPECT_EQ(comps, c.comps) << c.path;
    }
}

// The answer runs through the last slash, with any "sdmc:" removed. An absolute path without a
// device counts as being on the SD card, whereas "sdmc:carddump.nro" has no slash after its device
// and gets no directory.
TEST(Path, ProgramDirectoryIsOnTheSdCardOnly) {
    struct Case {
        const char* program;
        std::optional<std::string_view> dir;
    } cases[] = {
        {"sdmc:/switch/carddump/carddump.nro", "/switch/carddump/"},
        {"/switch/carddump/carddump.nro", "/switch/carddump/"},
        {"sdmc:/carddump.nro", "/"},
        {"sdmc:carddump.nro", std::nullopt},
        {"carddump.nro", std::nullopt},
        {"romfs:/carddump.nro", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hzn::path::programDirectory(c.program), c.dir) << c.program;
    }
}

} // namespace
