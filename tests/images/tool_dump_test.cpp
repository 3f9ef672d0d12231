// The dumps the tool itself makes, run headless: every full-image row, exFAT and FAT32, of an image built by
// the tests' own builder, of the demo card, of synthetic cards and of card directories, passes check; the
// rows without certificate show it blanked.
#include <gtest/gtest.h>

#include "support/images_support.h"
#include "support/cases.h"

namespace images_test {
namespace {

struct DumpCase {
    const char* name;
    bool demoCard;
    int row;                    ///< 0 with certificate, 1 without, 2 and 3 the same split for FAT32
    const char* card = nullptr; ///< a --card argument instead of the builder's image or the demo card
};

using testsupport::PrintTo;

class ToolDump : public ImageToolTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(ToolDump, PassesCheck) {
    const DumpCase& c = GetParam();
    std::vector<std::string> args = {"--sd", "sd"};
    if (c.card && std::string(c.card) == "carddir") {
        // A card directory: small, empty and nested files (the nested ones are not in the image).
        for (const char* d : {"update", "normal/nested/deeper", "secure"}) {
            fs::create_directories(dir / "carddir" / d);
        }
        writeBytes(dir / "carddir/update/u.bin", fixtures::noise(700, 1));
        writeBytes(dir / "carddir/normal/empty", {});
        writeBytes(dir / "carddir/normal/nested/deeper/x", fixtures::noise(10, 2));
        writeBytes(dir / "carddir/secure/program.dat", fixtures::noise(300001, 3));
        writeBytes(dir / "carddir/secure/empty too", {});
    }
    if (c.card) {
        args.insert(args.end(), {"--card", c.card});
    } else if (!c.demoCard) {
        writeBytes(dir / "card.xci", sampleImage());
        args.insert(args.end(), {"--card", "card.xci"});
    }
    if (c.row >= 2) {
        args.push_back("--sd-fat32");
    }
    std::string keys;
    for (int i = 0; i < c.row; ++i) {
        keys += "LDOWN . ";
    }
    args.insert(args.end(), {"--keys", keys + "A"});
    const Result dump = carddump(args);
    ASSERT_EQ(dump.status, 0) << dump.err;
    ASSERT_NE(dump.out.find("Done!"), std::string::npos) << dump.out;

    const fs::path image = dir / "sd/switch/carddump/game.xci";
    const Result r = carddump({"check", image.string(), "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["state"], "trimmed");
    EXPECT_EQ(doc["certificate"], c.row % 2 == 1 ? "blanked" : "present");
    EXPECT_GT(doc["checks"].size(), 5u);
    if (!c.demoCard && !c.card && c.row % 2 == 0) { // a dump with certificate is the card image itself
        EXPECT_EQ(doc["digests"]["sha256"], sumOf("sha256sum", dir / "card.xci"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, ToolDump,
    ::testing::Values(
        DumpCase{"ImageWithCertificate", false, 0}, DumpCase{"ImageWithoutCertificate", false, 1},
        DumpCase{"ImageFat32WithCertificate", false, 2}, DumpCase{"ImageFat32WithoutCertificate", false, 3},
        DumpCase{"DemoWithCertificate", true, 0}, DumpCase{"DemoWithoutCertificate", true, 1},
        DumpCase{"DemoFat32", true, 2}, DumpCase{"SyntheticWithCertificate", false, 0, "synthetic:3M:4"},
        DumpCase{"CardDirectoryWithCertificate", false, 0, "carddir"},
        DumpCase{"CardDirectoryFat32WithoutCertificate", false, 3, "carddir"},
        DumpCase{"SyntheticFat32WithoutCertificate", false, 3, "synthetic:1M"}),
    testsupport::caseName);

} // namespace
} // namespace images_test
