// The parts of a split image, one rule for every command: the numbered files of one naming up to the first
// missing number, each but the last of the first part's size; a part after a shorter one (or one longer than
// a full part) is left over from another dump, named and never read; a later part given stands for its image.
#include <gtest/gtest.h>

#include "images/reading/split_image.h"
#include "support/cases.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
using testsupport::PrintTo;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kToolPart = 2147483648; ///< each part the dump tool begins for a FAT32 SD card

struct RuleCase {
    const char* name;
    std::vector<uint64_t> sizes; ///< of game.xci, game.xci1, ...
    size_t count;                ///< the image's parts
    const char* leftOver;        ///< what the left-over parts are said to be ("" for none)
};

class PartRule : public ::testing::TestWithParam<RuleCase> {};

// The rule at the sizes splits take in the field, this tool's own among them.
TEST_P(PartRule, TheImageEndsAtThePartAfterWhichNoneCanFollow) {
    const RuleCase& c = GetParam();
    std::vector<tool::ImagePart> parts;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        parts.push_back({partName(i), c.sizes[i]});
    }
    EXPECT_EQ(tool::imagePartCount(parts), c.count);
    const std::string said = tool::leftOverText(parts, tool::imagePartCount(parts));
    if (*c.leftOver == 0) {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_NE(said.find(c.leftOver), std::string::npos) << said;
        EXPECT_TRUE(said.ends_with(": left over from another dump")) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, PartRule,
    ::testing::Values(
        RuleCase{"OneFile", {5}, 1, ""}, RuleCase{"TenMiB", {10 * kMiB, 10 * kMiB, 3 * kMiB}, 3, ""},
        RuleCase{"OneGiB", {1024 * kMiB, 1024 * kMiB, 1024 * kMiB}, 3, ""},
        RuleCase{"FourGiBLess64KiB", {4294901760, 4294901760, 7}, 3, ""},
        RuleCase{"FourBillion", {4000000000, 4000000000, 4000000000, 1}, 4, ""},
        RuleCase{"JustUnderTwoGiB", {2147483647, 2147483647, 100}, 3, ""},
        RuleCase{"TheToolsOwn", {kToolPart, kToolPart, 1}, 3, ""},
        // The tool's first part holds the first partition whole: it closes up to a chunk past 2 GiB.
        RuleCase{"TheToolsOwnLongFirstPart", {kToolPart + kMiB - 1, kToolPart, kToolPart, 9}, 4, ""},
        RuleCase{
            "PastTheToolsLongestFirstPart",
            {kToolPart + kMiB, kToolPart, 9},
            2,
            "game.xci2 follows game.xci1 of 2147483648 bytes, shorter than a full part (2148532224 bytes"},
        RuleCase{"AfterAShorterPart",
                 {4294901760, 4294901760, 5000, 4294901760},
                 3,
                 "game.xci3 follows game.xci2 of 5000 bytes, shorter than a full part (4294901760 bytes, as "
                 "game.xci)"},
        RuleCase{"AfterAnEmptyPart",
                 {10 * kMiB, 0, 10 * kMiB, 1},
                 2,
                 "game.xci2, game.xci3 follow game.xci1 of 0"},
        RuleCase{"LongerThanTheFirst",
                 {4000000000, 4294901760},
                 1,
                 "game.xci1 follows game.xci, and game.xci1 of 4294901760 bytes is longer"},
        RuleCase{"LongerThanTheFirstInTheMiddle",
                 {10 * kMiB, 10 * kMiB, 11 * kMiB},
                 2,
                 "game.xci2 follows game.xci1, and"}),
    testsupport::caseName);

struct SplitCase {
    const char* name;
    uint64_t part;
    bool checked; ///< small enough for check to read every byte in a test
};

class PartsAlike : public ImageToolTest, public ::testing::WithParamInterface<SplitCase> {};

