// The full image rows end at the first step that does not complete: whatever stopped it (a cancel at any
// progress point, a failed request, read or write, the card pulled out or swapped during or between the
// steps) is the last line before the prompt, step 2 does not follow a step 1 that stopped, and game.xci
// holds exactly the image bytes written before it, with whatever of the certificate they hold blanked by
// the rows without it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/program_cards.h"
#include "support/program_session.h"
#include "support/program_support.h"
#include "support/cases.h"

using namespace progtest;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kP0 = 10 * kMiB + 0x200; // progress points after chunk 0 and after its last chunk
constexpr uint64_t kP1 = 10 * kMiB + 0x400; // the same; its last 0x200 bytes lie past partition 0's end

const TestImage& stopImage(uint64_t seed) {
    auto build = [](uint64_t s) {
        TestImage t;
        t.layout.update = {{"update.bin", fixtures::noise(3000, s + 1)}};
        t.layout.partition0Size = kP0;
        t.layout.partition1Size = kP1;
        t.layout.seed = s;
        t.bytes = fixtures::buildXci(t.layout);
        return t;
    };
    static TestImage first = build(51), second = build(52);
    return seed == 51 ? first : second;
}

struct StopCase {
    const char* name;
    std::string keys; ///< after the A that starts the row
    std::vector<std::string> faults;
    std::string lastLine;         ///< the line above the prompt
    std::optional<uint64_t> kept; ///< image bytes game.xci holds afterwards; none: it does not exist
    bool outputIsDirectory = false;
};

using testsupport::PrintTo;

const std::string kCancelled = "Cancelled";
const std::string kReadError = "fsStorageRead error";
const std::string kNoHandle = "GetGameCardHandle failed";
const std::string kOtherCard = "The game card was removed or replaced since step 1";

const StopCase kStops[] = {
    // B at each progress point of each step; at a step's last point its data is complete, but it was
    // cancelled all the same.
    {"CancelStep1First", "B", {}, kCancelled, kMiB},
    {"CancelStep1Last", ". B", {}, kCancelled, kP0},
    {"CancelStep2First", ". . B", {}, kCancelled, kP0 + kMiB},
    {"CancelStep2Last", ". . . B", {}, kCancelled, kP0 + kP1},
    // The first card-handle request and the first storage session are the partition-zero workaround's.
    {"NoHandleStep1", "", {"card-handle@2"}, kNoHandle, std::nullopt},
    {"NoHandleStep2", "", {"card-handle@3"}, kNoHandle, kP0},
    {"NoStorageStep1", "", {"open-storage@2=d5402"}, "MountGameCard failed d5402", std::nullopt},
    {"NoStorageStep2", "", {"open-storage@3=d5402"}, "MountGameCard failed d5402", kP0},
    {"NoSizeStep1", "", {"storage-size@1=1e02"}, "GetSize failed 1e02", std::nullopt},
    {"NoSizeStep2", "", {"storage-size@2=1e02"}, "GetSize failed 1e02", kP0},
    {"OutputIsADirectory", "", {}, "Failed to open output file!", std::nullopt, true},
    {"ReadFailsStep1", "", {"storage-read@5242880"}, kReadError, 5 * kMiB},
    {"ReadFailsStep2", "", {"storage-read@" + std::to_string(kP0)}, kReadError, kP0 + 10 * kMiB},
    {"SdFullStep1", "", {"sd-free=4000000"}, "fwrite error", 4000000},
    // The SD card fills up within the certificate, and before it.
    {"SdFullInCertificate", "", {"sd-free=29000"}, "fwrite error", 29000},
    {"SdFullBeforeCertificate", "", {"sd-free=28672"}, "fwrite error", 28672},
    {"SdFullStep2", "", {"sd-free=15000000"}, "fwrite error", 15000000},
    // Step 1 reads eleven chunks.
    {"PulledOutStep1", "", {"eject@4"}, kReadError, 3 * kMiB},
    {"PulledOutStep2", "", {"eject@15"}, kReadError, kP0 + 3 * kMiB},
    // Slot actions take effect at the next scan: a progress point.
    {"PulledOutBetweenSteps", ". eject .", {}, kNoHandle, kP0},
    {"SwappedInStep1", "insert:1 .", {}, kReadError, kMiB},
    {"SwappedBetweenSteps", ". insert:1 .", {}, kOtherCard, kP0},
    {"ReinsertedBetweenSteps", ". insert .", {}, kOtherCard, kP0},
    {"SwappedInStep2", ". . insert:1 .", {}, kReadError, kP0 + kMiB},
};

class ImageStop : public testing::TestWithParam<std::tuple<int, StopCase>> {};

TEST_P(ImageStop, LastLineSaysWhyAndTheImageKeepsWhatWasWritten) {
    const auto& [row, c] = GetParam();
    const TestImage& img = stopImage(51);
    Session s;
    s.cards = {imageCard(img.bytes), imageCard(stopImage(52).bytes)};
    s.keys = keysToRow(row) + "A " + c.keys;
    s.faults = c.faults;
    if (c.outputIsDirectory) {
        makeDirs(*s.sd, programFile("game.xci"));
    }
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(s.openStreams, 0u);
    const std::vector<std::string> shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 2u) << s.text;
    EXPECT_EQ(shown.back(), kPrompt) << s.text;
    EXPECT_EQ(shown[shown.size() - 2], c.lastLine) << s.text;
    if (c.kept) {
        const Bytes want =
            row % 2 == 1 ? withCertificateBlanked(img.range(0, *c.kept)) : img.range(0, *c.kept);
        Bytes got;
        ASSERT_TRUE(s.sd->readWhole(programFile("game.xci"), got));
        EXPECT_EQ(got.size(), *c.kept);
        EXPECT_TRUE(got == want) << "game.xci is not the image's first " << *c.kept << " bytes"
                                 << (row % 2 == 1 ? " with the certificate blanked" : "");
    } else if (!c.outputIsDirectory) {
        EXPECT_LT(s.sd->fileSize(programFile("game.xci")), 0) << "game.xci was created";
    }
    EXPECT_LT(s.sd->fileSize(programFile("game.xci1")), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageStop,
                         testing::Combine(testing::Values(0, 1, 2, 3), testing::ValuesIn(kStops)),
                         [](const auto& info) {
                             return "Row" + std::to_string(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The same rows without a fault: "Done!" ends the dump only over the card's whole image (with the
// certificate blanked by the rows without it).
class ImageComplete : public testing::TestWithParam<int> {};

TEST_P(ImageComplete, DoneOverTheWholeImage) {
    const int row = GetParam();
    const TestImage& img = stopImage(51);
    Session s;
    s.cards = {imageCard(img.bytes)};
    s.keys = keysToRow(row) + "A";
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    const bool blank = row % 2 == 1;
    const std::vector<std::string> shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 2u) << s.text;
    if (blank) {
        EXPECT_EQ(shown.back(), "Done!" + kPrompt) << s.text;
    } else {
        EXPECT_EQ(shown.back(), kPrompt) << s.text;
        EXPECT_EQ(shown[shown.size() - 2], "Done!") << s.text;
    }
    const Bytes want = blank ? withCertificateBlanked(img.bytes) : img.bytes;
    Bytes got;
    ASSERT_TRUE(s.sd->readWhole(programFile("game.xci"), got));
    EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Rows, ImageComplete, testing::Values(0, 1, 2, 3));

} // namespace
