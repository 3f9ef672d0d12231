// The storage image of card directories: every file byte for byte whatever its size, and files changed
// after the card was loaded failing their reads instead of giving other bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/media_files.h"
#include "cardformat/card_layout.h"
#include "os/card.h"
#include "os/media/card_image.h"
#include "support/cases.h"

using namespace hzn::os;
using media_test::TempDir;

namespace {

using testsupport::PrintTo;

/// A card's storage partitions 0 and 1 read as one image, as a full dump has them.
class StorageBytes : public hzn::format::ByteSource {
  public:
    explicit StorageBytes(std::shared_ptr<Card> card) : card_(std::move(card)) {}
    u64 size() const override { return card_->storageSize(0) + card_->storageSize(1); }
    bool readAt(u64 off, std::span<u8> dst) override {
        const u64 s0 = card_->storageSize(0);
        if (off < s0) {
            const size_t n = size_t(std::min<u64>(dst.size(), s0 - off));
            if (card_->readStorage(0, off, dst.first(n)) != 0) {
                return false;
            }
            dst = dst.subspan(n);
            off = s0;
        }
        return dst.empty() || card_->readStorage(1, off - s0, dst) == 0;
    }

  private:
    std::shared_ptr<Card> card_;
};

/// The card image in a card's storage, opened as an image card.
std::shared_ptr<Card> imageOf(std::shared_ptr<Card> card) {
    std::string err;
    auto image = media::openImageSource(std::make_shared<StorageBytes>(std::move(card)), "storage", err);
    EXPECT_NE(image, nullptr) << err;
    return image;
}

/// Reads a whole file of a file system; nothing when a read fails.
std::optional<std::vector<u8>> readWhole(FileSystem& fs, const std::string& name) {
    std::unique_ptr<File> f;
    u64 size = 0;
    if (fs.openFile(name, OpenRead, f) != 0 || f->getSize(size) != 0) {
        return std::nullopt;
    }
    std::vector<u8> out(static_cast<size_t>(size));
    u64 got = 0;
    if (f->read(0, out, got) != 0 || got != size) {
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> namesIn(FileSystem& fs) {
    std::vector<DirEntry> list;
    EXPECT_EQ(fs.listDirectory("", list), 0u);
    std::vector<std::string> out;
    for (const DirEntry& e : list) {
        out.push_back(e.name);
    }
    return out;
}

// Sizes around the hashed region's 0x200 bytes and the media unit, and an empty file.
TEST(CardDirectoryImage, HoldsEveryFileByteForByte) {
    TempDir tmp;
    const std::string c = tmp / "card";
    const std::vector<std::pair<std::string, size_t>> files[3] = {
        {{"only", 1}},
        {{"a empty", 0}, {"b one", 1}, {"c 511", 511}, {"d 512", 512}, {"e 513", 513}},
        {{"big.dat", 300001}, {"empty too", 0}, {"meta", 4096}},
    };
    const char* const dirs[3] = {"update", "normal", "secure"};
    ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
    u32 seed = 1;
    for (u32 p = 0; p < 3; p++) {
        ASSERT_EQ(mkdir((c + "/" + dirs[p]).c_str(), 0755), 0);
        for (const auto& [name, size] : files[p]) {
            ASSERT_TRUE(
                media_test::writeFile(c + "/" + dirs[p] + "/" + name, media_test::noise(size, seed++)));
        }
    }
    std::string err;
    auto card = openCardDirectory(c, err);
    ASSERT_NE(card, nullptr) << err;
    EXPECT_TRUE(media::storageLeftOut(*card).empty());
    auto image = imageOf(card);
    ASSERT_NE(image, nullptr);
    seed = 1;
    for (u32 p = 0; p < 3; p++) {
        std::shared_ptr<FileSystem> fs;
        ASSERT_EQ(image->openFileSystem(p, fs), 0u) << media::partitionProblem(*image, p);
        std::vector<std::string> expected;
        for (const auto& [name, size] : files[p]) {
            expected.push_back(name);
            const auto got = readWhole(*fs, name);
            ASSERT_TRUE(got) << name;
            EXPECT_EQ(*got, media_test::noise(size, seed++)) << name;
        }
        EXPECT_EQ(namesIn(*fs), expected) << dirs[p];
    }
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string& file)> change;
};

const ChangeCase kChanges[] = {
    {"grown", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 5000), 0); }},
    {"shrunk", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 100), 0); }},
    {"emptied", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }},
    {"written in place",
     [](const std::string& f) {
         // Another time than the loaded one, whatever the file system's clock resolution.
         const struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
         ASSERT_TRUE(media_test::writeFile(f, media_test::noise(4000, 77)));
         ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
     }},
    {"replaced",
     [](const std::string& f) {
         ASSERT_TRUE(media_test::writeFile(f + ".new", media_test::noise(4000, 1)));
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
     }},
    {"removed", [](const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }},
    {"turned into a link",
     [](const std::string& f) {
         ASSERT_TRUE(media_test::writeFile(f + ".other", media_test::noise(4000, 1)));
         ASSERT_EQ(unlink(f.c_str()), 0);
         ASSERT_EQ(symlink((f + ".other").c_str(), f.c_str()), 0);
     }},
};

