// The device layer: mounting, path rules, the current directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hzn/debug.h"
#include "hzn/stdio_functions.h"
#include "support/system_fixture.h"

namespace {

namespace os = hzn::os;

class FsDevTest : public hzn::test::SystemTest {
  protected:
    // The caller owns the session. The tests hand it straight to fsdevMountDevice, which closes it
    // if the mount is refused.
    FsFileSystem sdSession() {
        FsFileSystem fs{};
        EXPECT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
        return fs;
    }
    // Tries the path as a directory, then as a file, since each kind has its own open call.
    // Whatever opens is closed at once.
    bool exists(const char* path) {
        DIR* d = hzn_opendir(path);
        if (d) {
            hzn_closedir(d);
            return true;
        }
        FILE* f = hzn_fopen(path, "rb");
        if (f) {
            hzn_fclose(f);
        }
        return f != nullptr;
    }
};

TEST_F(FsDevTest, StartupMountsSdmcInTheProgramsDirectory) {
    EXPECT_STREQ(fsdevGetCwd(), "sdmc:/switch/carddump");
    FILE* f = hzn_fopen("out.bin", "wb");
    ASSERT_NE(f, nullptr);
    hzn_fclose(f);
    EXPECT_EQ(sd().fileSize("switch/carddump/out.bin"), 0);
}

TEST_F(FsDevTest, PathRules) {
    ASSERT_EQ(hzn_mkdir("sdmc:/dir", 0744), 0);
    FILE* f = hzn_fopen("sdmc:/dir/file", "wb");
    ASSERT_NE(f, nullptr);
    hzn_fclose(f);
    // A second device on the same SD card: sdmc holds slot 0, so this one gets 1, and files made
    // through either are visible through both.
    ASSERT_EQ(fsdevMountDevice("view", sdSession()), 1);
    // The current directory is two levels deep, so "../../dir/file" just reaches the root while a
    // third ".." leads above it. "vie" shows that a device is found by its full name, not by a
    // prefix.
    struct Case {
        const char* path;
        bool found;
    } cases[] = {
        {"sdmc:/dir/file", true},
        {"sdmc://dir//file", true},
        {"sdmc:///dir///file", true},
        {"view://dir/./file", true},
        {"/dir/file", true},      // no device: the SD card's root
        {"../../dir/file", true}, // relative: below the current directory
        {"sdmc:/dir/sub/../file", true},
        {"view://", true},
        {"sdmc:/dir:file", false}, // a second ":" is an error
        {"view:/dir/file:", false},
        {"sdmc:/../dir/file", false}, // leads above the root
        {"sdmc:/dir/../../file", false},
        {"../../../dir/file", false},
        {"nodev:/dir/file", false},
        {"vie:/dir/file", false},
        {"sdmc:dir/file", false}, // the rest goes unchanged: not absolute
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exists(c.path), c.found) << c.path;
    }
    EXPECT_EQ(fsdevUnmountDevice("view"), 0);
}

TEST_F(FsDevTest, EscapeIsRefusedByTheService) {
    log().clear();
    EXPECT_EQ(hzn_fopen("sdmc:/../x", "wb"), nullptr);
    // The device layer passes ".." on unresolved: the request reaches the service with the path
    // intact and is refused there.
    auto creates = log().filter(os::iface::kFileSystem, FsFileSystemCmd_CreateFile);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].path, "/../x");
    EXPECT_EQ(creates[0].result, FSRESULT(FsError_InvalidPath));
}

TEST_F(FsDevTest, LongPaths) {
    // Directories of 254-character names down to a file whose path within the device is 4094 characters.
    std::string path = "sdmc:";
    std::string name(254, 'd');
    // The 5 is the length of "sdmc:". Each round adds 255 characters, so 16 rounds make 4080, and
    // a slash with a 13-character file name completes the 4094.
    while (path.size() - 5 + 1 + name.size() < 4094 - 10) {
        path += "/" + name;
        ASSERT_EQ(hzn_mkdir(path.c_str(), 0744), 0) << path.size();
    }
    path += "/" + std::string(4094 - (path.size() - 5) - 1, 'f');
    ASSERT_EQ(path.size() - 5, 4094u);
    FILE* f = hzn_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hzn_fwrite("abc", 1, 3, f), 3u);
    hzn_fclose(f);
    f = hzn_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    // Four bytes are asked for but the file has three; the untouched zero then ends the string.
    EXPECT_EQ(hzn_fread(buf, 1, 4, f), 3u);
    EXPECT_STREQ(buf, "abc");
    hzn_fclose(f);
}

