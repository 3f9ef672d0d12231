// The image parser against valid and damaged images: every damage gives a clear message, never a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/cases.h"
#include "os/card.h"
#include "os/media/card_image.h"
#include "cardformat/card_header.h"
#include "cardformat/partition_header.h"
#include "cardformat/image_builder.h"

using namespace hzn::os;
using namespace hzn::os::media;
using hzn::format::buildImage;
using hzn::format::BuiltImage;
using hzn::format::CardHeader;
using hzn::format::ImageFile;

namespace {

// Little-endian, as the image's fields are. at() throws for an offset outside the image, so a
// wrong offset in a damage case stops the test instead of writing elsewhere.
void put32(std::vector<u8>& b, u64 at, u32 v) {
    for (int i = 0; i < 4; i++) {
        b.at(at + i) = u8(v >> (8 * i));
    }
}

// Low half first, which keeps the whole value little-endian.
void put64(std::vector<u8>& b, u64 at, u64 v) {
    put32(b, at, u32(v));
    put32(b, at + 4, u32(v >> 32));
}

// Copies exactly n bytes, so the caller decides about the NUL: n = 2 for "." ends the name there,
// n = 6 for "update" leaves the NUL already in the image in place.
void putText(std::vector<u8>& b, u64 at, const char* s, size_t n) {
    std::memcpy(&b.at(at), s, n);
}

// Steps of 7 modulo 256: seed 3 gives 3, 10, 17. Each file of the fixture has its own seed, so
// data served from the wrong file or offset doesn't match.
std::vector<u8> filled(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = u8(seed + i * 7);
    }
    return v;
}

// The damage cases depend on this content. The names in the normal partition take 6 bytes each
// with their NUL, so they start at 0, 6 and 12 in its string table, and its header has 3 entries.
// b.bin is empty on purpose.
BuiltImage fixture() {
    std::vector<ImageFile> parts[3];
    parts[0] = {{"u1", filled(100, 1)}, {"u2", filled(700, 2)}};
    parts[1] = {{"a.bin", filled(1000, 3)}, {"b.bin", filled(0, 4)}, {"c.bin", filled(2048, 5)}};
    parts[2] = {{"s.bin", filled(5000, 6)}};
    return buildImage(parts);
}

// Works on a copy of the bytes. The name given here must turn up in the message when the card
// can't be opened.
std::shared_ptr<Card> open(const std::vector<u8>& bytes, std::string& err) {
    return openImageBytes(std::make_shared<const std::vector<u8>>(bytes), "test image", err);
}

std::vector<u8> readAll(FileSystem& fs, const std::string& path) {
    std::unique_ptr<File> f;
    EXPECT_EQ(fs.openFile(path, OpenRead, f), 0u) << path;
    if (!f) {
        return {};
    }
    u64 size = 0;
    EXPECT_EQ(f->getSize(size), 0u);
    // 16 bytes more than the file reports, so a read that runs on into the next file's data
    // returns too much and the comparison fails.
    std::vector<u8> out(size + 16);
    u64 got = 0;
    EXPECT_EQ(f->read(0, out, got), 0u);
    out.resize(got);
    return out;
}

// Offsets inside the normal partition's header of the fixture (3 entries).
u64 normalHeader(const BuiltImage& img) {
    return img.partitionOffset[1];
}
// Entries of 0x40 bytes follow the 0x10-byte header; entry 2 is at +0x90.
u64 normalEntry(const BuiltImage& img, int i) {
    return normalHeader(img) + 0x10 + 0x40 * i;
}
// The 3 is the fixture's number of files in this partition and has to change with it, here and in
// normalStringSize.
u64 normalStrings(const BuiltImage& img) {
    return normalHeader(img) + 0x10 + 0x40 * 3;
}
u64 normalStringSize(const BuiltImage& img) {
    return img.partitionHeaderSize[1] - 0x10 - 0x40 * 3;
}

// How far a damage reaches. CardHeader: no card at all. Root: the card opens, but none of its
// three partitions mounts. Partition: just the one named fails, and the other two must still
// mount.
enum class Level { CardHeader, Root, Partition };

