// The synthetic pattern and synthetic cards, at multi-GiB sizes.
#include <gtest/gtest.h>

#include "os/card.h"

using namespace hzn::os;

namespace {

// The constant is 64 bits wide so that products such as 20 * GiB do not overflow. 4 * GiB is
// exactly 2^32, the first offset a 32-bit integer cannot hold, which is why the tests gather
// around it and its multiples.
constexpr u64 GiB = 1ull << 30;

// Builds the expected bytes one at a time through syntheticByte, as the plain reference for
// fillSynthetic and for card and file reads. WordsHoldSeedAndOffset checks syntheticByte itself,
// so the other comparisons rest on that test.
std::vector<u8> pattern(u16 seed, u64 off, size_t n) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = syntheticByte(seed, off + i);
    }
    return v;
}

TEST(Synthetic, WordsHoldSeedAndOffset) {
    // Little-endian word (seed << 48) | offset at every aligned offset.
    const u64 off = 0x123456789A8ull;
    // The word is 0xBEEF0123456789A8, so the bytes run A8, 89, 67, 45, 23, 01 and then EF, BE from
    // the seed.
    const u64 word = (u64(0xBEEF) << 48) | off;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(syntheticByte(0xBEEF, off + i), u8(word >> (8 * i))) << i;
    }
    // The offset field is 48 bits wide.
    EXPECT_EQ(syntheticByte(1, (1ull << 48) + 8), syntheticByte(1, 8));
}

TEST(Synthetic, FillMatchesBytesAtAnyAlignment) {
    // Offsets 1 and 7 start inside a word, 4 GiB - 3 lets the longer fills cross 2^32, and the
    // last one lies 11 bytes below 2^48, so the 100-byte fill also runs over the end of the offset
    // field.
    for (u64 off : std::vector<u64>{0, 1, 7, 8, 4 * GiB - 3, 0xFFFFFFFFFFF5ull}) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u}) {
            std::vector<u8> got(n);
            fillSynthetic(42, off, got);
            EXPECT_EQ(got, pattern(42, off, n)) << off << " " << n;
        }
    }
}

TEST(Synthetic, FileSeedsDependOnPartitionAndPath) {
    EXPECT_EQ(syntheticFileSeed(1, "a/b"), syntheticFileSeed(1, "a/b"));
    EXPECT_NE(syntheticFileSeed(1, "a/b"), syntheticFileSeed(2, "a/b"));
    EXPECT_NE(syntheticFileSeed(1, "a/b"), syntheticFileSeed(1, "a/c"));
}

TEST(SyntheticCard, StorageAtFourGiBBoundaries) {
    SyntheticCardLayout layout;
    layout.partition0Size = 0x10000 + 5; // partition 1 starts unaligned in the image
    // The odd size keeps 4 GiB and 8 GiB inside the partition and makes its end unaligned as well.
    layout.partition1Size = 9 * GiB + 3;
    layout.seed = 77;
    auto card = makeSyntheticCard(layout);
    EXPECT_EQ(card->storageSize(0), layout.partition0Size);
    EXPECT_EQ(card->storageSize(1), layout.partition1Size);
    std::vector<u8> buf(4096);
    // The second read straddles 4 GiB with 2048 bytes on each side, the third has a single byte
    // before 8 GiB, and the last ends exactly at the end of the partition.
    for (u64 off : std::vector<u64>{0, 4 * GiB - 2048, 8 * GiB - 1, layout.partition1Size - 4096}) {
        ASSERT_EQ(card->readStorage(1, off, buf), 0u) << off;
        // One pattern runs through the whole image with partition 0 first, so offset 0 of
        // partition 1 holds pattern byte 65541.
        EXPECT_EQ(buf, pattern(77, layout.partition0Size + off, buf.size())) << off;
    }
    ASSERT_EQ(card->readStorage(0, layout.partition0Size - 4096, buf), 0u);
    EXPECT_EQ(buf, pattern(77, layout.partition0Size - 4096, buf.size()));
    // This read would end one byte past the partition. Storage reads fail as a whole in that case,
    // whereas the file reads further down come back short.
    EXPECT_EQ(card->readStorage(1, layout.partition1Size - 4095, buf), FSRESULT(FsError_OutOfRange));
    EXPECT_EQ(card->readStorage(0, layout.partition0Size - 1, buf), FSRESULT(FsError_OutOfRange));
}

