// Cancelling with B: only a press that is new at a progress point's scan counts, the chunk of that point
// is written first, and the scans happen at the progress points only (one script token each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cases.h"
#include "support/program_cards.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes head(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + long(std::min(n, b.size())));
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// Partition 1 of twenty chunks and one byte: progress points after chunks 1, 11 and 21.
const TestImage& cancelImage() {
    static TestImage img = [] {
        TestImage t;
        t.layout.partition1Size = 20 * kMiB + 1;
        t.layout.normal = {{"big.bin", fixtures::noise(5 * kMiB + 3, 41)}};
        t.layout.partition0Size = 6 * kMiB;
        t.layout.seed = 43;
        t.bytes = fixtures::buildXci(t.layout);
        return t;
    }();
    return img;
}

struct CancelCase {
    const char* name;
    int row;
    std::string keys;    ///< tokens after the menu navigation
    std::string file;    ///< output file on the SD card
    Bytes (*expected)(); ///< its content afterwards
    bool cancelled;      ///< "Cancelled" shown
    u64 operationScans;  ///< scans made by the operation
};

using testsupport::PrintTo;

class Cancel : public testing::TestWithParam<CancelCase> {};

TEST_P(Cancel, StopsAfterThePointsChunk) {
    const CancelCase& c = GetParam();
    Session s;
    s.cards = {imageCard(cancelImage().bytes)};
    s.keys = keysToRow(c.row) + c.keys;
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(hasLine(s.text, "Cancelled"), c.cancelled) << s.text;
    Bytes got;
    ASSERT_TRUE(s.sd->readWhole(c.file, got)) << c.file;
    Bytes want = c.expected();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The menu's scans (navigation and A) plus the operation's own.
    EXPECT_EQ(s.scans, u64(2 * c.row + 1) + c.operationScans);
}

Bytes rawChunks(size_t n) {
    return head(cancelImage().partition(1), n * kMiB);
}
Bytes p1() {
    return cancelImage().partition(1);
}
Bytes p0() {
    return cancelImage().partition(0);
}
Bytes big() {
    return cancelImage().layout.normal[0].data;
}

INSTANTIATE_TEST_SUITE_P(
    Program, Cancel,
    testing::Values(
        CancelCase{"RawFirstPoint", 9, "A B", programFile("out.bin"), [] { return rawChunks(1); }, true, 1},
        CancelCase{"RawSecondPoint", 9, "A . B", programFile("out.bin"), [] { return rawChunks(11); }, true,
                   2},
        // B at the point of the last chunk: the data is complete and the dump still reports the cancel.
        CancelCase{"RawLastPoint", 9, "A . . B", programFile("out.bin"), p1, true, 3},
        // B held down since the A press is never newly pressed at a progress point.
        CancelCase{"RawHeldB", 9, "A+B B B B", programFile("out.bin"), p1, false, 3},
        // Step 1 cancelled: the dump ends there, partition 1 is not appended.
        CancelCase{"ImageStep1", 0, "A B", programFile("game.xci"), [] { return head(p0(), kMiB); }, true, 1},
        CancelCase{"ImageStep2", 0, "A . B", programFile("game.xci"),
                   [] { return cat(p0(), head(p1(), kMiB)); }, true, 2},
        CancelCase{"Certificate", 4, "A B", programFile("cert.bin"),
                   [] { return cancelImage().certificate(); }, true, 1},
        // The copy checks after the 2nd, 4th and 6th read of its five chunks and three bytes.
        CancelCase{"CopyFirstCheck", 6, "A B", "dump_1/big.bin", [] { return head(big(), 2 * kMiB); }, true,
                   1},
        CancelCase{"CopySecondCheck", 6, "A . B", "dump_1/big.bin", [] { return head(big(), 4 * kMiB); },
                   true, 2},
        CancelCase{"CopyLastCheck", 6, "A . . B", "dump_1/big.bin", big, true, 3}),
    testsupport::caseName);

} // namespace
