// Cards from the host: image files read with positioned reads, and card directories.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "support/media_files.h"
#include "os/card.h"
#include "os/media/card_image.h"
#include "cardformat/image_builder.h"

using namespace hzn::os;
using media_test::TempDir;

namespace {

// Reads once into a 64 KiB buffer, so a longer file comes back cut to its first 65536 bytes.
// EXPECT_EQ doesn't stop the test, hence the null check after a failed open.
std::vector<u8> readAll(FileSystem& fs, const std::string& path) {
    std::unique_ptr<File> f;
    EXPECT_EQ(fs.openFile(path, OpenRead, f), 0u) << path;
    if (!f) {
        return {};
    }
    std::vector<u8> out(1 << 16);
    u64 got = 0;
    EXPECT_EQ(f->read(0, out, got), 0u);
    out.resize(got);
    return out;
}

// Directories get a trailing "/" so that one list of strings checks both names and types. The
// result is sorted, so callers compare against sorted lists and learn nothing about the order the
// file system gave.
std::vector<std::string> names(FileSystem& fs, const std::string& dir) {
    std::vector<DirEntry> list;
    EXPECT_EQ(fs.listDirectory(dir, list), 0u) << dir;
    std::vector<std::string> out;
    for (const DirEntry& e : list) {
        out.push_back(e.name + (e.type == EntryType::Directory ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Index 0 is the update partition, 1 normal and 2 secure. The space and "%" in one name show that
// names are taken literally, and 70000 bytes is more than one readAll call returns.
hzn::format::BuiltImage smallImage() {
    std::vector<hzn::format::ImageFile> parts[3];
    parts[0] = {{"u", media_test::bytesOf("update bytes")}};
    parts[1] = {{"n 1%.txt", media_test::bytesOf("normal bytes")}};
    parts[2] = {{"s", std::vector<u8>(70000, 0x5A)}};
    return hzn::format::buildImage(parts);
}

TEST(ImageCard, ReadsTheFileItServes) {
    TempDir tmp;
    const hzn::format::BuiltImage img = smallImage();
    ASSERT_TRUE(media_test::writeFile(tmp / "game.xci", img.bytes));
    std::string err;
    auto card = openImageCard(tmp / "game.xci", err);
    ASSERT_NE(card, nullptr) << err;
    EXPECT_NE(card->describe().find("game.xci"), std::string::npos);
    // Storage has two areas where file systems have three partitions: area 0 runs up to the start
    // of the secure partition, and area 1 is the rest of the file.
    ASSERT_EQ(card->storageSize(0), img.partitionOffset[2]);
    ASSERT_EQ(card->storageSize(1), img.bytes.size() - img.partitionOffset[2]);
    // The two areas are read into one buffer, back to back, so any gap or overlap between them
    // shows up as a difference from the file.
    std::vector<u8> all(img.bytes.size());
    ASSERT_EQ(card->readStorage(0, 0, std::span(all).first(card->storageSize(0))), 0u);
    ASSERT_EQ(card->readStorage(1, 0, std::span(all).subspan(card->storageSize(0))), 0u);
    EXPECT_TRUE(all == img.bytes);
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(1, fs), 0u);
    EXPECT_EQ(readAll(*fs, "n 1%.txt"), media_test::bytesOf("normal bytes"));
    ASSERT_EQ(card->openFileSystem(2, fs), 0u);
    // The file holds 70000 bytes; readAll stops at 65536.
    EXPECT_EQ(readAll(*fs, "s"), std::vector<u8>(65536, 0x5A));

    // The file is read where it is, not loaded: a file cut after opening fails reads past the cut.
    ASSERT_EQ(truncate((tmp / "game.xci").c_str(), off_t(card->storageSize(0))), 0);
    // The cut is exactly where storage area 1 and the secure partition begin, so their first byte
    // is already gone.
    std::vector<u8> buf(16);
    EXPECT_EQ(card->readStorage(1, 0, buf), FSRESULT(FsError_DataCorrupted));
    std::unique_ptr<File> f;
    // The secure file system was mounted before the cut, so opening its file still works; the
    // error comes only when the data is read.
    ASSERT_EQ(fs->openFile("s", OpenRead, f), 0u);
    u64 got = 0;
    EXPECT_EQ(f->read(0, buf, got), FSRESULT(FsError_DataCorrupted));
}

TEST(ImageCard, UnusableFilesGiveAMessage) {
    TempDir tmp;
    ASSERT_TRUE(media_test::writeFile(tmp / "short.xci", std::vector<u8>(100, 0)));
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here: a
    // plain blocking open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((tmp / "fifo.xci").c_str(), 0644), 0);
    for (const char* name : {"missing.xci", "short.xci", "fifo.xci", "."}) {
        // A new string for each file, so that a message left by the previous one can't satisfy the
        // check.
        std::string err;
        EXPECT_EQ(openImageCard(tmp / name, err), nullptr) << name;
        EXPECT_FALSE(err.empty()) << name;
    }
    std::string err;
    EXPECT_EQ(openCard(tmp / "missing", err), nullptr);
    EXPECT_NE(err.find("missing"), std::string::npos);
}

TEST(ImageCard, OpensUnderADirectoryDeeperThanPathMax) {
    TempDir tmp;
    std::string rel;
    // 18 names of 250 characters and 17 slashes make 4517 characters, more than Linux's PATH_MAX
    // of 4096, while each name alone stays under the limit of 255.
    for (int i = 0; i < 18; i++) {
        rel += (i ? "/" : "") + media_test::longName(250, char('a' + i));
    }
    const int dir = media_test::makeDirs(tmp.path(), rel);
    ASSERT_GE(dir, 0);
    // Written relative to the directory's descriptor, because a single system call given the whole
    // path would refuse it as too long.
    ASSERT_TRUE(media_test::writeFileAt(dir, "game.xci", smallImage().bytes));
    close(dir);
    std::string err;
    auto card = openCard(tmp / (rel + "/game.xci"), err);
    ASSERT_NE(card, nullptr) << err;
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(0, fs), 0u);
    EXPECT_EQ(readAll(*fs, "u"), media_test::bytesOf("update bytes"));
}

// Builds a card directory with normal/ and secure/ but no update/, and a directory beside it that
// links in secure/ point to. A fatal failure in SetUp keeps the test body from running, so tests
// may use card_ without checking it.
class CardDirectory : public testing::Test {
  protected:
    void SetUp() override {
        // normal/: nested directories, an empty one, names with spaces and "%"; secure/: links out.
        const std::string c = tmp_ / "card";
        ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
        // mkdir makes one level at a time, so parents come before their children in this list.
        for (const char* d : {"normal", "normal/sub dir", "normal/sub dir/deeper", "normal/empty", "secure",
                              "secure/real", "outside"}) {
            // "outside" goes next to the card directory, the others inside it.
            ASSERT_EQ(mkdir((std::string(d) == "outside" ? (tmp_ / d).string() : c + "/" + d).c_str(), 0755),
                      0)
                << d;
        }
        ASSERT_TRUE(media_test::writeFile(c + "/normal/top 100%.bin", media_test::bytesOf("top")));
        ASSERT_TRUE(media_test::writeFile(c + "/normal/sub dir/deeper/x", media_test::bytesOf("deep")));
        ASSERT_TRUE(media_test::writeFile(c + "/secure/real/ok", media_test::bytesOf("ok")));
        ASSERT_TRUE(media_test::writeFile(tmp_ / "outside/secret", media_test::bytesOf("secret")));
        // All three links have targets that exist, so a refusal can't be explained by a dangling
        // link.
        ASSERT_EQ(symlink((tmp_ / "outside/secret").c_str(), (c + "/secure/secret").c_str()), 0);
        ASSERT_EQ(symlink((tmp_ / "outside").c_str(), (c + "/secure/out").c_str()), 0);
        // Resolved from card/secure: the first ".." is card, the second the temporary directory,
        // so this reaches the same file as the absolute link.
        ASSERT_EQ(symlink("../../outside/secret", (c + "/secure/relative").c_str()), 0);
        std::string err;
        card_ = openCard(c, err);
        ASSERT_NE(card_, nullptr) << err;
    }
    // Takes the file system numbering: 0 update, 1 normal, 2 secure.
    std::shared_ptr<FileSystem> mount(u32 p) {
        std::shared_ptr<FileSystem> fs;
        EXPECT_EQ(card_->openFileSystem(p, fs), 0u) << p;
        return fs;
    }
    TempDir tmp_;
    // Declared after tmp_, so it is destroyed first and the card is released before its directory
    // object.
    std::shared_ptr<Card> card_;
};

TEST_F(CardDirectory, SubdirectoriesAreThePartitionTrees) {
    auto normal = mount(1);
    EXPECT_EQ(names(*normal, ""), (std::vector<std::string>{"empty/", "sub dir/", "top 100%.bin"}));
    EXPECT_EQ(names(*normal, "sub dir"), (std::vector<std::string>{"deeper/"}));
    EXPECT_TRUE(names(*normal, "empty").empty());
    EXPECT_EQ(readAll(*normal, "sub dir/deeper/x"), media_test::bytesOf("deep"));
    EXPECT_EQ(readAll(*normal, "top 100%.bin"), media_test::bytesOf("top"));
    std::vector<DirEntry> list;
    ASSERT_EQ(normal->listDirectory("", list), 0u);
    for (const DirEntry& e : list) {
        // "top" is 3 bytes long; directories report size 0.
        EXPECT_EQ(e.size, e.name == "top 100%.bin" ? 3u : 0u);
    }
    // Read-only.
    EXPECT_EQ(normal->createFile("new"), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(normal->createDirectory("empty/new"), FSRESULT(FsError_ReadOnly));
    std::unique_ptr<File> f;
    // Asking for write access is refused at open, even though the file exists and reading was
    // asked for too.
    EXPECT_EQ(normal->openFile("top 100%.bin", OpenRead | OpenWrite, f), FSRESULT(FsError_ReadOnly));
    // A missing update/ is an empty partition.
    EXPECT_TRUE(names(*mount(0), "").empty());
}

TEST_F(CardDirectory, LinksAreNeverFollowed) {
    auto secure = mount(2);
    EXPECT_EQ(readAll(*secure, "real/ok"), media_test::bytesOf("ok"));
    std::unique_ptr<File> f;
    const Result denied = FSRESULT(FsError_PermissionDenied);
    EXPECT_EQ(secure->openFile("secret", OpenRead, f), denied);
    EXPECT_EQ(secure->openFile("relative", OpenRead, f), denied);
    // Here the link is in the middle of the path and the last name is a regular file, so checking
    // only the last component would let it through.
    EXPECT_EQ(secure->openFile("out/secret", OpenRead, f), denied);
    std::vector<DirEntry> list;
    EXPECT_EQ(secure->listDirectory("out", list), denied);
    // Refused for its form, not for what it leads to: from secure/ it would mean
    // card/outside/secret, which doesn't exist, yet the error is not "not found".
    EXPECT_EQ(secure->openFile("../outside/secret", OpenRead, f), FSRESULT(FsError_InvalidPath));
    // Links show up as files, so that copying the tree fails on them instead of leaving them out.
    EXPECT_EQ(names(*secure, ""), (std::vector<std::string>{"out", "real/", "relative", "secret"}));
}

TEST_F(CardDirectory, PartitionDirectoryThatIsALinkOrAFileFailsToMount) {
    TempDir other;
    const std::string c = other / "card";
    ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
    // The target is a real directory that mounts well in the fixture's own card; only the link
    // makes the difference.
    ASSERT_EQ(symlink((tmp_ / "card/normal").c_str(), (c + "/normal").c_str()), 0);
    ASSERT_TRUE(media_test::writeFile(c + "/secure", media_test::bytesOf("x")));
    std::string err;
    auto card = openCardDirectory(c, err);
    ASSERT_NE(card, nullptr) << err;
    std::shared_ptr<FileSystem> fs;
    // There is no update/ here either, and that still mounts. The two bad entries don't stop the
    // card from opening; each fails at its own mount.
    EXPECT_EQ(card->openFileSystem(0, fs), 0u);
    EXPECT_EQ(card->openFileSystem(1, fs), FSRESULT(FsError_PermissionDenied));
    EXPECT_EQ(card->openFileSystem(2, fs), FSRESULT(FsError_NotADirectory));
    EXPECT_NE(card->describe().find("normal is a link"), std::string::npos) << card->describe();
    EXPECT_EQ(openCardDirectory(c + "/secure", err), nullptr);
}

// The storage is the card image of the partitions' files: the top-level regular files, in name order; the
// subdirectories and links the file systems show are left out, and named.
TEST_F(CardDirectory, StorageIsTheCardImageOfItsFiles) {
    const u64 s0 = card_->storageSize(0), s1 = card_->storageSize(1);
    // 0x7200 is the end of the 0x200-byte certificate at 0x7000, which is compared below.
    ASSERT_GE(s0, 0x7200u);
    ASSERT_GT(s1, 0u);
    auto bytes = std::make_shared<std::vector<u8>>(s0 + s1);
    ASSERT_EQ(card_->readStorage(0, 0, std::span(*bytes).first(s0)), 0u);
    ASSERT_EQ(card_->readStorage(1, 0, std::span(*bytes).subspan(s0)), 0u);
    EXPECT_EQ(std::memcmp(bytes->data() + 0x100, "HEAD", 4), 0);
    EXPECT_TRUE(std::equal(bytes->begin() + 0x7000, bytes->begin() + 0x7200,
                           hzn::format::builtCertificate().begin()));
    std::string err;
    // Reading the storage back through the image parser checks that headers and data agree with
    // each other, not just that some bytes came out.
    auto image = media::openImageBytes(bytes, "storage", err);
    ASSERT_NE(image, nullptr) << err;
    EXPECT_EQ(image->storageSize(0), s0);
    // secure is empty because it holds just a directory and links; of normal only the one
    // top-level file remains.
    const std::vector<std::string> files[3] = {{}, {"top 100%.bin"}, {}};
    for (u32 p = 0; p < 3; p++) {
        std::shared_ptr<FileSystem> fs;
        ASSERT_EQ(image->openFileSystem(p, fs), 0u);
        EXPECT_EQ(names(*fs, ""), files[p]) << p;
    }
    std::shared_ptr<FileSystem> normal;
    ASSERT_EQ(image->openFileSystem(1, normal), 0u);
    EXPECT_EQ(readAll(*normal, "top 100%.bin"), media_test::bytesOf("top"));
    std::vector<std::string> left;
    for (const media::LeftOut& l : media::storageLeftOut(*card_)) {
        left.push_back(l.path + ": " + l.why);
    }
    // Compared without sorting, so the order counts: by partition, then by name. A directory is
    // named once and its contents, such as real/ok, aren't listed separately.
    EXPECT_EQ(left, (std::vector<std::string>{"normal/empty: a directory", "normal/sub dir: a directory",
                                              "secure/out: a link", "secure/real: a directory",
                                              "secure/relative: a link", "secure/secret: a link"}));
    std::vector<u8> buf(16);
    // 8 of the 16 bytes would still fit; the read fails as a whole instead of returning a part.
    EXPECT_EQ(card_->readStorage(1, s1 - 8, buf), FSRESULT(FsError_OutOfRange));
}

TEST(CardDirectoryPaths, FilesAt4094CharactersInsideADeepCardDirectory) {
    TempDir tmp;
    std::string cardRel;
    // 17 names with their slashes and "card" give 4271 characters, so the card directory itself is
    // already past PATH_MAX.
    for (int i = 0; i < 17; i++) {
        cardRel += media_test::longName(250, char('a' + i)) + "/";
    }
    cardRel += "card";
    std::string inner;
    for (int i = 0; i < 16; i++) {
        inner += (i ? "/" : "") + media_test::longName(250, char('A' + i));
    }
    // The 16 names and 15 slashes of inner take 4015 characters; one more slash leaves 78 for the
    // leaf, for 4094 in total.
    const std::string leaf = media_test::longName(4094 - inner.size() - 1, 'f');
    const int dir = media_test::makeDirs(tmp.path(), cardRel + "/secure/" + inner);
    ASSERT_GE(dir, 0);
    ASSERT_TRUE(media_test::writeFileAt(dir, leaf, media_test::bytesOf("far")));
    close(dir);
    std::string err;
    auto card = openCard(tmp / cardRel, err);
    ASSERT_NE(card, nullptr) << err;
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(2, fs), 0u);
    const std::string path = inner + "/" + leaf;
    ASSERT_EQ(path.size(), 4094u);
    EXPECT_EQ(readAll(*fs, path), media_test::bytesOf("far"));
}

} // namespace
