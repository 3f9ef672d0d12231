// Images made of extents: held bytes, fills and ranges read on demand, read across their boundaries.
#include <gtest/gtest.h>

#include <numeric>

#include "hzn/types.h"
#include "os/media/extent_map.h"
#include "support/cases.h"

using hzn::os::media::ExtentMap;

namespace {

using testsupport::PrintTo;

/// A map of every kind of extent (an empty one among them) and the flat bytes it stands for.
struct Mapped {
    // Must stay where it was built: its reader captures this, so a copied or moved Mapped would
    // leave the reader with the old address.
    ExtentMap map;
    std::vector<u8> flat;
    std::vector<u64> readerOffsets; ///< the offsets the reader was asked for, relative to its extent

    // Held bytes cover 0 to 99, 0xFF fill 100 to 299, the reader 300 to 1299 and zeros 1300 to
    // 1349. The read cases rely on these bounds.
    Mapped() {
        std::vector<u8> held(100);
        std::iota(held.begin(), held.end(), u8(1));
        map.addBytes(held);
        flat.insert(flat.end(), held.begin(), held.end());
        // fillTo takes the offset to end at, addFill a length: this adds 200 bytes, not 300.
        map.fillTo(300, 0xFF);
        flat.resize(300, 0xFF);
        map.addBytes({});
        map.addReader(1000, [this](u64 off, std::span<u8> dst) {
            readerOffsets.push_back(off);
            for (size_t i = 0; i < dst.size(); i++) {
                // Each byte depends on its offset, so a reader asked for the wrong place gives
                // wrong data.
                dst[i] = u8((off + i) * 7);
            }
            return true;
        });
        for (u64 i = 0; i < 1000; i++) {
            flat.push_back(u8(i * 7));
        }
        map.addFill(50, 0);
        flat.resize(flat.size() + 50, 0);
        map.fillTo(10, 0xAA); // already past: nothing
    }
};

struct ReadCase {
    const char* name;
    u64 off, len;
};

const ReadCase kReads[] = {
    {"everything", 0, 1350},      {"inside the held bytes", 10, 20}, {"held into fill", 90, 20},
    {"fill into reader", 299, 2}, {"inside the reader", 500, 100},   {"reader into the end", 1290, 60},
    {"the last byte", 1349, 1},   {"nothing at the end", 1350, 0},
};

class ExtentMapRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ExtentMapRead, GivesTheFlatBytes) {
    Mapped m;
    ASSERT_EQ(m.map.size(), m.flat.size());
    // Filled with another value first, so bytes that readAt leaves unwritten show up.
    std::vector<u8> got(GetParam().len, 0x5C);
    ASSERT_TRUE(m.map.readAt(GetParam().off, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), m.flat.begin() + long(GetParam().off)));
}

INSTANTIATE_TEST_SUITE_P(Ranges, ExtentMapRead, testing::ValuesIn(kReads), testsupport::caseName);

TEST(ExtentMap, AReaderIsAskedForOffsetsInsideItsExtent) {
    Mapped m;
    std::vector<u8> got(20);
    ASSERT_TRUE(m.map.readAt(290, got));
    ASSERT_TRUE(m.map.readAt(1295, got));
    // Bytes 290 to 309 enter the reader's extent at its start, 300; a read from 1295 enters it at
    // 1295 - 300 = 995.
    EXPECT_EQ(m.readerOffsets, (std::vector<u64>{0, 995}));
}

TEST(ExtentMap, RangesOutsideAndFailingReadersFail) {
    Mapped m;
    std::vector<u8> got(20);
    EXPECT_FALSE(m.map.readAt(1340, got));
    // The end wraps around to 14, which is inside the map, so comparing only offset + length with
    // the size would accept this.
    EXPECT_FALSE(m.map.readAt(~u64(0) - 5, got));
    ExtentMap failing;
    failing.addFill(10, 1);
    failing.addReader(10, [](u64, std::span<u8>) { return false; });
    // This read ends where the failing reader begins, so the reader doesn't matter; the next one
    // takes 5 bytes from each and fails.
    EXPECT_TRUE(failing.readAt(0, std::span(got).first(10)));
    EXPECT_FALSE(failing.readAt(5, std::span(got).first(10)));
}

} // namespace
