// carddump mount through the kernel: the built program mounts images from the tests' own builder, and the
// tests read the mount as any program would. Where FUSE cannot mount here, each test is skipped with the
// program's own message. Every mount a test makes is taken down after it, whatever the test's outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "cardformat/byte_source.h"
#include "images/card/card_checks.h"
#include "images/commands/image_mount.h"
#include "images/reading/image_source.h"
#include "support/cases.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using testsupport::PrintTo;

bool isMountPoint(const fs::path& p) {
    struct stat here, parent;
    return ::stat(p.c_str(), &here) == 0 && ::stat((p / "..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

std::set<std::string> namesIn(const fs::path& d) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

/// The errno of reading all of `p` (0 when it reads whole), the bytes read in `got`.
int readFile(const fs::path& p, Bytes& got) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    got.clear();
    std::vector<uint8_t> buf(1 << 17);
    int e = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            e = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ::close(fd);
    return e;
}

class Mount : public ImageToolTest {
  protected:
    void SetUp() override { fs::create_directory(mnt); }

    void TearDown() override {
        for (int i = 0; i < 50 && isMountPoint(mnt); i++) {
            runProgram("fusermount3", {"-u", "-z", mnt.string()}, dir);
            if (isMountPoint(mnt)) {
                ::umount2(mnt.c_str(), MNT_DETACH);
            }
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    /// Starts `carddump mount IMAGE mnt --foreground` in a child; "" once the mount is there, otherwise
    /// why not (the program's status and standard error). `fuseMissing` tells whether the program said that
    /// FUSE cannot mount here.
    std::string start(const std::string& image) {
        pid = ::fork();
        if (pid == 0) {
            const int o = ::open((dir / ".mount-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open((dir / ".mount-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (::chdir(dir.c_str()) != 0) {
                ::_exit(126);
            }
            ::execl(CARDDUMP_BIN, CARDDUMP_BIN, "mount", image.c_str(), "mnt", "--foreground", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            int w = 0;
            if (::waitpid(pid, &w, WNOHANG) == pid) {
                pid = -1;
                const std::string err = slurp(dir / ".mount-err");
                fuseMissing =
                    WIFEXITED(w) && WEXITSTATUS(w) == 1 && err.find("FUSE cannot mount") != err.npos;
                return "carddump mount ended with " + std::to_string(w) + ": " + err;
            }
            if (isMountPoint(mnt)) {
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "no mount after 20 s";
    }

    /// Waits for the foreground mount to end: its exit status.
    int finish() {
        int w = 0;
        ::waitpid(pid, &w, 0);
        pid = -1;
        return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
    }

    const fs::path mnt = dir / "mnt";
    pid_t pid = -1;
    bool fuseMissing = false;
};

/// Mounts IMAGE on mnt; skips the test where FUSE cannot mount here, fails it on any other error.
#define MOUNT_OR_SKIP(image)                                                                                 \
    do {                                                                                                     \
        const std::string why = start(image);                                                                \
        if (!why.empty()) {                                                                                  \
            if (fuseMissing) {                                                                               \
                GTEST_SKIP() << why;                                                                         \
            }                                                                                                \
            FAIL() << why;                                                                                   \
        }                                                                                                    \
    } while (0)

struct Split {
    const char* name;
    size_t parts; ///< 1: one file; else game.xci, game.xci1, ...
};

class MountForms : public Mount, public ::testing::WithParamInterface<Split> {
  protected:
    size_t partSize(const Bytes& img) const {
        return GetParam().parts == 1 ? 0 : img.size() / GetParam().parts + 1;
    }
};

/// Every file of every partition is there under its name, with its size, and reads as the image's bytes at
/// its offset and as extract writes it; image/ holds the forms that apply, each its exact size.
TEST_P(MountForms, FilesEqualTheBytesAtTheirOffsets) {
    const Bytes img = sampleImage();
    writeImage(dir, img, partSize(img));
    MOUNT_OR_SKIP("game.xci");
    hzn::format::MemorySource src(std::make_shared<const std::vector<uint8_t>>(img));
    tool::CardAnalysis a;
    std::string err;
    ASSERT_TRUE(tool::analyzeCard(src, a, err)) << err;
    std::set<std::string> top = {"image"};
    for (const tool::PartitionInfo& p : a.partitions) {
        top.insert(p.name);
        std::set<std::string> names;
        for (const tool::FileInfo& f : p.files) {
            names.insert(f.name);
            const fs::path file = mnt / p.name / f.name;
            EXPECT_EQ(fs::file_size(file), f.size) << file;
            Bytes got;
            ASSERT_EQ(readFile(file, got), 0) << file;
            EXPECT_TRUE(got == Bytes(img.begin() + long(f.offset), img.begin() + long(f.offset + f.size)))
                << file;
        }
        EXPECT_EQ(namesIn(mnt / p.name), names);
    }
    EXPECT_EQ(namesIn(mnt), top);
    // The same bytes as extract writes.
    const Result extract = carddump({"extract", "game.xci", "-o", "out", "--quiet"});
    ASSERT_EQ(extract.status, 0) << extract.err;
    for (const tool::PartitionInfo& p : a.partitions) {
        for (const tool::FileInfo& f : p.files) {
            Bytes got;
            ASSERT_EQ(readFile(mnt / p.name / f.name, got), 0);
            EXPECT_TRUE(got == readBytes(dir / "out" / p.name / f.name)) << p.name << "/" << f.name;
        }
    }
    EXPECT_EQ(namesIn(mnt / "image"),
              (std::set<std::string>{"game.xci", "game (full).xci", "game (certificate blanked).xci",
                                     "game (full, certificate blanked).xci"}));
    Bytes asIs;
    ASSERT_EQ(readFile(mnt / "image" / "game.xci", asIs), 0);
    EXPECT_TRUE(asIs == img);
    Bytes blanked = img;
    std::fill_n(blanked.begin() + long(fixtures::kCertOffset), fixtures::kCertSize, 0xFF);
    Bytes got;
    ASSERT_EQ(readFile(mnt / "image" / "game (certificate blanked).xci", got), 0);
    EXPECT_TRUE(got == blanked);
    EXPECT_EQ(fs::file_size(mnt / "image" / "game (full).xci"), hzn::format::fullImageSizeOf(1));
}

/// An image whose part holding a file's middle is cut there while mounted: reading the bytes it lost fails
/// with EIO, and says why on standard error; what is still there reads, and the mount stays up.
TEST_P(MountForms, UnreadablePartGivesTheReaderEio) {
    const Bytes img = mediumImage();
    const size_t size = partSize(img);
    writeImage(dir, img, size);
    MOUNT_OR_SKIP("game.xci");
    const uint64_t cutAt = Layout{img}.fileData(2, 0) + 150000; // secure/program.dat's middle
    const size_t part = size == 0 ? 0 : cutAt / size;
    ASSERT_EQ(::truncate((dir / partName(part)).c_str(), off_t(cutAt - part * size)), 0);
    Bytes got;
    EXPECT_EQ(readFile(mnt / "secure" / "program.dat", got), EIO);
    EXPECT_EQ(readFile(mnt / "image" / "game (full).xci", got), EIO);
    ASSERT_EQ(readFile(mnt / "normal" / "small.txt", got), 0);
    EXPECT_TRUE(got == fixtures::noise(100, 3));
    EXPECT_TRUE(isMountPoint(mnt));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(slurp(dir / ".mount-err").find(partName(part) + ": shrank while being read"), std::string::npos)
        << slurp(dir / ".mount-err");
}

INSTANTIATE_TEST_SUITE_P(ImageTool, MountForms,
                         ::testing::Values(Split{"OneFile", 1}, Split{"ThreeParts", 3}),
                         testsupport::caseName);

/// md5sum, sha1sum and sha256sum of the full form of a trimmed image read through the mount equal those
/// of the image padded with 0xFF by hand to its card's full size.
TEST_F(Mount, FullViewDigestsEqualThoseOfTheImagePaddedByHand) {
    Bytes img = sampleImage();
    writeBytes(dir / "game.xci", img);
    MOUNT_OR_SKIP("game.xci");
    img.resize(hzn::format::fullImageSizeOf(1), 0xFF);
    writeBytes(dir / "padded.xci", img);
    img = {};
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) {
        const std::string want = sumOf(tool, dir / "padded.xci");
        ASSERT_EQ(want.size(), std::string(tool) == "md5sum"    ? 32u
                               : std::string(tool) == "sha1sum" ? 40u
                                                                : 64u);
        EXPECT_EQ(sumOf(tool, mnt / "image" / "game (full).xci"), want) << tool;
    }
}

struct Change {
    const char* name;
    std::function<int(const fs::path& mnt)> attempt; ///< 0, or the errno of the failure
};

int errnoOf(int result) {
    return result < 0 ? errno : 0;
}

int openFails(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), flags, 0644);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

class MountReadOnly : public Mount, public ::testing::WithParamInterface<Change> {};

TEST_P(MountReadOnly, EveryChangeFailsWithErofs) {
    writeBytes(dir / "game.xci", sampleImage());
    MOUNT_OR_SKIP("game.xci");
    EXPECT_EQ(GetParam().attempt(mnt), EROFS);
    Bytes got;
    ASSERT_EQ(readFile(mnt / "normal" / "small.txt", got), 0);
    EXPECT_TRUE(got == fixtures::noise(100, 3)) << "the file is unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, MountReadOnly,
    ::testing::Values(
        Change{"WriteAFile",
               [](const fs::path& m) { return openFails(m / "normal" / "small.txt", O_WRONLY); }},
        Change{
            "TruncateAFile",
            [](const fs::path& m) { return errnoOf(::truncate((m / "normal" / "small.txt").c_str(), 0)); }},
        Change{"CreateAFile",
               [](const fs::path& m) { return openFails(m / "normal" / "new.txt", O_WRONLY | O_CREAT); }},
        Change{"RemoveAFile",
               [](const fs::path& m) { return errnoOf(::unlink((m / "normal" / "small.txt").c_str())); }},
        Change{"RenameAFile",
               [](const fs::path& m) {
                   return errnoOf(
                       ::rename((m / "normal" / "small.txt").c_str(), (m / "normal" / "b").c_str()));
               }},
        Change{"MakeADirectory",
               [](const fs::path& m) { return errnoOf(::mkdir((m / "new").c_str(), 0755)); }},
        Change{"RemoveADirectory", [](const fs::path& m) { return errnoOf(::rmdir((m / "image").c_str())); }},
        Change{
            "ChangeAMode",
            [](const fs::path& m) { return errnoOf(::chmod((m / "normal" / "small.txt").c_str(), 0666)); }}),
    testsupport::caseName);

struct Stop {
    const char* name;
    int signal;
};

class MountSignal : public Mount, public ::testing::WithParamInterface<Stop> {};

/// A signal unmounts: the program exits with 0 and DIR is an empty directory again.
TEST_P(MountSignal, UnmountsAndLeavesDirEmpty) {
    writeBytes(dir / "game.xci", sampleImage());
    MOUNT_OR_SKIP("game.xci");
    // A lookup, not a listing: the kernel sends a closed directory's release on its own time, and libfuse
    // drops the handle of a release still queued when the loop ends, which LeakSanitizer counts in the
    // program.
    ASSERT_TRUE(fs::is_directory(mnt / "image"));
    ASSERT_EQ(::kill(pid, GetParam().signal), 0);
    EXPECT_EQ(finish(), 0) << slurp(dir / ".mount-err");
    EXPECT_FALSE(isMountPoint(mnt));
    EXPECT_TRUE(fs::is_directory(mnt));
    EXPECT_TRUE(namesIn(mnt).empty());
}

INSTANTIATE_TEST_SUITE_P(ImageTool, MountSignal,
                         ::testing::Values(Stop{"Interrupt", SIGINT}, Stop{"Terminate", SIGTERM},
                                           Stop{"HangUp", SIGHUP}),
                         testsupport::caseName);

/// Without --foreground the program returns once mounted, and the mount serves reads until fusermount3
/// -u takes it down.
// Parts split at 4294901760 bytes (sparse) are one image, as every command reads them; a part after the
// short last one is left over: named on standard error, and not read.
TEST_F(Mount, ReadsThePartsAsOneImageWithoutALeftOverPart) {
    const uint64_t part = 4294901760, size = 2 * part + 0x10000;
    writeSparseParts(dir, part, size);
    writeBytes(dir / "game.xci3", Bytes(0x20000, 0xAB));
    MOUNT_OR_SKIP("game.xci");
    EXPECT_EQ(fs::file_size(mnt / "image" / "game.xci"), size);
    EXPECT_NE(slurp(dir / ".mount-err")
                  .find("game.xci3 follows game.xci2 of 65536 bytes, shorter than a full "
                        "part (4294901760 bytes, as game.xci): left over from another "
                        "dump; not read"),
              std::string::npos)
        << slurp(dir / ".mount-err");
    Bytes got;
    ASSERT_EQ(readFile(mnt / "secure" / "program.dat", got), 0);
}

TEST_F(Mount, RunsInTheBackgroundUntilFusermountUnmounts) {
    writeBytes(dir / "game.xci", sampleImage());
    const Result r = carddump({"mount", "game.xci", "mnt"});
    if (r.status == 1 && r.err.find("FUSE cannot mount") != std::string::npos) {
        GTEST_SKIP() << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "game.xci: mounted on mnt (unmount: fusermount3 -u mnt)\n");
    ASSERT_TRUE(isMountPoint(mnt));
    Bytes got;
    ASSERT_EQ(readFile(mnt / "normal" / "small.txt", got), 0);
    EXPECT_TRUE(got == fixtures::noise(100, 3));
    const Result u = runProgram("fusermount3", {"-u", mnt.string()}, dir);
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_FALSE(isMountPoint(mnt));
    EXPECT_TRUE(namesIn(mnt).empty());
}

/// The stat of `p`'s modification and change times, in nanoseconds.
std::pair<int64_t, int64_t> timesOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

/// A view's times are the latest of the image's parts, and follow a change to any part while mounted and
/// between mounts; check through the mount never takes a cached verdict (FUSE gives the same device and
/// inode again): a later part changed between mounts fails, where a verdict from the cache would pass.
TEST_F(Mount, ViewFollowsEveryPartAndTheCacheTrustsNoFuseIdentity) {
    const Bytes img = mediumImage();
    // A byte the card's hashes cover (secure/program.dat's first), in part 1.
    const uint64_t at = Layout{img}.fileData(2, 0) + 16;
    const size_t size = at - 50000;
    writeImage(dir, img, size);
    const fs::path later = dir / partName((img.size() - 1) / size);
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / partName(0)).c_str(),
                          std::array<timespec, 2>{timespec{1000, 0}, timespec{1000, 0}}.data(), 0),
              0);
    MOUNT_OR_SKIP("game.xci");
    const fs::path view = mnt / "image" / "game.xci";
    // The last part was written last; the first part's times were set since.
    EXPECT_EQ(timesOf(view).first, timesOf(later).first) << "the latest modification time";
    EXPECT_EQ(timesOf(view).second, timesOf(dir / partName(0)).second) << "the latest change time";
    const auto mounted = timesOf(view);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::utimensat(AT_FDCWD, later.c_str(), nullptr, 0), 0);
    EXPECT_NE(timesOf(view), mounted) << "a part touched while mounted";
    EXPECT_EQ(timesOf(view).first, timesOf(later).first);

    const std::vector<std::string> check = {"check", "mnt/image/game.xci", "--cache", "c.db", "--json"};
    for (int run = 0; run < 2; run++) {
        const Result r = carddump(check);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["from_cache"], false);
        EXPECT_GT(j["bytes_read"].get<uint64_t>(), 0u);
        EXPECT_EQ(j["cache_unused"], "on a FUSE file system, whose file identities prove nothing");
        EXPECT_NE(
            r.err.find("mnt/image/game.xci: on a FUSE file system, whose file identities prove nothing: "
                       "read again, and no verdict kept in the cache\n"),
            std::string::npos)
            << r.err;
    }
    const auto firstMount = timesOf(view);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(finish(), 0);

    // A byte of a file in a later part changed between mounts, the part's modification time set back.
    const fs::path changed = dir / partName(at / size);
    ASSERT_GT(at / size, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(changed.c_str(), &st), 0);
    Bytes bytes = readBytes(changed);
    bytes[at % size] ^= 0xFF;
    writeBytes(changed, bytes);
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, changed.c_str(), std::array<timespec, 2>{st.st_atim, st.st_mtim}.data(), 0), 0);
    MOUNT_OR_SKIP("game.xci");
    EXPECT_EQ(timesOf(view).first, firstMount.first);
    EXPECT_NE(timesOf(view).second, firstMount.second) << "the change time tells";
    const Result r = carddump({"check", "mnt/image/game.xci", "--cache", "c.db"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("from the cache"), std::string::npos) << r.out;
}

struct BadDir {
    const char* name;
    std::function<void(const fs::path& mnt)> make;
    const char* says;
};

class MountRefuses : public Mount, public ::testing::WithParamInterface<BadDir> {};

/// DIR must be an empty directory: anything else is refused with status 2, and left as it was.
TEST_P(MountRefuses, AnythingButAnEmptyDirectory) {
    writeBytes(dir / "game.xci", sampleImage());
    fs::remove(mnt);
    GetParam().make(mnt);
    const Result r = carddump({"mount", "game.xci", "mnt", "--foreground"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(mnt) && isMountPoint(mnt));
    if (fs::is_directory(mnt)) {
        EXPECT_EQ(namesIn(mnt), (std::set<std::string>{"kept.txt"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, MountRefuses,
    ::testing::Values(BadDir{"NotEmpty",
                             [](const fs::path& m) {
                                 fs::create_directory(m);
                                 writeBytes(m / "kept.txt", {1, 2, 3});
                             },
                             "not empty"},
                      BadDir{"Missing", [](const fs::path&) {}, "No such file or directory"},
                      BadDir{"AFile", [](const fs::path& m) { writeBytes(m, {1}); }, "Not a directory"}),
    testsupport::caseName);

/// An image whose root partition header cannot be read is mounted with image/ alone, and standard error
/// says why no partition is there.
TEST_F(Mount, UnreadableRootHeaderLeavesImageAloneAndSaysSo) {
    Bytes img = sampleImage();
    const uint64_t root = Layout{img}.rootOffset();
    img[root] ^= 0xFF; // its magic
    writeBytes(dir / "game.xci", img);
    MOUNT_OR_SKIP("game.xci");
    EXPECT_EQ(namesIn(mnt), (std::set<std::string>{"image"}));
    Bytes got;
    ASSERT_EQ(readFile(mnt / "image" / "game.xci", got), 0);
    EXPECT_TRUE(got == img);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(), 0);
    const std::string err = slurp(dir / ".mount-err");
    EXPECT_NE(
        err.find("carddump: game.xci: left out every partition: the root partition header cannot be read: "),
        std::string::npos)
        << err;
}

/// Names from the card that are not plain file names are left out, each said on standard error, and so
/// are the files of a partition whose header names one the card format refuses; the others are there.
TEST_F(Mount, NamesThatAreNotPlainFileNamesAreLeftOut) {
    fixtures::XciLayout layout;
    layout.normal = {{"bell\x07", fixtures::noise(10, 1)},
                     {"line\nfeed", fixtures::noise(10, 2)},
                     {"ok.bin", fixtures::noise(10, 3)},
                     {"del\x7f", fixtures::noise(10, 4)},
                     {"c1\xc2\x85", fixtures::noise(10, 7)},
                     {"csi\x9b"
                      "2J",
                      fixtures::noise(10, 8)},
                     {"caf\xc3\xa9 \xd9\x9b", fixtures::noise(10, 9)}};
    layout.secure = {{"..", fixtures::noise(10, 5)}, {"fine.bin", fixtures::noise(10, 6)}};
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    MOUNT_OR_SKIP("game.xci");
    EXPECT_EQ(namesIn(mnt / "normal"), (std::set<std::string>{"ok.bin", "caf\xc3\xa9 \xd9\x9b"}));
    EXPECT_TRUE(namesIn(mnt / "secure").empty());
    ::kill(pid, SIGTERM);
    EXPECT_EQ(finish(), 0) << slurp(dir / ".mount-err");
    const std::string err = slurp(dir / ".mount-err");
    for (const char* shown : {"left out normal/bell\\x07:", "left out normal/line\\x0afeed:",
                              "left out normal/del\\x7f:", "left out normal/c1\\xc2\\x85:",
                              "left out normal/csi\\x9b2J:", "left out the files of partition secure:"}) {
        EXPECT_NE(err.find(shown), std::string::npos) << shown << " in " << err;
    }
    EXPECT_TRUE(fs::is_empty(mnt));
}

struct Stored {
    const char* name;
    bool keyArea, partition;
    std::vector<std::string>
        parts;                   ///< file names, cut in three where there are three; "DIR/NAME" in a folder
    std::string image;           ///< what is mounted
    std::set<std::string> forms; ///< image/'s files that must be there (among others)
};

class MountStored : public Mount, public ::testing::WithParamInterface<Stored> {};

/// An image stored in any form check reads (a key area in front, parts named name.xc0.., the folder form,
/// a partition alone): every file of the mount equals the bytes at its offset, the key area counted; the
/// forms without the key area are the card's bytes alone.
TEST_P(MountStored, ReadsAsTheBytesOnDisk) {
    const Stored& c = GetParam();
    Bytes bytes;
    if (c.partition) {
        bytes = fixtures::buildHfs0(
            {{"program.dat", fixtures::noise(300000, 4)}, {"meta", fixtures::noise(700, 5)}});
    } else {
        bytes = c.keyArea ? fixtures::noise(0x1000, 77) : Bytes{};
        const Bytes card = sampleImage();
        bytes.insert(bytes.end(), card.begin(), card.end());
    }
    const uint64_t keyArea = c.keyArea ? 0x1000 : 0;
    // Parts of one size but the last.
    const size_t part = (bytes.size() + c.parts.size() - 1) / c.parts.size();
    for (size_t i = 0; i < c.parts.size(); i++) {
        fs::create_directories((dir / c.parts[i]).parent_path());
        writeBytes(dir / c.parts[i],
                   Bytes(bytes.begin() + long(i * part),
                         bytes.begin() + long(i + 1 == c.parts.size() ? bytes.size() : (i + 1) * part)));
    }
    MOUNT_OR_SKIP(c.image);
    // Where the files are: offsets in the card's bytes, past the key area.
    tool::ImageSource src;
    tool::CardAnalysis a;
    std::string err;
    ASSERT_TRUE(src.open((dir / c.image).string(), err) && tool::analyzeImage(src, a, err)) << err;
    ASSERT_EQ(src.keyArea(), keyArea);
    ASSERT_FALSE(a.partitions.empty());
    for (const tool::PartitionInfo& p : a.partitions) {
        EXPECT_EQ(namesIn(mnt / p.name).size(), p.files.size()) << p.name;
        for (const tool::FileInfo& f : p.files) {
            Bytes got;
            ASSERT_EQ(readFile(mnt / p.name / f.name, got), 0) << p.name << "/" << f.name;
            EXPECT_TRUE(got == Bytes(bytes.begin() + long(keyArea + f.offset),
                                     bytes.begin() + long(keyArea + f.offset + f.size)))
                << p.name << "/" << f.name;
        }
    }
    const std::set<std::string> forms = namesIn(mnt / "image");
    for (const std::string& form : c.forms) {
        EXPECT_EQ(forms.count(form), 1u) << form;
    }
    Bytes got;
    ASSERT_EQ(readFile(mnt / "image" / (c.partition ? "secure.nsp" : "game.xci"), got), 0);
    EXPECT_TRUE(got == bytes) << "the image as it is";
    if (c.keyArea) {
        ASSERT_EQ(readFile(mnt / "image" / "game (key area removed).xci", got), 0);
        EXPECT_TRUE(got == Bytes(bytes.begin() + 0x1000, bytes.end()));
        EXPECT_EQ(fs::file_size(mnt / "image" / "game (full, key area removed).xci"),
                  hzn::format::fullImageSizeOf(1));
        EXPECT_EQ(fs::file_size(mnt / "image" / "game (full).xci"), hzn::format::fullImageSizeOf(1) + 0x1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, MountStored,
    ::testing::Values(
        Stored{"KeyArea", true, false, {"game.xci"}, "game.xci", {"game.xci", "game (key area removed).xci"}},
        Stored{"KeyAreaInXcParts",
               true,
               false,
               {"game.xc0", "game.xc1", "game.xc2"},
               "game.xc0",
               {"game.xci", "game (key area removed).xci",
                "game (full, certificate blanked, key area removed).xci"}},
        Stored{
            "Folder", false, false, {"game.xci/00", "game.xci/01", "game.xci/02"}, "game.xci", {"game.xci"}},
        Stored{"PartitionImage", false, true, {"secure.nsp"}, "secure.nsp", {"secure.nsp"}}),
    testsupport::caseName);

struct FormsCase {
    const char* name;
    std::function<void(Bytes&)> change;
    std::vector<std::pair<std::string, uint64_t>> files; ///< image/'s files and their sizes; 0: the image's
};

class MountTreeForms : public ::testing::TestWithParam<FormsCase> {};

/// image/ holds the forms that apply to the image, named for them, each of its form's size; the tree is
/// built without mounting, so this holds where FUSE cannot mount too.
TEST_P(MountTreeForms, HoldTheFormsThatApply) {
    Bytes img = sampleImage();
    GetParam().change(img);
    hzn::format::MemorySource src(std::make_shared<const std::vector<uint8_t>>(img));
    tool::CardAnalysis a;
    std::string err;
    ASSERT_TRUE(tool::analyzeCard(src, a, err)) << err;
    std::vector<std::string> leftOut;
    const tool::MountTree tree(src, "dumps/game.xci", 0, a, leftOut);
    EXPECT_TRUE(leftOut.empty());
    const tool::MountTree::Node* dir = tree.find("/image");
    ASSERT_NE(dir, nullptr);
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const std::string& name : dir->children) {
        const tool::MountTree::Node* n = tree.find("/image/" + name);
        ASSERT_NE(n, nullptr) << name;
        files.emplace_back(name, n->bytes->size());
    }
    auto want = GetParam().files;
    for (auto& [name, size] : want) {
        size = size == 0 ? img.size() : size;
    }
    EXPECT_EQ(files, want);
    EXPECT_EQ(tree.find("/normal/small.txt")->bytes->size(), 100u);
    EXPECT_EQ(tree.find("/normal/missing.txt"), nullptr);
}

constexpr uint64_t kFull = hzn::format::fullImageSizeOf(1);

INSTANTIATE_TEST_SUITE_P(
    ImageTool, MountTreeForms,
    ::testing::Values(FormsCase{"Trimmed",
                                [](Bytes&) {},
                                {{"game.xci", 0},
                                 {"game (certificate blanked).xci", 0},
                                 {"game (full).xci", kFull},
                                 {"game (full, certificate blanked).xci", kFull}}},
                      FormsCase{"Untrimmed",
                                [](Bytes& b) { b.resize(b.size() + 0x4000, 0xFF); },
                                {{"game.xci", 0},
                                 {"game (certificate blanked).xci", 0},
                                 {"game (trimmed).xci", Layout{sampleImage()}.dataEnd()},
                                 {"game (trimmed, certificate blanked).xci", Layout{sampleImage()}.dataEnd()},
                                 {"game (full).xci", kFull},
                                 {"game (full, certificate blanked).xci", kFull}}},
                      FormsCase{"CertificateBlanked",
                                [](Bytes& b) {
                                    std::fill_n(b.begin() + long(fixtures::kCertOffset), fixtures::kCertSize,
                                                0xFF);
                                },
                                {{"game.xci", 0}, {"game (full).xci", kFull}}},
                      // Padding an image cut short would stand 0xFF in for the data it lacks.
                      FormsCase{"Incomplete",
                                [](Bytes& b) { b.erase(b.end() - 0x200, b.end()); },
                                {{"game.xci", 0}, {"game (certificate blanked).xci", 0}}}),
    testsupport::caseName);

/// Every file of the tree (forms and partition files) of an untrimmed image with a key area in front: where
/// it names the image's offset of a range of its bytes, for the kernel to take them from the image's file,
/// those are the bytes it reads as, and where it says a range is padding, the range reads as 0xFF; it names
/// an offset for the card's stored bytes of every file, and none for padding or a blanked certificate.
TEST(MountTree, ImageOffsetsNameTheBytesEachFileReadsAs) {
    Bytes img = fixtures::noise(0x1000, 21);
    const Bytes card = mediumImage();
    img.insert(img.end(), card.begin(), card.end());
    img.resize(img.size() + 0x4000, 0xFF);
    hzn::format::MemorySource src(std::make_shared<const std::vector<uint8_t>>(img));
    tool::CardAnalysis a;
    std::string err;
    hzn::format::MemorySource cardBytes(
        std::make_shared<const std::vector<uint8_t>>(img.begin() + 0x1000, img.end()));
    ASSERT_TRUE(tool::analyzeCard(cardBytes, a, err)) << err;
    std::vector<std::string> leftOut;
    const tool::MountTree tree(src, "game.xci", 0x1000, a, leftOut);
    ASSERT_TRUE(leftOut.empty());
    const uint64_t cert = 0x1000 + fixtures::kCertOffset;
    size_t files = 0;
    std::vector<std::string> dirs = {"/"};
    while (!dirs.empty()) {
        const std::string d = dirs.back();
        dirs.pop_back();
        for (const std::string& name : tree.find(d)->children) {
            const std::string path = d == "/" ? "/" + name : d + "/" + name;
            const tool::MountTree::Node& n = *tree.find(path);
            if (n.dir) {
                dirs.push_back(path);
                continue;
            }
            files++;
            const uint64_t size = n.bytes->size();
            std::vector<std::pair<uint64_t, uint64_t>> ranges = {
                {0, std::min<uint64_t>(size, img.size() + 0x1000)}, {0, std::min<uint64_t>(size, 0x100)}};
            for (const uint64_t edge :
                 {uint64_t(0x1000), cert - 0x1000, cert - 0x1000 + fixtures::kCertSize, cert,
                  cert + fixtures::kCertSize, img.size() - 0x1000, uint64_t(img.size())}) {
                for (const uint64_t len : {uint64_t(1), uint64_t(0x200), uint64_t(0x3001)}) {
                    for (const uint64_t from : {edge - std::min(edge, len), edge}) {
                        if (from < size) {
                            ranges.emplace_back(from, std::min(len, size - from));
                        }
                    }
                }
            }
            for (const auto& [from, len] : ranges) {
                Bytes got(len);
                ASSERT_TRUE(n.bytes->readAt(from, got)) << path;
                if (n.padding && n.padding(from, len)) {
                    EXPECT_EQ(std::count(got.begin(), got.end(), 0xFF), long(len)) << path << " " << from;
                }
                const std::optional<uint64_t> at = n.imageOffset(from, len);
                if (!at) {
                    continue;
                }
                ASSERT_LE(*at + len, img.size()) << path << " " << from;
                EXPECT_TRUE(std::equal(got.begin(), got.end(), img.begin() + long(*at)))
                    << path << " " << from;
            }
            // The card header, or a file's first bytes, are the image's own.
            EXPECT_EQ(n.imageOffset(0, std::min<uint64_t>(size, 0x100)).has_value(), size != 0) << path;
        }
    }
    EXPECT_GT(files, 8u);
    const auto offset = [&](const std::string& path, uint64_t from, uint64_t len) {
        return tree.find("/image/" + path)->imageOffset(from, len);
    };
    EXPECT_EQ(offset("game.xci", 0, img.size()), std::optional<uint64_t>(0));
    EXPECT_EQ(offset("game (key area removed).xci", 0x10, 0x100), std::optional<uint64_t>(0x1010));
    EXPECT_EQ(offset("game (certificate blanked).xci", cert + 0x1FF, 1), std::nullopt);
    EXPECT_EQ(offset("game (certificate blanked).xci", cert + 0x200, 0x100),
              std::optional<uint64_t>(cert + 0x200));
    EXPECT_EQ(offset("game (certificate blanked, key area removed).xci", cert - 0x1001, 2), std::nullopt);
    EXPECT_EQ(offset("game (full).xci", img.size() - 1, 2), std::nullopt);
    EXPECT_EQ(offset("game (full).xci", img.size() - 1, 1), std::optional<uint64_t>(img.size() - 1));
    // Padding (0xFF past the file's bytes) is told apart, for the kernel to take from a file of 0xFF.
    const auto padding = [&](const std::string& path, uint64_t from, uint64_t len) {
        return tree.find("/image/" + path)->padding(from, len);
    };
    EXPECT_TRUE(padding("game (full).xci", img.size(), 0x100000));
    EXPECT_TRUE(padding("game (full).xci", hzn::format::fullImageSizeOf(1) + 0x1000 - 0x10, 0x10));
    EXPECT_FALSE(padding("game (full).xci", img.size() - 1, 2));
    EXPECT_FALSE(padding("game (full, key area removed).xci", img.size() - 0x1000 - 1, 2));
    EXPECT_TRUE(padding("game (full, key area removed).xci", img.size() - 0x1000, 2));
    EXPECT_FALSE(padding("game.xci", img.size() - 0x10, 0x10)) << "0xFF bytes of the file are the file's";
    EXPECT_FALSE(tree.find("/normal/small.txt")->padding) << "a partition's file has none";
}

TEST_F(ImageToolTest, MountRefusesWhatIsNotACardImageAndBadArguments) {
    writeBytes(dir / "junk.bin", fixtures::noise(0x10000, 1));
    fs::create_directory(dir / "mnt");
    Result r = carddump({"mount", "junk.bin", "mnt"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("not a card image"), std::string::npos) << r.err;
    r = carddump({"mount", "missing.xci", "mnt"});
    EXPECT_EQ(r.status, 2) << r.err;
    r = carddump({"mount", "junk.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("mount takes IMAGE and DIR"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "mnt"));
}

} // namespace
} // namespace images_test