class CardDirectoryChange : public testing::TestWithParam<ChangeCase> {};

// The image keeps the file as it was at load: once it changed, reading its bytes fails, before or after
// a first read (which keeps the file open), and the other files still read.
TEST_P(CardDirectoryChange, FailsTheReadsOfThatFile) {
    for (const bool readBefore : {false, true}) {
        TempDir tmp;
        const std::string c = tmp / "card";
        ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((c + "/secure").c_str(), 0755), 0);
        ASSERT_TRUE(media_test::writeFile(c + "/secure/changes", media_test::noise(4000, 1)));
        ASSERT_TRUE(media_test::writeFile(c + "/secure/stays", media_test::noise(3000, 2)));
        std::string err;
        auto card = openCardDirectory(c, err);
        ASSERT_NE(card, nullptr) << err;
        auto image = imageOf(card);
        ASSERT_NE(image, nullptr);
        std::shared_ptr<FileSystem> fs;
        ASSERT_EQ(image->openFileSystem(2, fs), 0u);
        if (readBefore) {
            EXPECT_EQ(readWhole(*fs, "changes"), media_test::noise(4000, 1));
        }
        GetParam().change(c + "/secure/changes");
        EXPECT_FALSE(readWhole(*fs, "changes")) << "readBefore " << readBefore;
        EXPECT_EQ(readWhole(*fs, "stays"), media_test::noise(3000, 2));
        EXPECT_FALSE(readWhole(*fs, "changes")) << "after another file, readBefore " << readBefore;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, CardDirectoryChange, testing::ValuesIn(kChanges), testsupport::caseName);

} // namespace

namespace {

// Listing stops at what the largest partition header read can hold: more names than that refuse the card
// with the reason, after a bounded cost.
// A card directory takes the size code of the smallest card whose full image holds its files, and one
// beyond what a 32 GB card holds is refused (sparse files: nothing is written).
TEST(CardDirectoryImage, SizeCodeIsTheSmallestCardThatHoldsIt) {
    const struct {
        u64 fileSize;
        int code; ///< -1: refused
    } cases[] = {
        {(952ull << 20) - (1 << 20), 0xFA}, {1ull << 30, 0xF8}, {29ull << 30, 0xE2}, {30464ull << 20, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        TempDir tmp;
        const std::string dir = tmp / "card";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/secure").c_str(), 0755), 0);
        const int fd = open((dir + "/secure/big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(c.fileSize)), 0);
        close(fd);
        std::string err;
        auto card = openCardDirectory(dir, err);
        if (c.code < 0) {
            EXPECT_EQ(card, nullptr);
            EXPECT_NE(err.find("more than the 31943819264 a 32 GB card holds"), std::string::npos) << err;
            continue;
        }
        ASSERT_NE(card, nullptr) << err;
        std::vector<u8> header(0x200);
        ASSERT_EQ(card->readStorage(0, 0, header), 0u);
        EXPECT_EQ(header[hzn::format::kCardSizeAt], c.code);
    }
}

TEST(CardDirectoryImage, MoreNamesThanAPartitionHeaderHoldsRefuseTheCard) {
    TempDir tmp;
    const std::string c = tmp / "card";
    ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((c + "/normal").c_str(), 0755), 0);
    // 255-byte names take 0x40 + 256 bytes of header each: 16 MiB is reached before 53000 of them.
    const int dir = open((c + "/normal").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < 53000; i++) {
        std::string name = std::to_string(i);
        name.resize(255, 'n');
        const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << i;
        close(fd);
    }
    close(dir);
    std::string err;
    EXPECT_EQ(openCardDirectory(c, err), nullptr);
    EXPECT_NE(err.find("normal holds more entries than a partition header of 16777216 bytes lists"),
              std::string::npos)
        << err;
}

} // namespace
