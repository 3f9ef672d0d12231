// File and directory streams on device paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "hzn/debug.h"
#include "hzn/stdio_functions.h"
#include "support/system_fixture.h"

namespace {

// Runs the stdio-style calls on device paths and compares return values, errno and stream flags
// with what the standard functions would lead a caller to expect. Files are written through the
// streams but read back from the SD card directly, so a fault in writing cannot be hidden by a
// matching one in reading. Some tests also count the requests in the service log, which they clear
// once the stream is open. Each test must close all its streams and directories, since teardown
// requires a count of zero.
class StdioTest : public hzn::test::SystemTest {
  protected:
    void TearDown() override {
        // Checked before the base class tears down, so a stream the test left open is still
        // counted.
        EXPECT_EQ(hzn_open_stream_count(), 0u);
        SystemTest::TearDown();
    }
    // Creates the file or replaces its whole content. A failed ASSERT leaves only this helper, and
    // the calling test carries on.
    void put(const char* path, const std::string& text) {
        FILE* f = hzn_fopen(path, "wb");
        ASSERT_NE(f, nullptr) << path;
        ASSERT_EQ(hzn_fwrite(text.data(), 1, text.size(), f), text.size());
        ASSERT_EQ(hzn_fclose(f), 0);
    }
    // Takes a path without the leading slash, unlike the stream calls. An absent file gives
    // "<missing>" so that it cannot be confused with an empty one, which gives "".
    std::string content(const std::string& sdPath) {
        std::vector<u8> v;
        if (!sd().readWhole(sdPath, v)) {
            return "<missing>";
        }
        return std::string(v.begin(), v.end());
    }
};

TEST_F(StdioTest, OpenModes) {
    // Each mode on an existing file "old" holding "0123456789" and on a missing one: write "AB" after
    // opening, read back what the stream reads from its position, then the file's content.
    struct Case {
        const char* mode;
        bool opensExisting, opensMissing;
        // "r+" overwrites the first two characters, "w" truncates first, and "a" adds at the end.
        // For "wx" the value is not used, because that mode refuses an existing file.
        const char* afterWrite; // content of the existing file after writing "AB"; null: the write fails
        bool readable;
    } cases[] = {
        {"r", true, false, nullptr, true},         {"rb", true, false, nullptr, true},
        {"r+", true, false, "AB23456789", true},   {"r+b", true, false, "AB23456789", true},
        {"rb+", true, false, "AB23456789", true},  {"w", true, true, "AB", false},
        {"wb", true, true, "AB", false},           {"w+", true, true, "AB", true},
        {"wx", false, true, "AB", false},          {"a", true, true, "0123456789AB", false},
        {"ab", true, true, "0123456789AB", false}, {"a+", true, true, "0123456789AB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        put("/old", "0123456789");
        hzn_fclose(hzn_fopen("/missing", "rb")); // no-op: it does not exist
        FILE* m = hzn_fopen("/missing", c.mode);
        EXPECT_EQ(m != nullptr, c.opensMissing);
        if (m) {
            EXPECT_EQ(hzn_fclose(m), 0);
            EXPECT_EQ(content("missing"), "");
            EXPECT_EQ(sd().createFile("x"), 0u); // the memory card is fine with more files
        }
        FILE* f = hzn_fopen("/old", c.mode);
        EXPECT_EQ(f != nullptr, c.opensExisting);
        if (f) {
            size_t wrote = hzn_fwrite("AB", 1, 2, f);
            EXPECT_EQ(wrote, c.afterWrite ? 2u : 0u);
            // A write on a stream opened only for reading must set the error flag as well as
            // return 0.
            EXPECT_EQ(hzn_ferror(f) != 0, c.afterWrite == nullptr);
            char buf[4];
            // After "w+" the file holds only "AB", so the two-byte read can succeed only from the
            // start. In the "r" modes it must succeed even though the refused write has set the
            // error flag.
            hzn_fseek(f, 0, SEEK_SET);
            EXPECT_EQ(hzn_fread(buf, 1, 2, f) == 2, c.readable);
            EXPECT_EQ(hzn_fclose(f), 0);
            EXPECT_EQ(content("old"), c.afterWrite ? c.afterWrite : "0123456789");
        }
        // Start the next case afresh.
        destroy();
        // The card is replaced between shutdown and boot. Without a new one, "/missing" as created
        // by "w+" would make the "wx" case fail.
        replaceSd();
        boot();
    }
    // The last round left a new card with no "/old" on it, so EINVAL shows that the mode is judged
    // before the file is looked up.
    EXPECT_EQ(hzn_fopen("/old", "q"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hzn_fopen("/old", ""), nullptr);
}

TEST_F(StdioTest, ItemsPositionsAndEnd) {
    put("/f", std::string(100, 'x'));
    FILE* f = hzn_fopen("/f", "r+");
    ASSERT_NE(f, nullptr);
    char buf[64];
    // Counts are in items while positions are in bytes: 5 items of 8 move the position to 40.
    EXPECT_EQ(hzn_fread(buf, 8, 5, f), 5u);
    EXPECT_EQ(hzn_ftell(f), 40);
    EXPECT_EQ(hzn_fseek(f, 10, SEEK_CUR), 0);
    EXPECT_EQ(hzn_ftell(f), 50);
    // 50 bytes left: six whole items of 8 bytes, then the end.
    EXPECT_EQ(hzn_fread(buf, 8, 8, f), 6u);
    // Six items take 48 of the 50 bytes. The 2 left over do not make an item, which is the end of
    // the file and not an error.
    EXPECT_TRUE(hzn_feof(f));
    EXPECT_FALSE(hzn_ferror(f));
    EXPECT_EQ(hzn_fread(buf, 1, 1, f), 0u);
    EXPECT_EQ(hzn_fseek(f, -4, SEEK_END), 0);
    EXPECT_FALSE(hzn_feof(f));
    EXPECT_EQ(hzn_ftell(f), 96);
    // The 8 bytes start at 96 in a file of 100, so four replace old content and four extend the
    // file to 104.
    EXPECT_EQ(hzn_fwrite("yyyyyyyy", 4, 2, f), 2u);
    EXPECT_EQ(hzn_ftell(f), 104);
    // Two seeks that must be refused: a target before the start, and an origin that is none of the
    // three SEEK constants.
    EXPECT_EQ(hzn_fseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(hzn_fseek(f, 0, 42), -1);
    EXPECT_EQ(hzn_fseek(f, 200, SEEK_SET), 0); // past the end is allowed
    // Seeking to 200 and reading there must not grow the file, as the content check at the end
    // confirms with 104 bytes.
    EXPECT_EQ(hzn_fread(buf, 1, 1, f), 0u);
    EXPECT_TRUE(hzn_feof(f));
    EXPECT_EQ(hzn_fflush(f), 0);
    EXPECT_EQ(hzn_fclose(f), 0);
    EXPECT_EQ(content("f"), std::string(96, 'x') + "yyyyyyyy");
}

TEST_F(StdioTest, AppendWritesAtTheEnd) {
    put("/log", "one");
    FILE* a = hzn_fopen("/log", "a");
    // Two streams are open on one file, so the append stream has to cope with an end moved by the
    // other. It opens at 3, the other stream extends the file to 6, and the five bytes of "three"
    // then bring it to 11.
    FILE* w = hzn_fopen("/log", "r+");
    ASSERT_TRUE(a && w);
    EXPECT_EQ(hzn_ftell(a), 3);
    EXPECT_EQ(hzn_fseek(w, 0, SEEK_END), 0);
    EXPECT_EQ(hzn_fwrite("two", 1, 3, w), 3u);
    EXPECT_EQ(hzn_fseek(a, 0, SEEK_SET), 0);
    EXPECT_EQ(hzn_fwrite("three", 1, 5, a), 5u); // at the end, wherever the position was
    EXPECT_EQ(hzn_ftell(a), 11);
    hzn_fclose(a);
    hzn_fclose(w);
    EXPECT_EQ(content("log"), "onetwothree");

    // An append stream keeps the end its writes leave, until another stream truncates the file.
    a = hzn_fopen("/log", "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hzn_fwrite("4", 1, 1, a), 1u);
    FILE* t = hzn_fopen("/log", "wb");
    ASSERT_NE(t, nullptr);
    // After writing "4" this stream's end is 12, but the "wb" open has cut the file to nothing.
    // The byte must land at offset 0, giving position 1 and no gap before the "5".
    EXPECT_EQ(hzn_fwrite("5", 1, 1, a), 1u);
    EXPECT_EQ(hzn_ftell(a), 1);
    hzn_fclose(t);
    hzn_fclose(a);
    EXPECT_EQ(content("log"), "5");
}

TEST_F(StdioTest, CardFilesAreReadOnlyAndErrorIsToldFromEnd) {
    FsFileSystem fs{};
    ASSERT_EQ(mountCard(slot().handle(), 1, fs), 0u);
    // From here the file system is reached by its device name, and unmounting at the end is the
    // only release the test performs.
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);
    EXPECT_EQ(hzn_fopen("gamecard:/new.bin", "wb"), nullptr);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(hzn_mkdir("gamecard:/newdir", 0744), -1);
    EXPECT_EQ(errno, EROFS);
    FILE* f = hzn_fopen("gamecard:/dir/b.bin", "rb");
    ASSERT_NE(f, nullptr);
    std::vector<u8> buf(8000);
    // The card goes after the open but before the first read, so the failure arises in the read
    // itself.
    slot().eject();
    EXPECT_EQ(hzn_fread(buf.data(), 1, buf.size(), f), 0u);
    // A return of 0 alone is ambiguous. A copy loop needs the error flag set and the end flag
    // clear to tell a lost card from a finished file.
    EXPECT_TRUE(hzn_ferror(f));
    EXPECT_FALSE(hzn_feof(f));
    EXPECT_EQ(errno, EIO);
    hzn_fclose(f);
    EXPECT_EQ(fsdevUnmountDevice("gamecard"), 0);
}

// A write that runs out of room reports the whole items that fit. 1000 free bytes hold 10 items of
// 100; 1050 hold the same 10, with the extra 50 bytes uncounted. In the FAT32 case the write
// starts 10 bytes below 0xFFFFFFFF, so one item of 8 fits and the second does not.
TEST_F(StdioTest, ShortWrites) {
    struct Case {
        const char* what;
        s64 freeBytes;
        bool fat32;
        u64 start; // file position of the write
        size_t items, itemSize;
        size_t expectItems;
        int expectErrno;
    } cases[] = {
        {"full SD card", 1000, false, 0, 64, 100, 10, ENOSPC},
        {"partial item", 1050, false, 0, 64, 100, 10, ENOSPC},
        {"FAT32 limit", -1, true, 0xFFFFFFFFull - 10, 4, 8, 1, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sd().options().freeBytes = c.freeBytes;
        sd().options().fat32 = c.fat32;
        FILE* f = hzn_fopen("/big", "wb");
        ASSERT_NE(f, nullptr);
        // The FAT32 start, 4294967285, is above what a 32-bit long can hold, so this case needs a
        // 64-bit long.
        ASSERT_EQ(hzn_fseek(f, long(c.start), SEEK_SET), 0);
        std::vector<u8> data(c.items * c.itemSize, 0x33);
        // Cleared so that a code left by the previous case cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(hzn_fwrite(data.data(), c.itemSize, c.items, f), c.expectItems);
        EXPECT_TRUE(hzn_ferror(f));
        EXPECT_EQ(errno, c.expectErrno);
        hzn_fclose(f);
    }
}

// The end once met stays met until a seek, as with the standard streams: the fread that ends a copy loop
// sends no request, even when the file has grown since; a seek reads on.
TEST_F(StdioTest, TheEndStaysMetUntilASeek) {
    put("/f", "abc");
    FILE* f = hzn_fopen("/f", "rb");
    ASSERT_NE(f, nullptr);
    char buf[8];
    log().clear();
    EXPECT_EQ(hzn_fread(buf, 1, sizeof buf, f), 3u);
    EXPECT_TRUE(hzn_feof(f));
    // A read that returns fewer bytes than asked is not itself taken as the end; a second request,
    // which brings nothing, settles it.
    EXPECT_EQ(log().count(hzn::os::iface::kFile, FsFileCmd_Read), 2u) << log().dump(); // the bytes, the end
    // The file grows to 6 bytes through another stream while f stays at 3. That stream only
    // writes, so the count of reads is unaffected.
    put("/f", "abcdef");
    EXPECT_EQ(hzn_fread(buf, 1, sizeof buf, f), 0u);
    EXPECT_TRUE(hzn_feof(f));
    EXPECT_FALSE(hzn_ferror(f));
    EXPECT_EQ(log().count(hzn::os::iface::kFile, FsFileCmd_Read), 2u) << log().dump();
    // A seek of zero distance leaves the position at 3 but clears the end flag, so the next read
    // fetches "def".
    EXPECT_EQ(hzn_fseek(f, 0, SEEK_CUR), 0);
    EXPECT_FALSE(hzn_feof(f));
    ASSERT_EQ(hzn_fread(buf, 1, sizeof buf, f), 3u);
    EXPECT_EQ(std::string(buf, 3), "def");
    hzn_fclose(f);
}

TEST_F(StdioTest, LargeWriteGoesThroughInOneRequest) {
    std::vector<u8> data(1 << 20);
    // Patterned data lets the final comparison catch bytes that land in the wrong place.
    hzn::os::fillSynthetic(3, 0, data);
    FILE* f = hzn_fopen("/big", "wb");
    ASSERT_NE(f, nullptr);
    log().clear();
    EXPECT_EQ(hzn_fwrite(data.data(), 1, data.size(), f), data.size());
    // Splitting the 1 MiB into smaller writes would leave the same file content, so only the
    // request count can reveal it.
    EXPECT_EQ(log().count(hzn::os::iface::kFile, FsFileCmd_Write), 1u);
    hzn_fclose(f);
    std::vector<u8> back;
    ASSERT_TRUE(sd().readWhole("big", back));
    EXPECT_EQ(back, data);
}

TEST_F(StdioTest, Directories) {
    ASSERT_EQ(hzn_mkdir("/d", 0744), 0);
    EXPECT_EQ(hzn_mkdir("/d", 0744), -1);
    EXPECT_EQ(errno, EEXIST);
    // The parent is missing, and mkdir creates just the last component, so this is ENOENT.
    EXPECT_EQ(hzn_mkdir("/nope/d", 0744), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(hzn_mkdir("/d/sub", 0744), 0);
    std::map<std::string, int> expected;
    expected["sub"] = DT_DIR;
    for (int i = 0; i < 20; ++i) { // more entries than one batch
        std::string name = "file" + std::to_string(i);
        put(("/d/" + name).c_str(), "x");
        expected[name] = DT_REG;
    }
    DIR* d = hzn_opendir("sdmc:/d");
    ASSERT_NE(d, nullptr);
    std::map<std::string, int> seen;
    while (struct dirent* e = hzn_readdir(d)) {
        seen[e->d_name] = e->d_type;
    }
    // Comparing maps leaves the listing order open, and since the expected map has no "." or "..",
    // neither may be listed.
    EXPECT_EQ(seen, expected);
    // Reading on after the end must keep returning null.
    EXPECT_EQ(hzn_readdir(d), nullptr);
    EXPECT_EQ(hzn_closedir(d), 0);

    EXPECT_EQ(hzn_opendir("/d/file0"), nullptr);
    EXPECT_EQ(hzn_opendir("/missing"), nullptr);
    // Null is tolerated by both calls: reading gives no entry and closing counts as success.
    EXPECT_EQ(hzn_readdir(nullptr), nullptr);
    EXPECT_EQ(hzn_closedir(nullptr), 0);
}

TEST_F(StdioTest, StreamsAreCountedAndStrangersRefused) {
    FILE* f = hzn_fopen("/f", "wb");
    DIR* d = hzn_opendir("/");
    // Files and directories share one count.
    EXPECT_EQ(hzn_open_stream_count(), 2u);
    // stdout is not one of these streams, yet flushing it succeeds, as does flushing null.
    EXPECT_EQ(hzn_fflush(stdout), 0);
    EXPECT_EQ(hzn_fflush(nullptr), 0);
    int x = 0;
    // The pointer leads to a mere int, so the calls have to recognise a stranger by the pointer's
    // value, without reading a stream through it.
    FILE* stranger = reinterpret_cast<FILE*>(&x);
    EXPECT_EQ(hzn_fclose(stranger), EOF);
    EXPECT_EQ(hzn_fwrite("a", 1, 1, stranger), 0u);
    EXPECT_EQ(hzn_ftell(stranger), -1);
    hzn_fclose(f);
    hzn_closedir(d);
    // Two real closes bring the count from 2 to 0, so the refused close of the stranger must not
    // have lowered it.
    EXPECT_EQ(hzn_open_stream_count(), 0u);
}

} // namespace