struct Damage {
    const char* name;
    // Gets the built image with its offsets, so a case can find the field to change without
    // parsing anything.
    std::function<void(BuiltImage&)> apply;
    Level level;
    u32 partition;    ///< Level::Partition: the partition that must fail.
    Result result;    ///< Level::Partition: its mount result.
    const char* text; ///< Part of the message.
};

using testsupport::PrintTo;

const Result kInvalid = FSRESULT(FsError_InvalidPartitionHeader);

// Each case changes as little as it can, so that the expected check is the one that fails. The
// secure area's start is in units of 0x200, so 0x38 means 0x7000, the certificate's first byte. In
// the root's string table "update" and its NUL take 7 bytes, so writing "update" at +7 replaces
// "normal", a name of the same length, and makes a duplicate.
std::vector<Damage> damages() {
    return {
        {"empty file", [](BuiltImage& i) { i.bytes.clear(); }, Level::CardHeader, 0, 0, "too small"},
        {"truncated card header", [](BuiltImage& i) { i.bytes.resize(0x150); }, Level::CardHeader, 0, 0,
         "too small"},
        {"no HEAD magic", [](BuiltImage& i) { putText(i.bytes, 0x100, "HEAF", 4); }, Level::CardHeader, 0, 0,
         "HEAD"},
        {"secure area beyond the file", [](BuiltImage& i) { put32(i.bytes, 0x104, 0xFFFFFFFF); },
         Level::CardHeader, 0, 0, "beyond the end"},
        {"secure area inside the certificate", [](BuiltImage& i) { put32(i.bytes, 0x104, 0x38); },
         Level::CardHeader, 0, 0, "certificate"},

        {"root offset beyond the file", [](BuiltImage& i) { put64(i.bytes, 0x130, 1ull << 40); }, Level::Root,
         0, 0, "outside the image"},
        {"root offset + size overflow",
         [](BuiltImage& i) {
             put64(i.bytes, 0x130, 0xF000);
             // Offset plus size wraps around to 0xEEFF, less than the offset itself, so a check of
             // the sum alone would take the range for a small one.
             put64(i.bytes, 0x138, ~0ull - 0x100);
         },
         Level::Root, 0, 0, "outside the image"},
        {"root header larger than its declared size", [](BuiltImage& i) { put64(i.bytes, 0x138, 0x20); },
         Level::Root, 0, 0, "do not fit"},
        {"root bad magic", [](BuiltImage& i) { putText(i.bytes, i.rootOffset, "HFS1", 4); }, Level::Root, 0,
         0, "magic"},
        {"root entry count 0xFFFFFFFF", [](BuiltImage& i) { put32(i.bytes, i.rootOffset + 4, 0xFFFFFFFF); },
         Level::Root, 0, 0, "do not fit"},
        {"root duplicate partition",
         [](BuiltImage& i) { putText(i.bytes, i.rootOffset + 0x10 + 3 * 0x40 + 7, "update", 6); },
         Level::Root, 0, 0, "duplicate"},
        {"root entry offset overflows",
         [](BuiltImage& i) { put64(i.bytes, i.rootOffset + 0x10 + 2 * 0x40, ~0ull - 0x10); }, Level::Root, 0,
         0, "outside"},

        {"update partition missing",
         [](BuiltImage& i) { putText(i.bytes, i.rootOffset + 0x10 + 3 * 0x40, "updatf", 6); },
         Level::Partition, 0, FSRESULT(FsError_PartitionNotFound), "no \"update\" partition"},
        {"secure partition past the end of a cut image",
         [](BuiltImage& i) { i.bytes.resize(i.partitionOffset[2] + 0x100); }, Level::Partition, 2, kInvalid,
         "outside the image"},
        {"secure partition size past the file",
         [](BuiltImage& i) { put64(i.bytes, i.rootOffset + 0x10 + 2 * 0x40 + 8, 1ull << 40); },
         Level::Partition, 2, kInvalid, "outside the image"},
        {"partition bad magic", [](BuiltImage& i) { putText(i.bytes, normalHeader(i), "HFS", 4); },
         Level::Partition, 1, kInvalid, "magic"},
        {"partition smaller than a header",
         [](BuiltImage& i) { put64(i.bytes, i.rootOffset + 0x10 + 1 * 0x40 + 8, 8); }, Level::Partition, 1,
         kInvalid, "truncated"},
        {"entry count 0xFFFFFFFF", [](BuiltImage& i) { put32(i.bytes, normalHeader(i) + 4, 0xFFFFFFFF); },
         Level::Partition, 1, kInvalid, "do not fit"},
        {"entry count past the partition", [](BuiltImage& i) { put32(i.bytes, normalHeader(i) + 4, 1000); },
         Level::Partition, 1, kInvalid, "do not fit"},
        {"string table 0xFFFFFFFF", [](BuiltImage& i) { put32(i.bytes, normalHeader(i) + 8, 0xFFFFFFFF); },
         Level::Partition, 1, kInvalid, "do not fit"},
        {"name offset at the end of the string table",
         [](BuiltImage& i) { put32(i.bytes, normalEntry(i, 1) + 0x10, u32(normalStringSize(i))); },
         Level::Partition, 1, kInvalid, "outside the string table"},
        {"name offset 0xFFFFFFFF",
         [](BuiltImage& i) { put32(i.bytes, normalEntry(i, 2) + 0x10, 0xFFFFFFFF); }, Level::Partition, 1,
         kInvalid, "outside the string table"},
        {"name without its NUL",
         [](BuiltImage& i) {
             // Starts at 12, the third name. The first two keep their NULs, so the third is the
             // one that runs to the end of the table without finding one.
             for (u64 k = 12; k < normalStringSize(i); k++) {
                 i.bytes[normalStrings(i) + k] = 'x';
             }
         },
         Level::Partition, 1, kInvalid, "not terminated"},
        {"name with a slash", [](BuiltImage& i) { i.bytes[normalStrings(i) + 1] = '/'; }, Level::Partition, 1,
         kInvalid, "contains \"/\""},
        {"name \".\"", [](BuiltImage& i) { putText(i.bytes, normalStrings(i), ".", 2); }, Level::Partition, 1,
         kInvalid, "not allowed"},
        {"name \"..\"", [](BuiltImage& i) { putText(i.bytes, normalStrings(i) + 6, "..", 3); },
         Level::Partition, 1, kInvalid, "not allowed"},
        {"empty name", [](BuiltImage& i) { i.bytes[normalStrings(i)] = 0; }, Level::Partition, 1, kInvalid,
         "empty name"},
        {"duplicate names", [](BuiltImage& i) { i.bytes[normalStrings(i) + 6] = 'a'; }, Level::Partition, 1,
         kInvalid, "duplicate"},
        {"data offset past the partition",
         [](BuiltImage& i) { put64(i.bytes, normalEntry(i, 0), 1ull << 40); }, Level::Partition, 1, kInvalid,
         "outside the partition"},
        {"data size past the partition",
         [](BuiltImage& i) { put64(i.bytes, normalEntry(i, 2) + 8, 0x10000); }, Level::Partition, 1, kInvalid,
         "outside the partition"},
        {"data offset + size overflow",
         [](BuiltImage& i) {
             // The offset is 2^64 - 0x100; with the size of 0x200 the end wraps around to 0x100,
             // which looks like a place inside the partition.
             put64(i.bytes, normalEntry(i, 0), ~0ull - 0xFF);
             put64(i.bytes, normalEntry(i, 0) + 8, 0x200);
         },
         Level::Partition, 1, kInvalid, "outside the partition"},
        {"data size 2^64-1", [](BuiltImage& i) { put64(i.bytes, normalEntry(i, 1) + 8, ~0ull); },
         Level::Partition, 1, kInvalid, "outside the partition"},
    };
}

