// The host-directory SD card: the root is created, nothing leads out of it, long paths work anywhere.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "support/media_files.h"
#include "os/sdcard.h"
#include "hostfiles/host_path.h"
#include "support/cases.h"

using namespace hzn::os;
using media_test::noise;
using media_test::TempDir;

namespace {

// lstat() does not follow a link, so a link whose target is missing still counts as existing.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// The size the host sees, which can lag behind what the card reports for an open file. A failing
// stat() gives -1, so a missing file differs from an empty one.
s64 hostSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? s64(st.st_size) : -1;
}

/// The host refuses to let this process's files grow past `bytes` (EFBIG) while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        // SIGXFSZ ends the process by default. It has to be ignored before the limit is lowered,
        // so that a write past the limit fails with EFBIG instead.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Only the soft limit changes. The hard limit stays, so the destructor can raise the soft
        // one again without privileges.
        lim.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal gets its old handler back, so there is no moment
        // in between where exceeding the limit could end the process.
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
    bool ok_ = false;
};

/// A new file "f" on a host SD card in a temporary directory, open in `mode`.
struct NewHostFile {
    // A constructor cannot use ASSERT, so failures are only recorded and `f` stays null. Tests
    // must check `t.f` before using it.
    explicit NewHostFile(u32 mode) {
        std::string err;
        sd = openHostSdCard(tmp / "sd", err);
        EXPECT_NE(sd, nullptr) << err;
        if (sd) {
            EXPECT_EQ(sd->createFile("f"), 0u);
            EXPECT_EQ(sd->openFile("f", mode, f), 0u);
        }
    }
    // The order matters twice: the file is destroyed before the card and the directory, and tests
    // unpack the members by position with auto& [tmp, sd, f].
    TempDir tmp;
    std::shared_ptr<SdCard> sd;
    std::unique_ptr<File> f;
};

/// How the tree resolves paths: in one call where the kernel can, or by the walk it falls back on.
struct Resolution {
    const char* name;
    bool oneCall;
};
using testsupport::PrintTo;

class HostSdCardPaths : public ::testing::TestWithParam<Resolution> {
  protected:
    // The switch lies outside the fixture and keeps its value after a test, so TearDown() sets it
    // back to true for the tests that follow.
    void SetUp() override { hzn::hostfiles::setOneCallOpen(GetParam().oneCall); }
    void TearDown() override { hzn::hostfiles::setOneCallOpen(true); }
};

