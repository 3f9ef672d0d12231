// The host-directory SD card: the root is created, nothing leads out of it, long paths work anywhere.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "media_test_util.h"
#include "os/sdcard.h"

using namespace hzn::os;
using media_test::TempDir;

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(HostSdCard, CreatesTheRootAndWritesThroughToIt) {
    TempDir tmp;
    std::string err;
    auto sd = openHostSdCard(tmp / "a/b/sd", err);
    ASSERT_NE(sd, nullptr) << err;
    ASSERT_EQ(sd->createDirectory("dump_1"), 0u);
    ASSERT_EQ(sd->createFile("dump_1/x.bin"), 0u);
    std::unique_ptr<File> f;
    ASSERT_EQ(sd->openFile("dump_1/x.bin", OpenWrite, f), 0u);
    u64 written;
    const std::vector<u8> data = media_test::bytesOf("data");
    ASSERT_EQ(f->write(0, data, written), 0u);
    struct stat st;
    ASSERT_EQ(stat((tmp / "a/b/sd/dump_1/x.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    EXPECT_EQ(openHostSdCard(tmp / "a/b/sd/dump_1/x.bin", err), nullptr);
    EXPECT_NE(err.find("x.bin"), std::string::npos) << err;
}

TEST(HostSdCard, LinksAndSpecialFilesAreRefused) {
    TempDir tmp;
    std::string err;
    auto sd = openHostSdCard(tmp / "sd", err);
    ASSERT_NE(sd, nullptr) << err;
    ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0755), 0);
    ASSERT_TRUE(media_test::writeFile(tmp / "outside/secret", media_test::bytesOf("secret")));
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "sd/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "outside/secret").c_str(), (tmp / "sd/filelink").c_str()), 0);
    ASSERT_EQ(symlink("inside", (tmp / "sd/innerlink").c_str()), 0);
    ASSERT_TRUE(media_test::writeFile(tmp / "sd/inside", media_test::bytesOf("in")));
    ASSERT_EQ(mkfifo((tmp / "sd/fifo").c_str(), 0644), 0);

    const Result denied = FSRESULT(FsError_PermissionDenied);
    std::unique_ptr<File> f;
    for (const char* p : {"filelink", "innerlink", "fifo"}) {
        EXPECT_EQ(sd->openFile(p, OpenRead, f), denied) << p;
        EXPECT_EQ(sd->openFile(p, OpenRead | OpenWrite, f), denied) << p;
    }
    EXPECT_EQ(sd->createFile("dirlink/new"), denied);
    EXPECT_EQ(sd->createDirectory("dirlink/new"), denied);
    EXPECT_EQ(sd->openFile("dirlink/secret", OpenRead, f), denied);
    std::vector<DirEntry> list;
    EXPECT_EQ(sd->listDirectory("dirlink", list), denied);
    EXPECT_EQ(sd->createFile("filelink"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_FALSE(exists(tmp / "outside/new"));

    // Listed as files (so a copy fails visibly instead of skipping them), never followed.
    ASSERT_EQ(sd->listDirectory("", list), 0u);
    EXPECT_EQ(list.size(), 5u);
    for (const DirEntry& e : list) {
        EXPECT_EQ(e.type, EntryType::File) << e.name;
        EXPECT_EQ(e.size, e.name == "inside" ? 2u : 0u) << e.name;
    }
}

TEST(HostSdCard, PathsOf4094CharactersUnderADeepRoot) {
    TempDir tmp;
    // A root whose own host path is longer than PATH_MAX.
    std::string rootRel;
    for (int i = 0; i < 18; i++) {
        rootRel += media_test::longName(250, char('a' + i)) + "/";
    }
    rootRel += "sd";
    ASSERT_GT(tmp.path().size() + rootRel.size(), 4096u);
    std::string err;
    auto sd = openHostSdCard(tmp / rootRel, err);
    ASSERT_NE(sd, nullptr) << err;

    // 16 directories of 250 characters, then a file name filling the path to 4094 characters.
    std::string dir;
    for (int i = 0; i < 16; i++) {
        dir += (i ? "/" : "") + media_test::longName(250, char('A' + i));
        ASSERT_EQ(sd->createDirectory(dir), 0u) << i;
    }
    const std::string file = dir + "/" + media_test::longName(4094 - dir.size() - 1, 'f');
    ASSERT_EQ(file.size(), 4094u);
    ASSERT_EQ(sd->createFile(file), 0u);
    std::unique_ptr<File> f;
    ASSERT_EQ(sd->openFile(file, OpenRead | OpenWrite, f), 0u);
    u64 n;
    const std::vector<u8> data = media_test::bytesOf("deep");
    ASSERT_EQ(f->write(0, data, n), 0u);
    std::vector<u8> back(8);
    ASSERT_EQ(f->read(0, back, n), 0u);
    back.resize(n);
    EXPECT_EQ(back, data);
    std::vector<DirEntry> list;
    ASSERT_EQ(sd->listDirectory(dir, list), 0u);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size, 4u);

    // The same root opened again, by a relative path from inside its parent, sees the file.
    auto again = openHostSdCard(tmp / rootRel, err);
    ASSERT_NE(again, nullptr) << err;
    EntryType t;
    EXPECT_EQ(again->getEntryType(file, t), 0u);
}

} // namespace
