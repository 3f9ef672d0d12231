// carddump ls: the offsets and sizes it lists are where the files' bytes are in the image file, in every
// form the image is stored in; only the regions listed are read and checked; names are escaped; the exit
// statuses.
#include <gtest/gtest.h>

#include "support/cases.h"
#include "support/image_files.h"

namespace images_test {
namespace {

using testsupport::PrintTo;

// Compares what carddump ls lists with images whose contents the tests know. LsForms stores an
// image in each form, joins its parts again and cuts every listed file out at its offset. LsChecks
// flips one bit and selects different partitions and files, to see when the damage counts. The
// remaining tests cover the escaping of names, in text and in JSON, and the exit statuses with
// their messages.
class LsForms : public ImageToolTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LsForms, EachFileReadAtItsOffsetIsTheFile) {
    const FormCase& c = GetParam();
    const StoredForm form = storeForm(dir, c);
    const Result r = carddump({"ls", form.path, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["parts"].size(), form.parts.size());
    EXPECT_EQ(doc["key_area"], c.content == Content::KeyAreaCard);
    EXPECT_EQ(doc["kind"], c.content == Content::Partition ? "partition image" : "card image");

    // The bytes on disk, the parts joined, are what every offset counts in.
    Bytes disk;
    for (const fs::path& p : form.parts) {
        const Bytes part = readBytes(p);
        disk.insert(disk.end(), part.begin(), part.end());
    }
    // Stops here if the parts are out of order or incomplete, since every offset below would then
    // be compared with the wrong bytes.
    ASSERT_EQ(disk, form.bytes);
    Tree listed;
    for (const nlohmann::json& p : doc["partitions"]) {
        const std::string partition = p["name"];
        // An entry for the partition itself, so that one without files still counts in the final
        // comparison.
        listed[partition + "/"] = {};
        EXPECT_EQ(p["ok"], true) << partition;
        // Counts from the start of the first part, a key area included, and must land on the
        // partition's own header, which begins with HFS0.
        const size_t at = p["offset"];
        ASSERT_LE(at + 4, disk.size());
        EXPECT_EQ(std::string(disk.begin() + long(at), disk.begin() + long(at) + 4), "HFS0") << partition;
        for (const nlohmann::json& f : p["files"]) {
            const size_t off = f["offset"], size = f["size"];
            // Must hold before the slice below, as iterators past the end of the vector would be
            // undefined behaviour.
            ASSERT_LE(off + size, disk.size()) << f.dump();
            listed[partition + "/" + f["name"].get<std::string>()] =
                Bytes(disk.begin() + long(off), disk.begin() + long(off + size));
            // The hash covers at most the first 0x200 bytes: a file of 700 bytes gives 512, one of
            // 100 bytes gives 100.
            EXPECT_EQ(f["hashed_size"], std::min<size_t>(size, 0x200)) << f.dump();
            EXPECT_EQ(f["ok"], true) << f.dump();
        }
    }
    EXPECT_EQ(listed, form.files);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, LsForms, ::testing::ValuesIn(kForms), testsupport::caseName);

/// A byte of the sample image changed: inside secure/program.dat's hashed region, or just past it.
struct CorruptCase {
    const char* name;
    size_t intoFile; ///< the byte of program.dat changed
    std::vector<std::string> args;
    int status;
    std::string fileLine; ///< how program.dat is listed ("" when it is not)
};

class LsChecks : public ImageToolTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(LsChecks, OnlyTheRegionsListedCount) {
    const CorruptCase& c = GetParam();
    Bytes img = sampleImage();
    // Partition 2 is secure and its file 0 is program.dat. Flipping a bit, rather than storing a
    // fixed value, makes sure that the byte changes.
    img[Layout{img}.fileData(2, 0) + c.intoFile] ^= 0x40;
    writeBytes(dir / "game.xci", img);
    std::vector<std::string> args = {"ls", "game.xci"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = carddump(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // The indent and the space after the name match the file's own row in the listing, not a
    // mention of it elsewhere.
    const size_t line = r.out.find("    program.dat ");
    if (c.fileLine.empty()) {
        EXPECT_EQ(line, std::string::npos) << r.out;
    } else {
        ASSERT_NE(line, std::string::npos) << r.out;
        const std::string shown = r.out.substr(line, r.out.find('\n', line) - line);
        EXPECT_TRUE(shown.ends_with(c.fileLine)) << shown;
    }
    // A single byte was changed, so the closing summary counts either no failure or exactly one.
    EXPECT_NE(r.out.find(c.status == 0 ? "  all " : "1 of "), std::string::npos) << r.out;
}

// Byte 7 lies in the hashed 0x200 bytes, so it fails the listing whenever program.dat is among the
// files listed. The same damage gives status 0 when only normal or secure/meta is selected.
INSTANTIATE_TEST_SUITE_P(
    ImageTool, LsChecks,
    ::testing::Values(
        CorruptCase{"InTheHashedRegion", 7, {}, 1, "FAIL: SHA-256 differs from the header's"},
        CorruptCase{
            "InTheFileSelected", 7, {"secure/program.dat"}, 1, "FAIL: SHA-256 differs from the header's"},
        CorruptCase{"InAnotherPartition", 7, {"normal"}, 0, ""},
        CorruptCase{"InAnotherFile", 7, {"secure/meta"}, 0, ""},
        // The header hashes only the first 0x200 bytes of the file: the rest is never read.
        CorruptCase{"PastTheHashedRegion", 0x300, {}, 0, "ok"}),
    testsupport::caseName);

TEST_F(ImageToolTest, LsShowsNamesEscapedAndTheOffsetsInTheFile) {
    fixtures::XciLayout layout;
    layout.normal = {{"bad\x01name\x7f", fixtures::noise(30, 1)}, {"caf\xc3\xa9", fixtures::noise(20, 2)}};
    layout.secure = {{"s", fixtures::noise(10, 3)}};
    const Bytes img = fixtures::buildXci(layout);
    writeBytes(dir / "game.xci", img);
    const Result text = carddump({"ls", "game.xci", "normal"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("    bad\\x01name\\x7f  30"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("    caf\xc3\xa9"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\x01'), std::string::npos);
    EXPECT_EQ(text.out.find("partition secure"), std::string::npos) << "only normal is listed";
    std::ostringstream offset;
    offset << "0x" << std::hex << Layout{img}.fileData(1, 0);
    // The spaces on both sides keep the offset from matching inside a longer number.
    EXPECT_NE(text.out.find(" " + offset.str() + " "), std::string::npos) << offset.str() << "\n" << text.out;

    // The selection takes the name's raw bytes, not the escaped form that the listing shows.
    const Result json = carddump({"ls", "game.xci", "normal/bad\x01name\x7f", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"bad\\u0001name\\u007f\""), std::string::npos) << json.out;
    ASSERT_EQ(json.json()["partitions"].size(), 1u);
    ASSERT_EQ(json.json()["partitions"][0]["files"].size(), 1u);
    EXPECT_EQ(json.json()["partitions"][0]["files"][0]["offset"], Layout{img}.fileData(1, 0));
}

TEST_F(ImageToolTest, LsExitStatuses) {
    writeBytes(dir / "game.xci", sampleImage());
    writeBytes(dir / "zeros.bin", Bytes(70000, 0));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; ///< on standard error
    };
    // Status 1 is for a file that was read but is no card image; status 2 is for a missing file, a
    // selection the image does not have, or too many arguments. A trailing slash after a partition
    // name is accepted.
    const Case cases[] = {
        {{"ls", "game.xci"}, 0, ""},
        {{"ls", "game.xci", "secure/"}, 0, ""},
        {{"ls", "zeros.bin"}, 1, "not a card image"},
        {{"ls", "missing.xci"}, 2, "missing.xci"},
        {{"ls", "game.xci", "nowhere"}, 2, "the image has no partition nowhere"},
        {{"ls", "game.xci", "secure/nothing"}, 2, "partition secure has no file nothing"},
        {{"ls", "game.xci", "secure", "normal"}, 2, "at most one PARTITION"},
    };
    for (const Case& c : cases) {
        const Result r = carddump(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // These failures leave standard output empty, unlike a hash mismatch, which also ends with
        // status 1 but still prints the listing.
        EXPECT_EQ(r.out.empty(), c.status != 0) << r.out;
    }
}

} // namespace
} // namespace images_test