class DamagedImage : public testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, FailsWithAClearMessage) {
    const Damage& d = GetParam();
    // Built anew for each case, so damages never add up.
    BuiltImage img = fixture();
    d.apply(img);
    std::string err;
    auto card = open(img.bytes, err);
    // With a damaged card header there is no card to ask, so the message from opening is all there
    // is to check.
    if (d.level == Level::CardHeader) {
        ASSERT_EQ(card, nullptr);
        EXPECT_NE(err.find(d.text), std::string::npos) << err;
        EXPECT_NE(err.find("test image"), std::string::npos) << err;
        return;
    }
    ASSERT_NE(card, nullptr) << err;
    // Storage stays readable whatever the partition headers say.
    std::vector<u8> head(0x200);
    EXPECT_EQ(card->readStorage(0, 0, head), 0u);
    EXPECT_EQ(std::memcmp(head.data() + 0x100, "HEAD", 4), 0);
    // Holds for the cut image too: the size is that of the bytes as damaged, not as built.
    EXPECT_EQ(card->storageSize(0) + card->storageSize(1), img.bytes.size());
    for (u32 p = 0; p < 3; p++) {
        std::shared_ptr<FileSystem> fs;
        const Result rc = card->openFileSystem(p, fs);
        // A damaged root header takes all partitions with it; a damaged partition must not affect
        // its neighbours.
        const bool mustFail = d.level == Level::Root || p == d.partition;
        if (!mustFail) {
            EXPECT_EQ(rc, 0u) << "partition " << p;
            continue;
        }
        EXPECT_EQ(rc, d.level == Level::Root ? kInvalid : d.result) << "partition " << p;
        // The same text must also be part of the card's description, so a user sees the reason
        // without trying to mount.
        const std::string problem = partitionProblem(*card, p);
        EXPECT_NE(problem.find(d.text), std::string::npos) << problem;
        EXPECT_NE(card->describe().find(problem), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedImage, testing::ValuesIn(damages()), testsupport::caseName);

TEST(ImageParser, ValidImageServesEveryFile) {
    BuiltImage img = fixture();
    std::string err;
    auto card = open(img.bytes, err);
    ASSERT_NE(card, nullptr) << err;
    EXPECT_EQ(card->storageSize(0), img.partitionOffset[2]);
    const std::vector<std::vector<std::string>> names = {
        {"u1", "u2"}, {"a.bin", "b.bin", "c.bin"}, {"s.bin"}};
    const std::vector<std::vector<size_t>> sizes = {{100, 700}, {1000, 0, 2048}, {5000}};
    // Rows with fewer files are padded with zeros, which aren't read: the loop runs over the list,
    // whose length has just been checked against the names.
    const u8 seeds[3][3] = {{1, 2}, {3, 4, 5}, {6}};
    for (u32 p = 0; p < 3; p++) {
        std::shared_ptr<FileSystem> fs;
        ASSERT_EQ(card->openFileSystem(p, fs), 0u);
        std::vector<DirEntry> list;
        ASSERT_EQ(fs->listDirectory("", list), 0u);
        ASSERT_EQ(list.size(), names[p].size());
        for (size_t i = 0; i < list.size(); i++) {
            EXPECT_EQ(list[i].name, names[p][i]);
            EXPECT_EQ(list[i].type, EntryType::File);
            // b.bin has size 0 and still has to be listed, opened and read as an empty file.
            EXPECT_EQ(list[i].size, sizes[p][i]);
            EXPECT_EQ(readAll(*fs, list[i].name), filled(sizes[p][i], seeds[p][i]));
        }
    }
}

TEST(ImageParser, NameLengthLimit) {
    // Tests both sides of the limit: 255 bytes is the longest name accepted, 256 the first
    // refused.
    for (size_t len : {255u, 256u}) {
        std::vector<ImageFile> parts[3];
        // The second name holds UTF-8 bytes and a literal "%20"; it has to be found under exactly
        // these bytes, with "%20" not turned into a space.
        parts[1] = {{std::string(len, 'n'), filled(10, 1)}, {"\xC3\xA9t\xC3\xA9 %20 x", filled(3, 2)}};
        std::string err;
        auto card = open(buildImage(parts).bytes, err);
        ASSERT_NE(card, nullptr) << err;
        std::shared_ptr<FileSystem> fs;
        const Result rc = card->openFileSystem(1, fs);
        if (len == 255) {
            ASSERT_EQ(rc, 0u);
            EXPECT_EQ(readAll(*fs, std::string(len, 'n')), filled(10, 1));
            EXPECT_EQ(readAll(*fs, "\xC3\xA9t\xC3\xA9 %20 x"), filled(3, 2));
        } else {
            // One name that is too long fails the whole partition, including the second file with
            // its valid name, while the card itself opens.
            EXPECT_EQ(rc, kInvalid);
            EXPECT_NE(partitionProblem(*card, 1).find("longer than 255"), std::string::npos);
        }
    }
}

TEST(ImageParser, ReadsAreBoundedByTheFileAndThePartition) {
    BuiltImage img = fixture();
    std::string err;
    auto card = open(img.bytes, err);
    ASSERT_NE(card, nullptr);
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(1, fs), 0u);
    std::unique_ptr<File> f;
    ASSERT_EQ(fs->openFile("a.bin", OpenRead, f), 0u);
    std::vector<u8> buf(64, 0xEE);
    // Starts at a value no read here returns, so a count that was never set is noticed.
    u64 got = 99;
    // 990 + 64 is 54 bytes past the end of the 1000-byte file, which leaves 10 to read.
    EXPECT_EQ(f->read(990, buf, got), 0u);
    EXPECT_EQ(got, 10u); // partial at the end of the file, not into the next file's bytes
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, filled(1000, 3).begin() + 990));
    EXPECT_EQ(f->read(1000, buf, got), 0u);
    EXPECT_EQ(got, 0u);
    // For a file, an offset past the end is no error, however large: the read succeeds with 0
    // bytes. The storage reads below are stricter and fail.
    EXPECT_EQ(f->read(~0ull, buf, got), 0u);
    EXPECT_EQ(got, 0u);

    // Storage reads must lie inside their partition.
    const u64 s0 = card->storageSize(0), s1 = card->storageSize(1);
    // Ends exactly at the end of the area; starting one byte later is already out of range, though
    // the image has more bytes there.
    EXPECT_EQ(card->readStorage(0, s0 - 64, buf), 0u);
    EXPECT_EQ(card->readStorage(0, s0 - 63, buf), FSRESULT(FsError_OutOfRange));
    EXPECT_EQ(card->readStorage(1, s1 - 64, buf), 0u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), img.bytes.end() - 64));
    // The end wraps around to 55, so a check of offset + length alone would accept it.
    EXPECT_EQ(card->readStorage(1, ~0ull - 8, buf), FSRESULT(FsError_OutOfRange));
    // Storage has just areas 0 and 1, while 2 is a valid file system. Number 3 is the first that
    // is unknown to both.
    EXPECT_EQ(card->readStorage(2, 0, buf), FSRESULT(FsError_PartitionNotFound));
    EXPECT_EQ(card->storageSize(2), 0u);
    EXPECT_EQ(card->openFileSystem(3, fs), FSRESULT(FsError_PartitionNotFound));
}