// Two full parts and a short one read as one image by every command; a part after the short one is named
// as left over by each, and never read.
TEST_P(PartsAlike, EveryCommandReadsThePartsAndNamesALeftOverOne) {
    const uint64_t part = GetParam().part;
    const uint64_t size = 2 * part + 0x10000;
    writeSparseParts(dir, part, size);
    const std::vector<std::string> parts = {"game.xci", "game.xci1", "game.xci2"};
    const std::string trimmed = "already trimmed (" + std::to_string(size) + " bytes)";
    for (const bool leftOver : {false, true}) {
        SCOPED_TRACE(leftOver ? "with a part left over" : "sound");
        if (leftOver) {
            writeBytes(dir / "game.xci3", Bytes(0x20000, 0xAB)); // longer than the short part before it
        }
        const char* named = "game.xci3 follows game.xci2 of 65536 bytes, shorter than a full part";
        Result r = carddump({"info", "game.xci", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.json()["parts"], nlohmann::json(parts));
        EXPECT_EQ(r.json()["size"], size);
        EXPECT_EQ(r.json()["state"], "trimmed");
        EXPECT_EQ(r.err.find(named) != std::string::npos, leftOver) << r.err;
        r = carddump({"ls", "game.xci"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("program.dat"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(named) != std::string::npos, leftOver) << r.err;
        fs::remove_all(dir / "out");
        r = carddump({"extract", "game.xci", "secure", "-o", "out"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(named) != std::string::npos, leftOver) << r.err;
        r = carddump({"trim", "game.xci", "--in-place"});
        if (leftOver) {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(trimmed), std::string::npos) << r.out;
        }
        if (GetParam().checked) {
            r = carddump({"check", "game.xci", "--json"});
            EXPECT_EQ(r.status, leftOver ? 1 : 0) << r.out << r.err;
            const nlohmann::json doc = r.json();
            EXPECT_EQ(doc["parts"], nlohmann::json(parts));
            EXPECT_EQ(doc["size"], size);
            for (const auto& c : doc["checks"]) {
                EXPECT_EQ(c["ok"], !leftOver || c["what"] != "parts") << c;
                if (c["what"] == "parts" && leftOver) {
                    EXPECT_NE(c["detail"].get<std::string>().find(named), std::string::npos) << c;
                }
            }
        }
    }
    EXPECT_EQ(fs::file_size(dir / "game.xci2"), 0x10000u);
    EXPECT_TRUE(readBytes(dir / "game.xci3") == Bytes(0x20000, 0xAB)) << "a left-over part is left alone";
}

INSTANTIATE_TEST_SUITE_P(ImageTool, PartsAlike,
                         ::testing::Values(SplitCase{"TenMiB", 10 * kMiB, true},
                                           SplitCase{"OneGiB", 1024 * kMiB, false},
                                           SplitCase{"FourGiBLess64KiB", 4294901760, false},
                                           SplitCase{"FourBillion", 4000000000, false}),
                         testsupport::caseName);

struct JoinCase {
    const char* name;
    Naming naming;
    std::vector<std::string> given; ///< the paths given to check, parts among them
    const char* image;              ///< the path the one image is shown by
};

class PartsGiven : public ImageToolTest, public ::testing::WithParamInterface<JoinCase> {};

// The paths a shell glob gives (every part) or a later part alone: one image, read from its first part, by
// check as by info and ls.
TEST_P(PartsGiven, JoinTheirFirstPart) {
    const JoinCase& c = GetParam();
    const Bytes img = sampleImage();
    std::vector<fs::path> files;
    storeImage(dir, img, (img.size() + 2) / 3, c.naming, &files);
    ASSERT_EQ(files.size(), 3u);
    Result r = carddump([&] {
        std::vector<std::string> args = {"check", "--json"};
        args.insert(args.end(), c.given.begin(), c.given.end());
        return args;
    }());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json doc = r.json();
    ASSERT_TRUE(doc.is_object()) << "one image: " << r.out;
    EXPECT_EQ(doc["path"], c.image);
    EXPECT_EQ(doc["parts"].size(), 3u) << doc["parts"];
    EXPECT_EQ(doc["size"], img.size());
    for (const char* command : {"info", "ls"}) {
        r = carddump({command, c.given.back(), "--json"});
        EXPECT_EQ(r.status, 0) << command << " " << r.err;
        EXPECT_EQ(r.json()["parts"].size(), 3u) << command << " " << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, PartsGiven,
    ::testing::Values(
        JoinCase{"EveryPart", Naming::Numbered, {"game.xci", "game.xci1", "game.xci2"}, "game.xci"},
        JoinCase{"LaterPartsFirst", Naming::Numbered, {"game.xci2", "game.xci1", "game.xci"}, "game.xci"},
        JoinCase{"ALaterPartAlone", Naming::Numbered, {"game.xci1"}, "game.xci"},
        JoinCase{"XcParts", Naming::Xc, {"game.xc1", "game.xc0", "game.xc2"}, "game.xc0"},
        JoinCase{"FolderParts", Naming::Folder, {"game.xci/01", "game.xci/02"}, "game.xci/00"}),
    testsupport::caseName);

// A file named like a later part with no first part beside it is an image of its own.
TEST_F(ImageToolTest, APartNameWithoutItsFirstPartIsAnImageOfItsOwn) {
    const Bytes img = sampleImage();
    writeBytes(dir / "other1", img);
    Result r = carddump({"check", "other1", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.json()["path"], "other1");
    EXPECT_EQ(r.json()["parts"], nlohmann::json::array({"other1"}));
}

} // namespace
} // namespace images_test
