// carddump check --dat: matching by content among thousands of entries, the nearest entries when nothing
// matches, and malformed or hostile DAT files refused with status 2.
#include <gtest/gtest.h>

#include "imagetool_support.h"

namespace imagetool_test {
namespace {

class Dat : public ImageToolTest {
  protected:
    void SetUp() override {
        ImageToolTest::SetUp();
        writeBytes(dir / "game.xci", sampleImage());
        digests = carddump({"check", "game.xci", "--json"}).json()["digests"];
        size = fs::file_size(dir / "game.xci");
    }

    /// A DAT of `count` entries of made-up digests (half of them of the image's size), with `extra` rom
    /// lines in the game at position `at`.
    void writeDat(int count, int at, const std::string& extra) {
        std::string t = "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>test</name></header>\n";
        for (int i = 0; i < count; ++i) {
            char md5[33];
            std::snprintf(md5, sizeof md5, "%032x", i);
            t += "<game name=\"Game " + std::to_string(i) + "\"><rom name=\"game.xci\" size=\"" +
                 std::to_string(i % 2 ? size : size + 512) + "\" md5=\"" + md5 + "\"/>" +
                 (i == at ? extra : "") + "</game>\n";
        }
        t += "</datafile>\n";
        std::ofstream(dir / "test.dat") << t;
    }

    std::string rom(const std::string& name, const std::string& attrs) {
        return "<rom name=\"" + name + "\" size=\"" + std::to_string(size) + "\" " + attrs + "/>";
    }

    nlohmann::json digests;
    uint64_t size = 0;
};

TEST_F(Dat, MatchesByContentAmongThousandsOfEntries) {
    const std::string d = "crc=\"" + digests["crc32"].get<std::string>() + "\" md5=\"" +
                          digests["md5"].get<std::string>() + "\" sha1=\"" +
                          digests["sha1"].get<std::string>() + "\" sha256=\"" +
                          digests["sha256"].get<std::string>() + "\"";
    writeDat(5000, 3210, rom("Some Other Name.xci", d));
    const Result r = carddump({"check", "game.xci", "--dat", "test.dat", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json doc = r.json();
    EXPECT_EQ(doc["dat"]["matched"], true);
    EXPECT_EQ(doc["dat"]["game"], "Game 3210");
    EXPECT_EQ(doc["dat"]["rom"], "Some Other Name.xci");
    const Result text = carddump({"check", "game.xci", "--dat", "test.dat"});
    EXPECT_NE(text.out.find("dat: matches \"Game 3210\" rom \"Some Other Name.xci\""), std::string::npos)
        << text.out;
}

// Digests may be upper case, and an entry may give only some of them; every one it gives must agree.
TEST_F(Dat, EveryDigestGivenMustAgree) {
    std::string sha1 = digests["sha1"];
    for (char& c : sha1)
        c = char(std::toupper(c));
    std::string wrongCrc = digests["crc32"];
    wrongCrc[0] = wrongCrc[0] == '0' ? '1' : '0';
    writeDat(10, 4,
             rom("wrong crc", "sha1=\"" + sha1 + "\" crc=\"" + wrongCrc + "\"") + rom("no digest", "") +
                 rom("sha1 only", "sha1=\"" + sha1 + "\""));
    const Result r = carddump({"check", "game.xci", "--dat", "test.dat", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.json()["dat"]["rom"], "sha1 only");
}

// A byte changed outside every hashed region passes the card's own checks, but no entry matches any more;
// the entries of the same size or the same name are shown with what differs.
TEST_F(Dat, ChangedByteOutsideHashedRegionsMatchesNothing) {
    writeDat(20, 2, rom("game.xci", "md5=\"" + digests["md5"].get<std::string>() + "\""));
    Bytes img = readBytes(dir / "game.xci");
    img[Layout{img}.fileData(1, 0) + 0x300] ^= 1;
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--dat", "test.dat", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    const nlohmann::json doc = r.json();
    for (const auto& c : doc["checks"])
        EXPECT_TRUE(c["ok"].get<bool>()) << c;
    EXPECT_EQ(doc["dat"]["matched"], false);
    ASSERT_FALSE(doc["dat"]["nearest"].empty());
    EXPECT_EQ(doc["dat"]["nearest"][0]["differs"], "md5");
    const Result text = carddump({"check", "game.xci", "--dat", "test.dat"});
    EXPECT_NE(text.out.find("dat: no entry matches; nearest:"), std::string::npos) << text.out;
}

struct BadDat {
    const char* name;
    std::string text;
    const char* mentions;
};

void PrintTo(const BadDat& b, std::ostream* os) {
    *os << b.name;
}

class DatRefused : public Dat, public ::testing::WithParamInterface<BadDat> {};

TEST_P(DatRefused, WithStatusTwoAndAMessage) {
    std::ofstream(dir / "bad.dat") << GetParam().text;
    const Result r = carddump({"check", "game.xci", "--dat", "bad.dat"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
}

std::string laughs() {
    std::string t = "<?xml version=\"1.0\"?><!DOCTYPE datafile [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i)
        t += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k)
                s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "\">";
    return t +
           "]><datafile><game name=\"&l9;\"><rom name=\"x\" size=\"1\" crc=\"zzzzzzzz\"/></game></datafile>";
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatRefused,
    ::testing::Values(
        BadDat{"NotXml", "this is not XML <", "not well-formed XML"},
        BadDat{"Unclosed", "<datafile><game name=\"a\">", "not well-formed XML"},
        BadDat{"NoDatafile", "<catalog><game/></catalog>", "no <datafile>"},
        BadDat{"BadCrc", "<datafile><game name=\"g\"><rom name=\"r\" crc=\"12345\"/></game></datafile>",
               "crc \"12345\" is not 8 hexadecimal digits"},
        BadDat{"BadMd5", "<datafile><game name=\"g\"><rom md5=\"xyz\"/></game></datafile>", "md5"},
        BadDat{"BadSize", "<datafile><game name=\"g\"><rom size=\"-1\"/></game></datafile>",
               "size \"-1\" is not a number"},
        // Entities are never expanded: the entity stays text and the bad digest is refused.
        BadDat{"BillionLaughs", laughs(), "zzzzzzzz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dat, MissingOrHugeDatIsRefused) {
    Result r = carddump({"check", "game.xci", "--dat", "missing.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing.dat"), std::string::npos);
    {
        std::ofstream big(dir / "big.dat");
        big.seekp(std::streamoff(65 << 20));
        big << 'x';
    }
    r = carddump({"check", "game.xci", "--dat", "big.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
}

} // namespace
} // namespace imagetool_test
