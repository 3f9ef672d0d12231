// What both SD cards (host directory and memory) must do alike: file-system semantics, the FAT32 limit and
// the free-space limit with short writes.
#include <gtest/gtest.h>

#include <functional>

#include "support/cases.h"
#include "support/media_files.h"
#include "os/card.h"
#include "os/sdcard.h"

using namespace hzn::os;
using media_test::noise;

namespace {

// A card implementation under test. `make` gets the directory for the card's data, which the
// memory card ignores.
struct Backend {
    const char* name;
    std::function<std::shared_ptr<SdCard>(const std::string& dir)> make;
};

using testsupport::PrintTo;

/// Up to n bytes read at `off`.
std::vector<u8> readBack(File& f, u64 off, size_t n) {
    std::vector<u8> out(n);
    u64 got = 0;
    // A read at or past the end has to succeed with a count of 0, so it gives an empty vector here
    // rather than an error.
    EXPECT_EQ(f.read(off, out, got), 0u);
    out.resize(got);
    return out;
}

// Every test runs once per entry of kBackends, on a new card in its own temporary directory, so
// the same expectations hold for both cards.
class SdCardTest : public testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        sd_ = GetParam().make(tmp_ / "sd");
        ASSERT_NE(sd_, nullptr);
    }
    // A failure is only recorded, so a caller that needs the handle must check it for null itself.
    std::unique_ptr<File> open(const std::string& path, u32 mode) {
        std::unique_ptr<File> f;
        EXPECT_EQ(sd_->openFile(path, mode, f), 0u) << path;
        return f;
    }
    std::unique_ptr<File> create(const std::string& path) {
        EXPECT_EQ(sd_->createFile(path), 0u) << path;
        return open(path, OpenRead | OpenWrite);
    }
    Result write(File& f, u64 off, const std::vector<u8>& data, u64& written) {
        return f.write(off, data, written);
    }
    u64 freeSpace() {
        u64 b = 0;
        EXPECT_EQ(sd_->getFreeSpace(b), 0u);
        return b;
    }

    media_test::TempDir tmp_;
    std::shared_ptr<SdCard> sd_;
};

