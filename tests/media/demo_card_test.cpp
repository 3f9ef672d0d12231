// The built-in demo card: a valid image of a few tens of MiB, always the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "os/card.h"

using namespace hzn::os;

namespace {

constexpr u64 MiB = 1 << 20;

// Little-endian: starts at the highest byte and shifts it up. The bytes 00 02 with n = 2 give
// 0x02, then 0x200. The index isn't checked, so at + n must lie inside b.
u64 le(const std::vector<u8>& b, size_t at, int n) {
    u64 v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = v << 8 | b[at + i];
    }
    return v;
}

// Joins both storage areas, so an index into the result is an offset into the whole card image.
std::vector<u8> image(Card& card) {
    std::vector<u8> all(card.storageSize(0) + card.storageSize(1));
    EXPECT_EQ(card.readStorage(0, 0, std::span(all).first(card.storageSize(0))), 0u);
    EXPECT_EQ(card.readStorage(1, 0, std::span(all).subspan(card.storageSize(0))), 0u);
    return all;
}

std::vector<u8> readFile(FileSystem& fs, const std::string& path, u64 size) {
    std::unique_ptr<File> f;
    EXPECT_EQ(fs.openFile(path, OpenRead, f), 0u);
    std::vector<u8> out(size);
    // Read in uneven chunks to cover partial reads.
    u64 off = 0;
    // A read of 0 bytes ends the loop, so a file shorter than size fails the check on off below
    // instead of looping forever. A failed open skips the loop.
    while (f && off < size) {
        u64 got = 0;
        // The 13 extra bytes move every later read off a round offset: 3 MiB is read as 1048589,
        // 1048589 and 1048550 bytes.
        const size_t n = std::min<u64>(size - off, 1 * MiB + 13);
        EXPECT_EQ(f->read(off, std::span(out).subspan(off, n), got), 0u);
        if (got == 0) {
            break;
        }
        off += got;
    }
    EXPECT_EQ(off, size);
    return out;
}

TEST(DemoCard, IsAValidImageWithCertificateAndFiller) {
    auto card = makeDemoCard();
    const std::vector<u8> img = image(*card);
    EXPECT_GE(img.size(), 24 * MiB);
    EXPECT_LE(img.size(), 40 * MiB);
    EXPECT_EQ(std::memcmp(img.data() + 0x100, "HEAD", 4), 0);
    // The field counts units of 0x200 bytes, and the secure area it points to starts where storage
    // area 0 ends.
    EXPECT_EQ(le(img, 0x104, 4) * 0x200, card->storageSize(0));
    EXPECT_EQ(le(img, 0x130, 8), 0xF000u);
    // This field holds the last unit in use, not the number of units, hence the + 1: an image of
    // 24 MiB has 49152 units and stores 49151.
    EXPECT_EQ((le(img, 0x118, 4) + 1) * 0x200, img.size());
    EXPECT_EQ(le(img, 0x11C, 4), 0u); // reserved
    // Certificate at 0x7000, not blank; 0xFF filler around it up to the root header.
    const auto cert = img.begin() + 0x7000;
    EXPECT_FALSE(std::all_of(cert, cert + 0x200, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(img.begin() + 0x200, cert, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(cert + 0x200, img.begin() + 0xF000, [](u8 b) { return b == 0xFF; }));
    EXPECT_EQ(std::memcmp(img.data() + 0xF000, "HFS0", 4), 0);
}

TEST(DemoCard, EveryPartitionMountsAndFilesMatchTheImage) {
    auto card = makeDemoCard();
    const std::vector<u8> img = image(*card);
    // Walk the root header independently of the card's parser to find each partition's files.
    const u64 root = 0xF000;
    // A header is 0x10 bytes, then 0x40 per entry, then the string table. The entry count is at +4
    // and the table's size at +8; data offsets count from the end of the table.
    const u64 rootData = root + 0x10 + 0x40 * le(img, root + 4, 4) + le(img, root + 8, 4);
    u64 largest[3] = {};
    for (u32 p = 0; p < 3; p++) {
        // Takes the root entries to be in the order update, normal, secure, without looking at
        // their names.
        const u64 entry = root + 0x10 + 0x40 * p;
        const u64 part = rootData + le(img, entry, 8);
        const u64 count = le(img, part + 4, 4);
        // A partition's header has the same layout as the root's, so the same sums apply one level
        // down.
        const u64 strings = part + 0x10 + 0x40 * count;
        const u64 data = strings + le(img, part + 8, 4);
        std::shared_ptr<FileSystem> fs;
        ASSERT_EQ(card->openFileSystem(p, fs), 0u) << p;
        std::vector<DirEntry> list;
        ASSERT_EQ(fs->listDirectory("", list), 0u);
        ASSERT_EQ(list.size(), count);
        EXPECT_GE(count, 2u);
        for (u64 i = 0; i < count; i++) {
            // In an entry the data offset is at +0, the size at +8 and the name's offset in the
            // string table at +0x10. The name ends at its NUL.
            const u64 e = part + 0x10 + 0x40 * i;
            const std::string name(
                reinterpret_cast<const char*>(img.data() + strings + le(img, e + 0x10, 4)));
            const u64 size = le(img, e + 8, 8);
            // Compared by index: the listing must keep the order of the header.
            EXPECT_EQ(list[i].name, name);
            EXPECT_EQ(list[i].size, size);
            const std::vector<u8> content = readFile(*fs, name, size);
            const auto at = img.begin() + data + le(img, e, 8);
            EXPECT_TRUE(std::equal(content.begin(), content.end(), at)) << name;
            largest[p] = std::max(largest[p], size);
        }
    }
    EXPECT_GE(largest[1], 2 * MiB);  // normal: a file of several MiB
    EXPECT_GE(largest[2], 16 * MiB); // secure: a file of about 20 MiB
}

TEST(DemoCard, IsDeterministic) {
    auto a = makeDemoCard();
    auto b = makeDemoCard();
    EXPECT_EQ(image(*a), image(*b));
    // Without this, two cards that both had no version would pass the comparison that follows.
    EXPECT_NE(a->updateTitleVersion(), 0u);
    EXPECT_EQ(a->updateTitleVersion(), b->updateTitleVersion());
    std::shared_ptr<FileSystem> fs;
    ASSERT_EQ(a->openFileSystem(1, fs), 0u);
    const std::string text = "carddump demo card: normal partition.\n";
    const std::vector<u8> got = readFile(*fs, "read me.txt", text.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
}

} // namespace
