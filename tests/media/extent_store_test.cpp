// The memory SD card's content store keeps long runs of zeros as gaps: a dump of sparse files holds no
// memory for its holes, and every byte still reads back.
#include <gtest/gtest.h>

#include "support/media_files.h"
#include "os/media/extent_store.h"

using hzn::os::media::ExtentStore;
using media_test::noise;

namespace {

TEST(ExtentStore, LongZeroRunsAreGapsShortOnesStayHeld) {
    ExtentStore store;
    std::vector<u8> data = noise(1000, 1);
    data.resize(data.size() + (1 << 20), 0); // long: a gap
    const std::vector<u8> more = noise(1000, 2);
    data.insert(data.end(), more.begin(), more.end());
    data.resize(data.size() + 511, 0); // short: held with its neighbours
    data.insert(data.end(), more.begin(), more.end());
    data.resize(data.size() + 512, 0); // long enough, at the end of the write
    store.write(7, data);
    EXPECT_EQ(store.storedExtents(), 2u);
    EXPECT_EQ(store.size(), 7 + data.size());
    std::vector<u8> back(data.size());
    ASSERT_EQ(store.read(7, back), data.size());
    EXPECT_TRUE(back == data);
    // Zeros written over held bytes replace them.
    store.write(7, std::vector<u8>(1000, 0));
    ASSERT_EQ(store.read(7, back), data.size());
    std::fill(data.begin(), data.begin() + 1000, 0);
    EXPECT_TRUE(back == data);
}

TEST(ExtentStore, FiveGiBOfZerosInChunksHoldsNothing) {
    ExtentStore store;
    const std::vector<u8> chunk(1 << 20, 0);
    const u64 total = 5ull << 30;
    for (u64 off = 0; off < total; off += chunk.size()) {
        store.write(off, chunk);
    }
    EXPECT_EQ(store.size(), total);
    EXPECT_EQ(store.storedExtents(), 0u);
    std::vector<u8> back(4096, 1);
    ASSERT_EQ(store.read(total - 4096, back), 4096u);
    EXPECT_EQ(back, std::vector<u8>(4096, 0));
}

} // namespace