TEST(ImageParser, CardFileSystemsAreReadOnly) {
    std::string err;
    auto card = open(fixture().bytes, err);
    ASSERT_NE(card, nullptr);
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(2, fs), 0u);
    std::unique_ptr<File> f;
    EXPECT_EQ(fs->openFile("s.bin", OpenRead | OpenWrite, f), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fs->createFile("new"), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fs->createDirectory("d"), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fs->openFile("missing", OpenRead, f), FSRESULT(FsError_PathNotFound));
    // The empty path is the root directory, so it exists but can't be opened as a file.
    EXPECT_EQ(fs->openFile("", OpenRead, f), FSRESULT(FsError_NotAFile));
    // A file used as a directory in a path counts as a path that doesn't exist; listing the file
    // directly gives "not a directory" instead.
    EXPECT_EQ(fs->openFile("s.bin/x", OpenRead, f), FSRESULT(FsError_PathNotFound));
    EXPECT_EQ(fs->openFile("../s.bin", OpenRead, f), FSRESULT(FsError_InvalidPath));
    std::vector<DirEntry> list;
    EXPECT_EQ(fs->listDirectory("s.bin", list), FSRESULT(FsError_NotADirectory));
    ASSERT_EQ(fs->openFile("s.bin", OpenRead, f), 0u);
    // Set to something other than 0, to show that a refused write resets the count.
    u64 written = 7;
    const u8 one = 1;
    EXPECT_EQ(f->write(0, std::span(&one, 1), written), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(f->setSize(0), FSRESULT(FsError_ReadOnly));
    EntryType t;
    EXPECT_EQ(fs->getEntryType("", t), 0u);
    EXPECT_EQ(t, EntryType::Directory);
    EXPECT_EQ(fs->getEntryType("s.bin", t), 0u);
    EXPECT_EQ(t, EntryType::File);
}

} // namespace
