// The memory SD card's compact storage: pattern runs detected and merged, literal runs kept, overwrites
// splitting extents, and reads that regenerate every byte.
#include <gtest/gtest.h>

#include "support/media_files.h"
#include "os/card.h"
#include "os/sdcard.h"
#include "support/synthetic.h"

using namespace hzn::os;

namespace {

using Extent = MemorySdCard::Extent;
using media_test::noise;

// Each test writes to one open file "f" through write(), which repeats the bytes in model_.
// expectContentMatchesModel() then compares the whole file, its size and its extents with that
// copy.
class MemorySd : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sd_->createFile("f"), 0u);
        ASSERT_EQ(sd_->openFile("f", OpenRead | OpenWrite, f_), 0u);
    }
    void write(u64 off, const std::vector<u8>& data) {
        u64 n = 0;
        ASSERT_EQ(f_->write(off, data, n), 0u);
        ASSERT_EQ(n, data.size());
        // Keep a plain copy to compare every read with.
        if (model_.size() < off + data.size()) {
            // Bytes between the old end and `off` become zeros here, which is how the card must
            // return bytes never written.
            model_.resize(off + data.size(), 0);
        }
        std::copy(data.begin(), data.end(), model_.begin() + off);
    }
    void expectContentMatchesModel() {
        std::vector<u8> all;
        ASSERT_TRUE(sd_->readWhole("f", all));
        EXPECT_TRUE(all == model_);
        EXPECT_EQ(sd_->fileSize("f"), s64(model_.size()));
        // Extents tile the file.
        u64 at = 0;
        // Each extent has to start where the one before it stopped, and the last has to end at the
        // file size. A gap therefore needs an extent to cover it.
        for (const Extent& e : sd_->extents("f")) {
            EXPECT_EQ(e.fileOffset, at);
            at += e.length;
        }
        EXPECT_EQ(at, model_.size());
    }

    std::shared_ptr<MemorySdCard> sd_ = makeMemorySdCard();
    std::unique_ptr<File> f_;
    std::vector<u8> model_;
};

TEST_F(MemorySd, PatternWrittenInChunksAtAnyAlignmentIsOneExtent) {
    // File offset 3 holds stream offset 0x1005: neither aligned, nor aligned with each other.
    const u64 src = 0x1005;
    // A chunk is 65529 bytes, so the second starts at file offset 65532 and stream offset 0x1005 +
    // 65529. Both advance alike, which is what allows the five runs to merge.
    for (u64 i = 0; i < 5; i++) {
        const u64 off = i * (65536 - 7);
        write(3 + off, testsupport::syntheticBytes(9, src + off, 65536 - 7));
    }
    auto ext = sd_->extents("f");
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_FALSE(ext[0].pattern); // the 3 bytes never written
    EXPECT_EQ(ext[0].length, 3u);
    EXPECT_TRUE(ext[1].pattern);
    EXPECT_EQ(ext[1].fileOffset, 3u);
    EXPECT_EQ(ext[1].seed, 9);
    EXPECT_EQ(ext[1].sourceOffset, src);
    EXPECT_EQ(ext[1].length, 5 * (65536u - 7));
    expectContentMatchesModel();
}

TEST_F(MemorySd, LiteralAndPatternRunsInOneWrite) {
    std::vector<u8> data = noise(1000, 1);
    const std::vector<u8> p = testsupport::syntheticBytes(3, 0x77770, 4000);
    data.insert(data.end(), p.begin(), p.end());
    const std::vector<u8> tail = noise(500, 2);
    data.insert(data.end(), tail.begin(), tail.end());
    write(0, data);
    auto ext = sd_->extents("f");
    ASSERT_EQ(ext.size(), 3u);
    EXPECT_FALSE(ext[0].pattern);
    EXPECT_TRUE(ext[1].pattern);
    EXPECT_FALSE(ext[2].pattern);
    EXPECT_EQ(ext[1].sourceOffset, 0x77770u);
    // The run may start a few bytes early when the noise happens to match the pattern's first bytes.
    EXPECT_LE(ext[1].fileOffset, 1000u);
    EXPECT_GE(ext[1].length, 4000u);
    expectContentMatchesModel();
}

TEST_F(MemorySd, ShortPatternRunsAndNoiseStayLiteral) {
    std::vector<u8> data = noise(100, 5);
    const std::vector<u8> p = testsupport::syntheticBytes(3, 0, 24);
    // The 24 pattern bytes take up offsets 40 to 63 with noise on both sides, too short a run to
    // get an extent of its own.
    std::copy(p.begin(), p.end(), data.begin() + 40);
    write(0, data);
    auto ext = sd_->extents("f");
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_FALSE(ext[0].pattern);
    write(100, std::vector<u8>(5000, 0));
    write(5100, std::vector<u8>(5000, 0xFF));
    for (const Extent& e : sd_->extents("f")) {
        EXPECT_FALSE(e.pattern);
    }
    expectContentMatchesModel();
}