TEST_P(SdCardTest, CreateListReadWrite) {
    EXPECT_EQ(sd_->createDirectory("d"), 0u);
    EXPECT_EQ(sd_->createDirectory("d"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(sd_->createDirectory("d/e"), 0u);
    EXPECT_EQ(sd_->createDirectory(""), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(sd_->createFile("d/f"), 0u);
    EXPECT_EQ(sd_->createFile("d/f"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(sd_->createFile("d/e"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(sd_->createDirectory("d/f"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(sd_->createFile("missing/f"), FSRESULT(FsError_PathNotFound));
    // A parent that is a file gives the same result as a parent that is missing.
    EXPECT_EQ(sd_->createFile("d/f/g"), FSRESULT(FsError_PathNotFound));

    EntryType t;
    EXPECT_EQ(sd_->getEntryType("", t), 0u);
    EXPECT_EQ(t, EntryType::Directory);
    EXPECT_EQ(sd_->getEntryType("d/f", t), 0u);
    EXPECT_EQ(t, EntryType::File);
    EXPECT_EQ(sd_->getEntryType("d/e", t), 0u);
    EXPECT_EQ(t, EntryType::Directory);
    EXPECT_EQ(sd_->getEntryType("d/nothing", t), FSRESULT(FsError_PathNotFound));

    auto f = open("d/f", OpenRead | OpenWrite);
    ASSERT_NE(f, nullptr);
    u64 written = 0;
    EXPECT_EQ(write(*f, 0, media_test::bytesOf("hello"), written), 0u);
    EXPECT_EQ(written, 5u);
    // "x" at offset 10 leaves a gap at 5 to 9 that has to read as zeros, and makes the size 11.
    // The write at offset 1 replaces one byte and must not shorten the file.
    EXPECT_EQ(write(*f, 10, media_test::bytesOf("x"), written), 0u);
    EXPECT_EQ(write(*f, 1, media_test::bytesOf("E"), written), 0u);
    u64 size = 0;
    EXPECT_EQ(f->getSize(size), 0u);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(readBack(*f, 0, 64), (std::vector<u8>{'h', 'E', 'l', 'l', 'o', 0, 0, 0, 0, 0, 'x'}));
    EXPECT_TRUE(readBack(*f, 11, 4).empty());
    EXPECT_EQ(f->setSize(3), 0u);
    EXPECT_EQ(readBack(*f, 0, 64), media_test::bytesOf("hEl"));
    f.reset();

    // A second handle sees the content; "wb"-style truncation through setSize(0).
    auto g = open("d/f", OpenRead);
    EXPECT_EQ(readBack(*g, 0, 64), media_test::bytesOf("hEl"));

    std::vector<DirEntry> list;
    ASSERT_EQ(sd_->listDirectory("d", list), 0u);
    ASSERT_EQ(list.size(), 2u);
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; });
    EXPECT_EQ(list[0].name, "e");
    EXPECT_EQ(list[0].type, EntryType::Directory);
    EXPECT_EQ(list[1].name, "f");
    EXPECT_EQ(list[1].type, EntryType::File);
    EXPECT_EQ(list[1].size, 3u);

    std::unique_ptr<File> h;
    EXPECT_EQ(sd_->openFile("d", OpenRead, h), FSRESULT(FsError_NotAFile));
    EXPECT_EQ(sd_->openFile("", OpenRead, h), FSRESULT(FsError_NotAFile));
    EXPECT_EQ(sd_->openFile("d/none", OpenRead, h), FSRESULT(FsError_PathNotFound));
    EXPECT_EQ(sd_->listDirectory("d/f", list), FSRESULT(FsError_NotADirectory));
    EXPECT_EQ(sd_->listDirectory("none", list), FSRESULT(FsError_PathNotFound));
}

TEST_P(SdCardTest, OpenModesAreEnforced) {
    auto f = create("f");
    u64 written = 0;
    ASSERT_EQ(write(*f, 0, media_test::bytesOf("abc"), written), 0u);
    std::unique_ptr<File> h;
    EXPECT_EQ(sd_->openFile("f", 0, h), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(sd_->openFile("f", 0x100 | OpenRead, h), FSRESULT(FsError_InvalidOpenMode));
    auto r = open("f", OpenRead);
    // `written` still holds 3 from the first write, so the 0 expected below shows that a refused
    // write sets the count.
    EXPECT_EQ(write(*r, 0, media_test::bytesOf("z"), written), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(r->setSize(0), FSRESULT(FsError_InvalidOpenMode));
    auto w = open("f", OpenWrite);
    std::vector<u8> buf(3);
    u64 got = 0;
    EXPECT_EQ(w->read(0, buf, got), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(readBack(*r, 0, 3), media_test::bytesOf("abc"));
}

TEST_P(SdCardTest, InvalidPathsAreRefused) {
    ASSERT_EQ(sd_->createDirectory("d"), 0u);
    // Directory "d" exists and "x" does not, yet each of these gives InvalidPath and not
    // PathNotFound: the form of the path counts ahead of what exists on the card.
    for (const char* p : {"..", "../x", "/x", "d//x", "d/..", ".", "d/./x", "x/", "d/../../x"}) {
        EXPECT_EQ(sd_->createFile(p), FSRESULT(FsError_InvalidPath)) << p;
        EXPECT_EQ(sd_->createDirectory(p), FSRESULT(FsError_InvalidPath)) << p;
        std::unique_ptr<File> f;
        EXPECT_EQ(sd_->openFile(p, OpenRead, f), FSRESULT(FsError_InvalidPath)) << p;
        std::vector<DirEntry> list;
        EXPECT_EQ(sd_->listDirectory(p, list), FSRESULT(FsError_InvalidPath)) << p;
        EntryType t;
        EXPECT_EQ(sd_->getEntryType(p, t), FSRESULT(FsError_InvalidPath)) << p;
    }
    // The explicit length keeps the zero byte in the name; from the literal alone the string would
    // end at "a".
    EXPECT_EQ(sd_->createFile(std::string("a\0b", 3)), FSRESULT(FsError_InvalidPath));
    EXPECT_EQ(sd_->createFile(std::string(256, 'n')), FSRESULT(FsError_TooLongPath));
    EXPECT_EQ(sd_->createFile(std::string(255, 'n')), 0u);
}

TEST_P(SdCardTest, Fat32StopsFilesAt4GiBMinusOne) {
    // This is 4294967295, the largest size a FAT32 file can have, so the last valid byte offset is
    // limit - 1.
    const u64 limit = 0xFFFFFFFFull;
    sd_->options().fat32 = true;
    auto f = create("big");
    u64 written = 0;
    // Of the ten bytes, four fit at limit - 4 to limit - 1. The call fails and still keeps those
    // four, so a caller has to look at both the result and the count.
    EXPECT_EQ(write(*f, limit - 4, media_test::bytesOf("0123456789"), written),
              FSRESULT(FsError_FileTooLarge));
    EXPECT_EQ(written, 4u);
    u64 size = 0;
    ASSERT_EQ(f->getSize(size), 0u);
    EXPECT_EQ(size, limit);
    EXPECT_EQ(readBack(*f, limit - 4, 10), media_test::bytesOf("0123"));
    EXPECT_EQ(write(*f, limit, media_test::bytesOf("x"), written), FSRESULT(FsError_FileTooLarge));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(f->setSize(limit + 1), FSRESULT(FsError_FileTooLarge));
    // Rewriting bytes below the limit is fine.
    EXPECT_EQ(write(*f, limit - 2, media_test::bytesOf("ab"), written), 0u);
    EXPECT_EQ(written, 2u);

    // Clearing the flag has to take effect at once, for the file that is already open too.
    sd_->options().fat32 = false;
    EXPECT_EQ(write(*f, limit, media_test::bytesOf("xyz"), written), 0u);
    EXPECT_EQ(written, 3u);
    ASSERT_EQ(f->getSize(size), 0u);
    EXPECT_EQ(size, limit + 3);
}

TEST_P(SdCardTest, FreeSpaceGivesShortWrites) {
    // `freeBytes` acts as a budget that growing files use up and shrinking or deleted files
    // refill. Creating an empty file costs nothing, so 600 bytes written leave 400.
    sd_->options().freeBytes = 1000;
    EXPECT_EQ(freeSpace(), 1000u);
    auto f = create("a");
    u64 written = 0;
    EXPECT_EQ(write(*f, 0, std::vector<u8>(600, 1), written), 0u);
    EXPECT_EQ(written, 600u);
    EXPECT_EQ(freeSpace(), 400u);
    EXPECT_EQ(write(*f, 600, std::vector<u8>(600, 2), written), FSRESULT(FsError_UsableSpaceNotEnough));
    EXPECT_EQ(written, 400u);
    EXPECT_EQ(freeSpace(), 0u);
    // Rewriting existing bytes needs no room; growing does, a gap included.
    EXPECT_EQ(write(*f, 0, std::vector<u8>(100, 3), written), 0u);
    EXPECT_EQ(written, 100u);
    auto g = create("b");
    EXPECT_EQ(write(*g, 0, std::vector<u8>(1, 4), written), FSRESULT(FsError_UsableSpaceNotEnough));
    EXPECT_EQ(written, 0u);
    // Growing through setSize() is charged like a write. The refused call has to leave the file
    // empty, or the count of 490 below would come out differently.
    EXPECT_EQ(g->setSize(1), FSRESULT(FsError_UsableSpaceNotEnough));
    // Shrinking gives the bytes back.
    EXPECT_EQ(f->setSize(500), 0u);
    EXPECT_EQ(freeSpace(), 500u);
    // The 500 free bytes also pay for the gap: 10 for offsets 0 to 9, then 490 of data, which ends
    // the file at 500.
    EXPECT_EQ(write(*g, 10, std::vector<u8>(600, 5), written), FSRESULT(FsError_UsableSpaceNotEnough));
    EXPECT_EQ(written, 490u);
    u64 size = 0;
    ASSERT_EQ(g->getSize(size), 0u);
    EXPECT_EQ(size, 500u);
    EXPECT_EQ(readBack(*f, 0, 1000).size(), 500u);
    // Setting the free space again counts from then on.
    sd_->options().freeBytes = 50;
    EXPECT_EQ(freeSpace(), 50u);
    // A value of -1 lifts the limit, so the free space is only expected to be above zero and the
    // next 600 bytes land in full.
    sd_->options().freeBytes = -1;
    EXPECT_GT(freeSpace(), 0u);
    EXPECT_EQ(write(*g, 500, std::vector<u8>(600, 6), written), 0u);
    EXPECT_EQ(written, 600u);
}

// Writes in pieces that cross page boundaries at unaligned offsets, until the card is full or the file
// reaches the FAT32 limit: the counts, results, size and bytes are those of plain writes.
TEST_P(SdCardTest, ShortWritesInPiecesThatCrossPages) {
    // Exactly 10000 bytes fit from here to the FAT32 limit, as many as the full-card case allows,
    // so both cases expect the same counts.
    const u64 fat32Start = 0xFFFFFFFFull - 10000;
    for (bool fat32 : {false, true}) {
        SCOPED_TRACE(fat32 ? "FAT32 limit" : "full card");
        sd_->options().fat32 = fat32;
        // Only one limit is active in a round, so the result in `why` can come from that one
        // alone.
        sd_->options().freeBytes = fat32 ? -1 : 10000;
        const std::string name = fat32 ? "big" : "full";
        const u64 start = fat32 ? fat32Start : 0;
        const Result why = fat32 ? FSRESULT(FsError_FileTooLarge) : FSRESULT(FsError_UsableSpaceNotEnough);
        auto f = create(name);
        ASSERT_NE(f, nullptr);
        std::vector<u8> landed;
        // Three pieces of 3000 fit whole, the fourth lands 1000 bytes and fails, the fifth lands
        // none.
        for (u64 expected : {3000u, 3000u, 3000u, 1000u, 0u}) {
            const std::vector<u8> chunk = noise(3000, u32(landed.size()));
            u64 written = 1;
            EXPECT_EQ(write(*f, start + landed.size(), chunk, written), expected == 3000 ? 0u : why);
            EXPECT_EQ(written, expected);
            landed.insert(landed.end(), chunk.begin(), chunk.begin() + long(written));
        }
        u64 size = 0;
        ASSERT_EQ(f->getSize(size), 0u);
        EXPECT_EQ(size, start + 10000);
        if (!fat32) {
            EXPECT_EQ(freeSpace(), 0u);
        }
        EXPECT_EQ(readBack(*f, start, 20000), landed);
        f.reset();
        // A new handle after closing the first shows that the bytes are on the card and not just
        // held by the writing handle.
        auto again = open(name, OpenRead);
        EXPECT_EQ(readBack(*again, start, 20000), landed);
    }
}

/// One more use of a file just written with 5000 bytes (the last 904 of them past a page boundary), and
/// what it does to the expected content.
struct AfterAWrite {
    const char* name;
    std::function<void(class WrittenFile&)> use;
};

// Each entry of kBackends is combined with each entry of kUsesAfterAWrite. SetUp() leaves 5000
// bytes in the open file `f`, and the members are public because the entries work on them
// directly.
class WrittenFile : public testing::TestWithParam<std::tuple<Backend, AfterAWrite>> {
  public:
    void SetUp() override {
        sd = std::get<0>(GetParam()).make(tmp / "sd");
        ASSERT_NE(sd, nullptr);
        ASSERT_EQ(sd->createFile("f"), 0u);
        f = open(OpenRead | OpenWrite);
        ASSERT_NE(f, nullptr);
        write(*f, 0, noise(5000, 1));
    }
    std::unique_ptr<File> open(u32 mode) {
        std::unique_ptr<File> h;
        EXPECT_EQ(sd->openFile("f", mode, h), 0u);
        return h;
    }
    /// Writes through `h` and into the expected content.
    void write(File& h, u64 off, const std::vector<u8>& data) {
        u64 written = 0;
        EXPECT_EQ(h.write(off, data, written), 0u);
        EXPECT_EQ(written, data.size());
        if (expected.size() < off + data.size()) {
            expected.resize(off + data.size());
        }
        std::copy(data.begin(), data.end(), expected.begin() + long(off));
    }
    std::vector<u8> expectedAt(u64 off, size_t n) const {
        // Clamping the offset first keeps the subtraction on the next line from wrapping. With
        // 5000 bytes, expectedAt(4000, 2000) gives 1000 bytes, and an offset past the end gives
        // none.
        off = std::min<u64>(off, expected.size());
        n = std::min<size_t>(n, expected.size() - off);
        return {expected.begin() + long(off), expected.begin() + long(off + n)};
    }
    u64 size(File& h) {
        u64 s = 0;
        EXPECT_EQ(h.getSize(s), 0u);
        return s;
    }

    media_test::TempDir tmp;
    std::shared_ptr<SdCard> sd;
    std::unique_ptr<File> f;
    std::vector<u8> expected;
};

TEST_P(WrittenFile, HoldsWhatWasWrittenForEveryUse) {
    std::get<1>(GetParam()).use(*this);
    // Closing has to come before reopening, so that the content compared is what remains once the
    // handle that wrote it is gone.
    f.reset();
    auto again = open(OpenRead);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(size(*again), expected.size());
    EXPECT_EQ(readBack(*again, 0, 20000), expected);
}

// An entry that changes the file must bring `expected` in line, through t.write() or by hand,
// because the test compares the reopened file with it.
const AfterAWrite kUsesAfterAWrite[] = {
    {"closed", [](WrittenFile&) {}},
    {"flushed", [](WrittenFile& t) { EXPECT_EQ(t.f->flush(), 0u); }},
    {"read_across_the_end",
     [](WrittenFile& t) { EXPECT_EQ(readBack(*t.f, 4000, 2000), t.expectedAt(4000, 2000)); }},
    {"size_asked", [](WrittenFile& t) { EXPECT_EQ(t.size(*t.f), 5000u); }},
    {"continued_to_a_page_boundary_and_past",
     [](WrittenFile& t) {
         // 5000 + 3192 is 8192, two pages of 4096 bytes, so the next write starts right on a
         // boundary.
         t.write(*t.f, 5000, noise(3192, 2));
         t.write(*t.f, 8192, noise(10, 3));
         EXPECT_EQ(t.size(*t.f), 8202u);
     }},
    {"written_below_and_far_beyond",
     [](WrittenFile& t) {
         // Offsets 4500 to 4699 lie in the bytes past the page boundary, 100 lies in the first
         // page, and 9000 leaves a gap of 4000 zeros behind the old end.
         t.write(*t.f, 4500, noise(200, 4));
         t.write(*t.f, 100, noise(3, 5));
         t.write(*t.f, 9000, noise(5000, 6));
         EXPECT_EQ(readBack(*t.f, 0, 20000), t.expected);
     }},
    {"resized_shorter_then_longer",
     [](WrittenFile& t) {
         EXPECT_EQ(t.f->setSize(4500), 0u);
         EXPECT_EQ(t.size(*t.f), 4500u);
         EXPECT_EQ(t.f->setSize(6000), 0u);
         // Cutting to 4500 first matters: going straight to 6000 would keep the old bytes 4500 to
         // 4999, which must read as zeros after the file was cut.
         t.expected.resize(4500);
         t.expected.resize(6000);
         EXPECT_EQ(readBack(*t.f, 0, 20000), t.expected);
     }},
    {"read_and_written_through_a_second_handle",
     [](WrittenFile& t) {
         auto g = t.open(OpenRead | OpenWrite);
         // `f` is neither flushed nor closed here, yet the other handle must see all 5000 bytes.
         EXPECT_EQ(readBack(*g, 0, 20000), t.expected);
         t.write(*t.f, 5000, noise(3000, 7));
         t.write(*g, 4096, noise(2, 8));
         // The two bytes just written through `g` at 4096 lie inside this range, so `f` must not
         // answer from older content.
         EXPECT_EQ(readBack(*t.f, 4090, 20), t.expectedAt(4090, 20));
         EXPECT_EQ(t.size(*g), 8000u);
     }},
    {"listed",
     [](WrittenFile& t) {
         std::vector<DirEntry> list;
         ASSERT_EQ(t.sd->listDirectory("", list), 0u);
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].size, 5000u);
     }},
};

TEST_P(SdCardTest, DeleteFileRemovesFilesOnlyAndFreesTheirSpace) {
    sd_->options().freeBytes = 1000;
    EXPECT_EQ(sd_->createDirectory("d"), 0u);
    {
        auto f = create("d/a");
        u64 written = 0;
        ASSERT_EQ(write(*f, 0, std::vector<u8>(700, 1), written), 0u);
    }
    EXPECT_EQ(freeSpace(), 300u);
    EXPECT_EQ(sd_->deleteFile("d"), FSRESULT(FsError_NotAFile));
    EXPECT_EQ(sd_->deleteFile("d/missing"), FSRESULT(FsError_PathNotFound));
    EXPECT_EQ(sd_->deleteFile("d/a"), 0u);
    EXPECT_EQ(freeSpace(), 1000u);
    EntryType type;
    EXPECT_EQ(sd_->getEntryType("d/a", type), FSRESULT(FsError_PathNotFound));
    EXPECT_EQ(sd_->getEntryType("d", type), 0u);
    EXPECT_EQ(sd_->deleteFile("d/a"), FSRESULT(FsError_PathNotFound));
}

const Backend kBackends[] = {
    {"Host",
     [](const std::string& dir) {
         std::string err;
         auto sd = openHostSdCard(dir, err);
         EXPECT_NE(sd, nullptr) << err;
         return sd;
     }},
    {"Memory", [](const std::string&) -> std::shared_ptr<SdCard> { return makeMemorySdCard(); }},
};

INSTANTIATE_TEST_SUITE_P(Backends, SdCardTest, testing::ValuesIn(kBackends), testsupport::caseName);

INSTANTIATE_TEST_SUITE_P(Backends, WrittenFile,
                         testing::Combine(testing::ValuesIn(kBackends), testing::ValuesIn(kUsesAfterAWrite)),
                         testsupport::caseName);

} // namespace
