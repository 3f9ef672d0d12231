// Full image dumps of multi-GiB synthetic cards onto the memory SD card: where the FAT32 rows split the
// image, that the parts always concatenate to the image, and what the exFAT rows do on a FAT32 card.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/cases.h"
#include "os/card.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

constexpr u64 kMiB = 1048576;
constexpr u64 kGiB = 1024 * kMiB;
constexpr u16 kSeed = 77;

struct LargeCase {
    const char* name;
    u64 partition0, partition1;
    int row;
    bool fat32Sd;
    std::vector<std::pair<std::string, u64>> files; ///< the image files in order, with their sizes
    std::vector<std::string> tail;                  ///< the last lines of the screen
};

using testsupport::PrintTo;

class LargeImage : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeImage, PartsConcatenateToTheImage) {
    const LargeCase& c = GetParam();
    hzn::os::SyntheticCardLayout layout;
    layout.partition0Size = c.partition0;
    layout.partition1Size = c.partition1;
    layout.seed = kSeed;
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.sd->options().fat32 = c.fat32Sd;
    s.keys = keysToRow(c.row) + "A";
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), c.tail.size()) << s.text;
    std::vector<std::string> tail(shown.end() - long(c.tail.size()), shown.end());
    std::string tailText;
    for (const auto& l : tail) {
        tailText += l + "\n";
    }
    EXPECT_SCREEN(tailText, c.tail);
    // Each file continues the image where the one before it ended.
    u64 base = 0;
    bool blank = c.row % 2 == 1;
    for (const auto& [name, size] : c.files) {
        hzn::os::MemorySdCard& sd = *s.sd;
        PatternContent want{kSeed, base, 0, 0, hzn::os::syntheticCardHeaders(layout)};
        if (blank && base == 0) {
            want.ffBegin = 28672, want.ffEnd = 29184;
        }
        EXPECT_EQ(checkContent(sd, programFile(name), size, want), "");
        base += size;
    }
    // No further part file was begun.
    EXPECT_LT(s.sd->fileSize(programFile("game.xci" + std::to_string(c.files.size()))), 0);
}

const std::vector<std::string> kFat32Done = {"Step 2/2.. Dump (Game data)", "~Partition size", "Done!",
                                             kPrompt};
const std::vector<std::string> kFat32DoneBlank = {"Step 2/3.. Dump (Game data)", "~Partition size", "Done!",
                                                  "Done!" + kPrompt};

INSTANTIATE_TEST_SUITE_P(
    Program, LargeImage,
    testing::Values(
        // Partition 0 of one chunk, partition 1 of 4 GiB: two full 2 GiB parts and one chunk.
        LargeCase{"Fat32TwoFullParts",
                  kMiB,
                  4 * kGiB,
                  2,
                  true,
                  {{"game.xci", 2 * kGiB}, {"game.xci1", 2 * kGiB}, {"game.xci2", kMiB}},
                  kFat32Done},
        LargeCase{"Fat32TwoFullPartsWithoutCertificate",
                  kMiB,
                  4 * kGiB,
                  3,
                  true,
                  {{"game.xci", 2 * kGiB}, {"game.xci1", 2 * kGiB}, {"game.xci2", kMiB}},
                  kFat32DoneBlank},
        // Partition 0 of one chunk and one byte: game.xci is closed one byte over 2 GiB.
        LargeCase{"Fat32FirstFileOneByteOver",
                  kMiB + 1,
                  2 * kGiB,
                  2,
                  true,
                  {{"game.xci", 2 * kGiB + 1}, {"game.xci1", kMiB}},
                  kFat32Done},
        // An image of exactly 2 GiB fits one file.
        LargeCase{"Fat32SingleFile", kMiB, 2 * kGiB - kMiB, 2, true, {{"game.xci", 2 * kGiB}}, kFat32Done},
        // Partition 0 alone splits in step 1; step 2 continues in the last part step 1 wrote.
        LargeCase{"Fat32SplitInStep1",
                  2 * kGiB + 3 * kMiB,
                  2 * kGiB,
                  2,
                  true,
                  {{"game.xci", 2 * kGiB}, {"game.xci1", 2 * kGiB}, {"game.xci2", 3 * kMiB}},
                  kFat32Done},
        // exFAT rows never split, whatever the size.
        LargeCase{"ExfatSingleFile",
                  kMiB,
                  4 * kGiB,
                  1,
                  false,
                  {{"game.xci", 4 * kGiB + kMiB}},
                  {"Step 2/3.. Dump (Game data)", "~Partition size", "Done!", "Done!" + kPrompt}},
        // An exFAT row on a FAT32 card stops at the size limit and keeps what it wrote.
        LargeCase{"ExfatOnFat32Card",
                  kMiB,
                  4 * kGiB,
                  0,
                  true,
                  {{"game.xci", 4 * kGiB - 1}},
                  {"Step 2/2.. Dump (Game data)", "Partition size = 4294967296", "Dumping 99%",
                   "fwrite error", kPrompt}}),
    testsupport::caseName);