TEST(SyntheticCard, FilesOfAnySizeInNestedDirectories) {
    SyntheticCardLayout layout;
    layout.files[1] = {{"big.bin", 4 * GiB + 1}, {"dir/sub/x.bin", 10}, {"dir/y.bin", 0}};
    layout.files[2] = {{"huge", 20 * GiB}};
    auto card = makeSyntheticCard(layout);

    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(card->openFileSystem(1, fs), 0u);
    std::vector<DirEntry> list;
    ASSERT_EQ(fs->listDirectory("", list), 0u);
    // Three files give two entries: the parents "dir" and "dir/sub" are not listed in the layout
    // and come from the paths alone.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "big.bin");
    EXPECT_EQ(list[0].size, 4 * GiB + 1);
    EXPECT_EQ(list[1].name, "dir");
    EXPECT_EQ(list[1].type, EntryType::Directory);
    ASSERT_EQ(fs->listDirectory("dir", list), 0u);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "sub");
    EXPECT_EQ(list[1].name, "y.bin");

    std::unique_ptr<File> f;
    ASSERT_EQ(fs->openFile("big.bin", OpenRead, f), 0u);
    std::vector<u8> buf(16);
    u64 got;
    // The file ends at 4 GiB + 1, so only 9 of the 16 bytes asked for exist. The read succeeds and
    // reports the short count.
    ASSERT_EQ(f->read(4 * GiB - 8, buf, got), 0u);
    EXPECT_EQ(got, 9u);
    buf.resize(got);
    EXPECT_EQ(buf, pattern(syntheticFileSeed(1, "big.bin"), 4 * GiB - 8, 9));
    ASSERT_EQ(f->read(4 * GiB + 1, buf, got), 0u);
    EXPECT_EQ(got, 0u);

    ASSERT_EQ(fs->openFile("dir/sub/x.bin", OpenRead, f), 0u);
    buf.assign(10, 0);
    ASSERT_EQ(f->read(0, buf, got), 0u);
    // The seed comes from the whole path within the partition, and the offset counts from the
    // start of the file, not of the image.
    EXPECT_EQ(buf, pattern(syntheticFileSeed(1, "dir/sub/x.bin"), 0, 10));

    ASSERT_EQ(card->openFileSystem(2, fs), 0u);
    ASSERT_EQ(fs->openFile("huge", OpenRead, f), 0u);
    u64 size;
    ASSERT_EQ(f->getSize(size), 0u);
    EXPECT_EQ(size, 20 * GiB);
    buf.assign(16, 0);
    ASSERT_EQ(f->read(16 * GiB - 3, buf, got), 0u);
    EXPECT_EQ(buf, pattern(syntheticFileSeed(2, "huge"), 16 * GiB - 3, 16));

    // A partition that was given no files still mounts, as an empty file system.
    ASSERT_EQ(card->openFileSystem(0, fs), 0u);
    ASSERT_EQ(fs->listDirectory("", list), 0u);
    EXPECT_TRUE(list.empty());
}

TEST(SyntheticCard, RefusesConflictingOrInvalidPaths) {
    // The cases are a duplicate path, a file that is also needed as a directory (in both orders,
    // since either may be added first), a climb out of the root, a leading slash and an empty
    // path.
    for (const std::vector<SyntheticFile>& files :
         std::vector<std::vector<SyntheticFile>>{{{"a", 1}, {"a", 2}},
                                                 {{"a", 1}, {"a/b", 2}},
                                                 {{"a/b", 1}, {"a", 2}},
                                                 {{"../x", 1}},
                                                 {{"/x", 1}},
                                                 {{"", 1}}}) {
        SyntheticCardLayout layout;
        layout.files[0] = files;
        EXPECT_THROW(makeSyntheticCard(layout), std::invalid_argument) << files.back().path;
    }
}

} // namespace