TEST_P(HostSdCardPaths, CreatesTheRootAndWritesThroughToIt) {
    TempDir tmp;
    std::string err;
    // None of the three levels exists yet; opening has to create them all.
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
    // `f` is still open and was not flushed. A write this small, with no page boundary crossed,
    // has to be on the host at once.
    ASSERT_EQ(stat((tmp / "a/b/sd/dump_1/x.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    EXPECT_EQ(openHostSdCard(tmp / "a/b/sd/dump_1/x.bin", err), nullptr);
    EXPECT_NE(err.find("x.bin"), std::string::npos) << err;
}

TEST_P(HostSdCardPaths, LinksAndSpecialFilesAreRefused) {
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
    // Opening a FIFO for reading normally waits for a writer, so a card that opened it like a
    // plain file would hang the test here.
    for (const char* p : {"filelink", "innerlink", "fifo"}) {
        EXPECT_EQ(sd->openFile(p, OpenRead, f), denied) << p;
        EXPECT_EQ(sd->openFile(p, OpenRead | OpenWrite, f), denied) << p;
    }
    EXPECT_EQ(sd->createFile("dirlink/new"), denied);
    EXPECT_EQ(sd->createDirectory("dirlink/new"), denied);
    EXPECT_EQ(sd->openFile("dirlink/secret", OpenRead, f), denied);
    std::vector<DirEntry> list;
    EXPECT_EQ(sd->listDirectory("dirlink", list), denied);
    // Creating over a link gives "already exists" and not "denied": the name is taken, whatever it
    // points to.
    EXPECT_EQ(sd->createFile("filelink"), FSRESULT(FsError_PathAlreadyExists));
    EntryType type;
    EXPECT_EQ(sd->getEntryType("dirlink/secret", type), denied);
    EXPECT_EQ(sd->deleteFile("dirlink/secret"), denied);
    // A link deeper in the path, below real directories.
    ASSERT_EQ(sd->createDirectory("real"), 0u);
    ASSERT_EQ(sd->createDirectory("real/deeper"), 0u);
    ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "sd/real/deeper/link").c_str()), 0);
    EXPECT_EQ(sd->openFile("real/deeper/link/secret", OpenRead, f), denied);
    EXPECT_EQ(sd->createFile("real/deeper/link/new"), denied);
    EXPECT_EQ(sd->createDirectory("real/deeper/link/new"), denied);
    EXPECT_EQ(sd->listDirectory("real/deeper/link", list), denied);
    // A link that stays inside is not followed either.
    ASSERT_TRUE(media_test::writeFile(tmp / "sd/real/deeper/file", media_test::bytesOf("in")));
    ASSERT_EQ(symlink("deeper", (tmp / "sd/real/inner").c_str()), 0);
    EXPECT_EQ(sd->openFile("real/inner/file", OpenRead, f), denied);
    EXPECT_EQ(sd->createFile("real/inner/new"), denied);
    EXPECT_EQ(sd->listDirectory("real/inner", list), denied);
    EXPECT_FALSE(exists((tmp / "sd/real/deeper/new").string()));
    // From here the tree under "real" is removed by hand, so that the root listing below holds
    // just the five entries made first.
    ASSERT_EQ(unlink((tmp / "sd/real/inner").c_str()), 0);
    ASSERT_EQ(unlink((tmp / "sd/real/deeper/file").c_str()), 0);
    EXPECT_FALSE(exists((tmp / "outside/new").string()));
    std::vector<u8> secret;
    ASSERT_TRUE(media_test::readFile(tmp / "outside/secret", secret));
    EXPECT_EQ(secret, media_test::bytesOf("secret"));
    ASSERT_EQ(unlink((tmp / "sd/real/deeper/link").c_str()), 0);
    // rmdir() works only on an empty directory, so these calls also show that the refused calls
    // left nothing behind in them.
    ASSERT_EQ(rmdir((tmp / "sd/real/deeper").c_str()), 0);
    ASSERT_EQ(rmdir((tmp / "sd/real").c_str()), 0);

    // Listed as files (so a copy fails visibly instead of skipping them), never followed.
    ASSERT_EQ(sd->listDirectory("", list), 0u);
    EXPECT_EQ(list.size(), 5u);
    for (const DirEntry& e : list) {
        EXPECT_EQ(e.type, EntryType::File) << e.name;
        // "filelink" points to 6 bytes and must still be listed with 0, because the size of a
        // target is not taken.
        EXPECT_EQ(e.size, e.name == "inside" ? 2u : 0u) << e.name;
    }
}