// A part file that cannot be begun at a split ends the step with a message; the parts before it stay.
TEST(LargeImage, PartThatCannotBeCreatedEndsTheStep) {
    hzn::os::SyntheticCardLayout layout;
    layout.partition0Size = kMiB;
    layout.partition1Size = 2 * kGiB + kMiB;
    layout.seed = kSeed;
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.sd->options().fat32 = true;
    makeDirs(*s.sd, programFile("game.xci1"));
    s.keys = keysToRow(2) + "A";
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], "Failed to open output file!") << s.text;
    EXPECT_EQ(shown.back(), kPrompt);
    EXPECT_EQ(checkContent(*s.sd, programFile("game.xci"), 2 * kGiB,
                           {kSeed, 0, 0, 0, hzn::os::syntheticCardHeaders(layout)}),
              "");
}

// A new image starts by removing the part files an earlier dump left: after a dump of a larger card only
// the new dump's own files remain, for the FAT32 rows and the exFAT rows alike. Other names stay.
struct OldPartsCase {
    const char* name;
    int row;
    std::vector<std::pair<std::string, u64>> files; ///< the new image's files with their sizes
};

class OldParts : public testing::TestWithParam<OldPartsCase> {};

TEST_P(OldParts, AreRemovedByTheNextDump) {
    const OldPartsCase& c = GetParam();
    Session s;
    s.sd->options().fat32 = true;
    hzn::os::SyntheticCardLayout large;
    large.partition0Size = kMiB;
    large.partition1Size = 6 * kGiB;
    large.seed = kSeed + 1;
    s.cards = {hzn::os::makeSyntheticCard(large)};
    s.keys = keysToRow(2) + "A";
    s.run();
    ASSERT_EQ(s.sd->fileSize(programFile("game.xci3")), s64(kMiB)) << s.text;
    // A part left after a gap, and names that are no part of an image.
    putFile(*s.sd, programFile("game.xci9"), std::vector<u8>(10, 1));
    putFile(*s.sd, programFile("game.xci01"), std::vector<u8>(10, 2));
    putFile(*s.sd, programFile("game.xci1.bak"), std::vector<u8>(10, 3));
    makeDirs(*s.sd, programFile("game.xci12"));

    hzn::os::SyntheticCardLayout small;
    small.partition0Size = kMiB;
    small.partition1Size = 2 * kGiB;
    small.seed = kSeed;
    s.cards = {hzn::os::makeSyntheticCard(small)};
    s.keys = keysToRow(c.row) + "A";
    s.sd->options().fat32 = c.row >= 2;
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    EXPECT_EQ(lastLine(s.text), c.row % 2 ? "Done!" + kPrompt : kPrompt) << s.text;
    u64 base = 0;
    for (const auto& [name, size] : c.files) {
        PatternContent want{kSeed, base, 0, 0, hzn::os::syntheticCardHeaders(small)};
        if (c.row % 2 && base == 0) {
            want.ffBegin = 28672, want.ffEnd = 29184;
        }
        EXPECT_EQ(checkContent(*s.sd, programFile(name), size, want), "") << name;
        base += size;
    }
    for (size_t n = c.files.size(); n < 10; ++n) {
        EXPECT_LT(s.sd->fileSize(programFile("game.xci" + std::to_string(n))), 0) << "game.xci" << n;
    }
    EXPECT_EQ(s.sd->fileSize(programFile("game.xci01")), 10);
    EXPECT_EQ(s.sd->fileSize(programFile("game.xci1.bak")), 10);
    hzn::os::EntryType type;
    EXPECT_EQ(s.sd->getEntryType(programFile("game.xci12"), type), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Program, OldParts,
    testing::Values(OldPartsCase{"Fat32", 2, {{"game.xci", 2 * kGiB}, {"game.xci1", kMiB}}},
                    OldPartsCase{"Fat32WithoutCertificate", 3, {{"game.xci", 2 * kGiB}, {"game.xci1", kMiB}}},
                    OldPartsCase{"Exfat", 0, {{"game.xci", 2 * kGiB + kMiB}}}),
    testsupport::caseName);

} // namespace