TEST_F(MemorySd, OverwritesSplitPatternExtents) {
    write(0, testsupport::syntheticBytes(4, 0, 1 << 20));
    // A certificate blanked in the middle, then a run of another stream, then a rewrite that
    // continues the original stream again.
    write(0x7000, std::vector<u8>(0x200, 0xFF));
    write(0x10000, testsupport::syntheticBytes(5, 0x500000, 0x1000));
    auto ext = sd_->extents("f");
    // The five are stream 4 up to 0x7000, literal up to 0x7200, stream 4 up to 0x10000, stream 5
    // up to 0x11000, then stream 4 to the end at 0x100000.
    ASSERT_EQ(ext.size(), 5u);
    EXPECT_EQ(ext[0].length, 0x7000u);
    EXPECT_FALSE(ext[1].pattern);
    EXPECT_EQ(ext[2].fileOffset, 0x7200u);
    EXPECT_EQ(ext[2].sourceOffset, 0x7200u);
    EXPECT_EQ(ext[2].seed, 4);
    EXPECT_EQ(ext[3].seed, 5);
    EXPECT_EQ(ext[3].sourceOffset, 0x500000u);
    EXPECT_EQ(ext[4].fileOffset, 0x11000u);
    EXPECT_EQ(ext[4].sourceOffset, 0x11000u);
    expectContentMatchesModel();

    // These bytes equal what stream 4 holds at the same offsets, so seed and source offsets line
    // up with both neighbours again and the five extents have to merge into one.
    write(0x10000, testsupport::syntheticBytes(4, 0x10000, 0x1000));
    write(0x7000, testsupport::syntheticBytes(4, 0x7000, 0x200));
    ext = sd_->extents("f");
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_TRUE(ext[0].pattern);
    expectContentMatchesModel();
}

TEST_F(MemorySd, ResizeAndGaps) {
    write(0, testsupport::syntheticBytes(6, 0, 10000));
    ASSERT_EQ(f_->setSize(4001), 0u);
    // setSize() goes around write(), so the test must resize model_ itself.
    model_.resize(4001);
    expectContentMatchesModel();
    ASSERT_EQ(f_->setSize(9000), 0u);
    model_.resize(9000, 0);
    write(20000, noise(10, 3));
    expectContentMatchesModel();
    auto ext = sd_->extents("f");
    // The second extent runs from 4001 to 20010: the zeros from growing, the gap and the 10 noise
    // bytes share one literal extent.
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext[0].length, 4001u);
    EXPECT_FALSE(ext[1].pattern);

    // A read straddling extents and gaps.
    std::vector<u8> buf(3000);
    u64 got = 0;
    ASSERT_EQ(f_->read(3000, buf, got), 0u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), model_.begin() + 3000));
}

TEST_F(MemorySd, FourGiBDumpOfASyntheticCardTakesAFewExtents) {
    SyntheticCardLayout layout;
    layout.partition0Size = 1048576 + 1;
    layout.partition1Size = (4ull << 30) + 12345;
    layout.seed = 11;
    auto card = makeSyntheticCard(layout);
    std::vector<u8> buf(1 << 20);
    u64 at = 0;
    for (u32 p = 0; p < 2; p++) {
        for (u64 off = 0; off < card->storageSize(p); off += buf.size()) {
            // The last piece of a partition is short: 1 byte for partition 0 and 12345 for
            // partition 1.
            const u64 n = std::min<u64>(buf.size(), card->storageSize(p) - off);
            ASSERT_EQ(card->readStorage(p, off, std::span(buf).first(n)), 0u);
            u64 w = 0;
            // Writing directly to f_ skips model_, which would otherwise grow past 4 GiB.
            ASSERT_EQ(f_->write(at, std::span(buf).first(n), w), 0u);
            at += n;
        }
    }
    auto ext = sd_->extents("f");
    // A single extent means that the stream carries on from partition 0 into partition 1 without a
    // break, at the unaligned file offset 1048577.
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].length, layout.partition0Size + layout.partition1Size);
    EXPECT_EQ(ext[0].seed, 11);
    EXPECT_EQ(ext[0].sourceOffset, 0u);
    std::vector<u8> tail(64);
    u64 got = 0;
    // Only 60 bytes remain before the end, so the read succeeds with a short count instead of
    // failing.
    ASSERT_EQ(f_->read(at - 60, tail, got), 0u);
    EXPECT_EQ(got, 60u);
    tail.resize(60);
    EXPECT_EQ(tail, testsupport::syntheticBytes(11, at - 60, 60));
}

} // namespace