TEST_F(FsDevTest, MountRefusals) {
    size_t handles = sys().kernel().handleCount();
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"sdmc", -1},  // the same name
        {"sdmc2", -1}, // a mounted name is its prefix
        {"gamecard", 1},  {"gamecard_b", -1},
        {"game", 2}, // the new name is a prefix of a mounted one: allowed
        {"bad:name", -1}, {"", -1},
    };
    // Order matters: "gamecard" must be mounted before "gamecard_b" can clash with it. The check
    // runs one way only, so "game" is still accepted afterwards.
    for (const auto& c : cases) {
        EXPECT_EQ(fsdevMountDevice(c.name, sdSession()), c.result) << c.name;
    }
    // Every refused session was closed; the two mounted ones stay open.
    EXPECT_EQ(sys().kernel().handleCount(), handles + 2);
    EXPECT_EQ(fsdevUnmountDevice("gamecard"), 0);
    EXPECT_EQ(fsdevUnmountDevice("gamecard"), -1);
    EXPECT_EQ(fsdevUnmountDevice("game"), 0);
    EXPECT_EQ(sys().kernel().handleCount(), handles);
}

// The sdmc device occupies one of the eight slots, which leaves seven. The refused eighth session
// is closed, so the handle count rises by 7, and freed slots are used again from the lowest.
TEST_F(FsDevTest, TableHoldsEightDevices) {
    size_t handles = sys().kernel().handleCount();
    const char* names[] = {"d1", "d2", "d3", "d4", "d5", "d6", "d7"};
    for (const char* n : names) {
        EXPECT_GE(fsdevMountDevice(n, sdSession()), 0) << n;
    }
    EXPECT_EQ(fsdevMountDevice("d8", sdSession()), -1);
    EXPECT_EQ(sys().kernel().handleCount(), handles + 7);
    for (const char* n : names) {
        EXPECT_EQ(fsdevUnmountDevice(n), 0);
    }
    EXPECT_EQ(fsdevMountDevice("d8", sdSession()), 1);
    EXPECT_EQ(fsdevUnmountDevice("d8"), 0);
}

TEST_F(FsDevTest, Chdir) {
    ASSERT_EQ(hzn_mkdir("/a", 0), 0);
    ASSERT_EQ(hzn_mkdir("/a/b", 0), 0);
    // The directory is stored in normal form with its device, without the doubled or trailing
    // slash.
    EXPECT_EQ(fsdevChdir("/a//b/"), 0);
    EXPECT_STREQ(fsdevGetCwd(), "sdmc:/a/b");
    EXPECT_EQ(fsdevChdir(".."), 0);
    EXPECT_STREQ(fsdevGetCwd(), "sdmc:/a");
    EXPECT_EQ(fsdevChdir("b"), 0);
    EXPECT_STREQ(fsdevGetCwd(), "sdmc:/a/b");
    // None of the failing calls from here on may move the current directory, which is checked
    // after the last of them.
    EXPECT_EQ(fsdevChdir("/missing"), -1);
    EXPECT_EQ(fsdevChdir("sdmc:/../a"), -1);
    FILE* f = hzn_fopen("/a/file", "wb");
    hzn_fclose(f);
    EXPECT_EQ(fsdevChdir("/a/file"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_STREQ(fsdevGetCwd(), "sdmc:/a/b");
    f = hzn_fopen("rel", "wb");
    hzn_fclose(f);
    // Relative names follow the changed directory, so the file lands in a/b and not in the
    // program's directory.
    EXPECT_EQ(sd().fileSize("a/b/rel"), 0);
}

TEST_F(FsDevTest, UnmountAllClosesEverySession) {
    ASSERT_GE(fsdevMountDevice("view", sdSession()), 0);
    fsdevUnmountAll();
    EXPECT_EQ(hzn_fopen("sdmc:/x", "wb"), nullptr);
    // The error names the missing device, not a missing file: the name sdmc no longer resolves.
    EXPECT_EQ(errno, ENODEV);
    // Left: the service session only.
    EXPECT_EQ(sys().kernel().handleCount(), 1u);
    // Unmounting everything took sdmc away as well; the service session that survived is enough to
    // mount it again.
    ASSERT_EQ(fsdevMountSdmc(), 0u);
}

} // namespace