TEST_P(HostSdCardPaths, PathsOf4094CharactersUnderADeepRoot) {
    TempDir tmp;
    // A root whose own host path is longer than PATH_MAX.
    std::string rootRel;
    // 18 names of 250 characters with their slashes and "sd" make 4520 characters.
    for (int i = 0; i < 18; i++) {
        rootRel += media_test::longName(250, char('a' + i)) + "/";
    }
    rootRel += "sd";
    ASSERT_GT(tmp.path().native().size() + rootRel.size(), 4096u);
    std::string err;
    auto sd = openHostSdCard(tmp / rootRel, err);
    ASSERT_NE(sd, nullptr) << err;

    // 16 directories of 250 characters, then a file name filling the path to 4094 characters.
    std::string dir;
    // The levels are created one after the other, parents first. At the end `dir` has 16 * 250 +
    // 15 = 4015 characters, which leaves 78 for the file name after its slash.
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

const Resolution kResolutions[] = {{"one_call", true}, {"walk", false}};
INSTANTIATE_TEST_SUITE_P(Resolved, HostSdCardPaths, ::testing::ValuesIn(kResolutions), testsupport::caseName);

// Writes reach the host page by page: the bytes past the last page boundary a write crosses wait for the
// write that continues them, and go out at a flush or when the file is closed.
TEST(HostSdCard, HeldBytesReachTheHostAtFlushAndClose) {
    NewHostFile t(OpenWrite);
    ASSERT_NE(t.f, nullptr);
    auto& [tmp, sd, f] = t;
    const std::vector<u8> data = noise(9000, 1);
    u64 written = 0;
    // 5000 bytes cross the boundary at 4096, so one page goes out and 904 bytes are held.
    ASSERT_EQ(f->write(0, std::span(data).first(5000), written), 0u);
    EXPECT_EQ(hostSize(tmp / "sd/f"), 4096);
    ASSERT_EQ(f->flush(), 0u);
    EXPECT_EQ(hostSize(tmp / "sd/f"), 5000);
    // This write ends at 9000 and crosses the boundary at 8192, so the last 808 bytes are held
    // until the file is closed.
    ASSERT_EQ(f->write(5000, std::span(data).subspan(5000), written), 0u);
    EXPECT_EQ(hostSize(tmp / "sd/f"), 8192);
    f.reset();
    std::vector<u8> back;
    ASSERT_TRUE(media_test::readFile(tmp / "sd/f", back));
    EXPECT_EQ(back, data);
}

/// A host failure while sending held bytes, and where it is reported.
struct HeldBytesFailure {
    const char* name;
    /// Makes the held bytes go out and returns the result that reports their failure.
    std::function<Result(SdCard& sd, File& f)> send;
};

using testsupport::PrintTo;

class HeldBytesLost : public testing::TestWithParam<HeldBytesFailure> {};

TEST_P(HeldBytesLost, TheFailureIsReportedAndTheSpaceGivenBack) {
    NewHostFile t(OpenRead | OpenWrite | OpenAppend);
    ASSERT_NE(t.f, nullptr);
    auto& [tmp, sd, f] = t;
    sd->options().freeBytes = 100000;
    u64 written = 0;
    // The write reports all 5000 bytes as written although 904 of them are still held, so a later
    // call has to report their loss.
    ASSERT_EQ(f->write(0, noise(5000, 2), written), 0u);
    ASSERT_EQ(written, 5000u);
    {
        // 4500 lies between the page already on the host and the end of the held bytes: 404 of the
        // 904 still fit and 500 are lost. The limit ends with this block, before the checks below.
        FileSizeLimit limit(4500);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(GetParam().send(*sd, *f), FSRESULT(FsError_FileTooLarge));
    }
    // Only what reached the host counts, and the failure was reported once.
    u64 size = 0;
    EXPECT_EQ(f->getSize(size), 0u);
    EXPECT_EQ(size, 4500u);
    EXPECT_EQ(hostSize(tmp / "sd/f"), 4500);
    u64 free = 0;
    ASSERT_EQ(sd->getFreeSpace(free), 0u);
    // The 500 lost bytes must not stay charged, so 95500 are free and not 95000.
    EXPECT_EQ(free, 100000u - 4500u);
    EXPECT_EQ(f->flush(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sends, HeldBytesLost,
                         testing::Values(HeldBytesFailure{"flush",
                                                          [](SdCard&, File& f) { return f.flush(); }},
                                         HeldBytesFailure{"read",
                                                          [](SdCard&, File& f) {
                                                              std::vector<u8> buf(10);
                                                              u64 got = 0;
                                                              // Offset 0 is far from the held bytes, but a read
                                                              // through this handle sends them first and so
                                                              // reports their failure.
                                                              return f.read(0, buf, got);
                                                          }},
                                         HeldBytesFailure{"write_elsewhere",
                                                          [](SdCard&, File& f) {
                                                              u64 written = 1;
                                                              const std::vector<u8> x = {1};
                                                              // The held bytes fail first, so the new byte is not
                                                              // written at all and the count must drop from 1 to
                                                              // 0.
                                                              Result rc = f.write(100, x, written);
                                                              EXPECT_EQ(written, 0u);
                                                              return rc;
                                                          }},
                                         HeldBytesFailure{"second_handle_then_own_flush",
                                                          [](SdCard& sd, File& f) {
                                                              std::unique_ptr<File> g;
                                                              EXPECT_EQ(sd.openFile("f", OpenRead, g), 0u);
                                                              std::vector<u8> buf(10000);
                                                              u64 got = 0;
                                                              // Reading through `g` succeeds with the 4500 bytes
                                                              // that landed. The loss belongs to the handle that
                                                              // wrote them, so the flush of `f` reports it.
                                                              EXPECT_EQ(g->read(0, buf, got), 0u);
                                                              EXPECT_EQ(got, 4500u);
                                                              return f.flush();
                                                          }}),
                         testsupport::caseName);

} // namespace
