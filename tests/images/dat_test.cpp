// carddump check --dat: matching by content among thousands of entries, the nearest entries when nothing
// matches, and malformed or hostile DAT files refused with status 2.
#include <gtest/gtest.h>

#include "images/dat/dat_file.h"
#include "support/images_support.h"
#include "support/cases.h"

namespace images_test {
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
    for (char& c : sha1) {
        c = char(std::toupper(c));
    }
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
// the nearest entries are shown with what differs.
TEST_F(Dat, ChangedByteOutsideHashedRegionsMatchesNothing) {
    writeDat(20, 2, rom("game.xci", "md5=\"" + digests["md5"].get<std::string>() + "\""));
    Bytes img = readBytes(dir / "game.xci");
    img[Layout{img}.fileData(1, 0) + 0x300] ^= 1;
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"check", "game.xci", "--dat", "test.dat", "--json"});
    EXPECT_EQ(r.status, 1) << r.out;
    const nlohmann::json doc = r.json();
    for (const auto& c : doc["checks"]) {
        EXPECT_TRUE(c["ok"].get<bool>()) << c;
    }
    EXPECT_EQ(doc["dat"]["matched"], false);
    // At most three, the entries of its name first, in the DAT's order; what differs said as a form too.
    const nlohmann::json& nearest = doc["dat"]["nearest"];
    ASSERT_EQ(nearest.size(), 3u) << nearest;
    EXPECT_EQ(nearest[0]["game"], "Game 0");
    EXPECT_EQ(nearest[0]["differs"], "size, md5");
    EXPECT_EQ(nearest[0]["form"], "this image is 512 bytes short of the entry");
    EXPECT_EQ(nearest[1]["game"], "Game 1");
    EXPECT_EQ(nearest[1]["differs"], "md5");
    EXPECT_FALSE(nearest[1].contains("form")) << nearest[1];
    const Result text = carddump({"check", "game.xci", "--dat", "test.dat"});
    EXPECT_NE(text.out.find("dat: no entry matches; nearest:"), std::string::npos) << text.out;
}

// An entry of the image's size that gives no digest is near, and says so rather than that something
// differs.
TEST_F(Dat, SizeOnlyEntryIsNearAndSaysItGivesNoDigest) {
    writeDat(2, 0, rom("size only", ""));
    const Result r = carddump({"check", "game.xci", "--dat", "test.dat"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("    \"Game 0\" rom \"size only\": nothing it gives differs, but it gives no digest "
                         "to compare\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    \"Game 1\" rom \"game.xci\": md5 differs\n"), std::string::npos) << r.out;
}

struct BadDat {
    const char* name;
    std::string text;
    const char* mentions;
};

using testsupport::PrintTo;

class DatRefused : public Dat, public ::testing::WithParamInterface<BadDat> {};

TEST_P(DatRefused, WithStatusTwoAndAMessage) {
    std::ofstream(dir / "bad.dat") << GetParam().text;
    const Result r = carddump({"check", "game.xci", "--dat", "bad.dat"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(GetParam().mentions), std::string::npos) << r.err;
}

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

std::string laughs() {
    std::string t = "<?xml version=\"1.0\"?><!DOCTYPE datafile [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        t += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) {
                s += "&l" + std::to_string(i - 1) + ";";
            }
            return s;
        }() + "\">";
    }
    return t +
           "]><datafile><game name=\"&l9;\"><rom name=\"x\" size=\"1\" crc=\"zzzzzzzz\"/></game></datafile>";
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatRefused,
    ::testing::Values(
        BadDat{"NotXml", "this is not XML <", "not well-formed XML"},
        BadDat{"Empty", "", "bad.dat: empty: no XML document in it"},
        BadDat{"OnlyBlanks", " \n", "not well-formed XML at byte 2: no element found"},
        BadDat{"Unclosed", "<datafile><game name=\"a\">", "not well-formed XML"},
        BadDat{"NoDatafile", "<catalog><game/></catalog>", "no <datafile>"},
        // Entities are never expanded: a DAT that declares one is refused.
        BadDat{"BillionLaughs", laughs(), "entities are never expanded"},
        BadDat{"UnusedEntity",
               "<!DOCTYPE datafile [<!ENTITY e \"x\">]><datafile><game name=\"g\"><rom name=\"r\" "
               "crc=\"01234567\"/></game></datafile>",
               "entities are never expanded"},
        BadDat{"UndeclaredEntity", "<datafile><game name=\"&e;\"><rom crc=\"01234567\"/></game></datafile>",
               "not well-formed XML"},
        // The parser's own memory stays bounded: by the nesting, and by the markup it must hold whole.
        BadDat{"DeepNesting", "<datafile>" + repeated("<a>", 300) + repeated("</a>", 300) + "</datafile>",
               "elements nested more than 256 deep"},
        BadDat{"HugeTag", "<datafile><game name=\"" + std::string(3 << 20, 'g') + "\"/></datafile>",
               "markup of more than 1048576 bytes at byte 10"},
        BadDat{"HugeComment", "<datafile><!--" + std::string(3 << 20, 'c') + "--></datafile>",
               "markup of more than 1048576 bytes at byte 10"},
        // clrmamepro's text format, bounded alike.
        BadDat{"TextUnclosed", "clrmamepro ( name \"x\" )\ngame ( name \"g\"\n",
               "bad.dat: the block \"game\" begun at line 2"},
        BadDat{"TextUnclosedString", "game ( name \"g )", "bad.dat: a string begun at line 1 is not closed"},
        BadDat{"TextStrayClose", "game ( name g ) )", "bad.dat: line 1: \")\" without a \"(\" before it"},
        BadDat{"TextDeepNesting", "game ( " + repeated("a ( ", 300),
               "line 1: blocks nested more than 256 deep"},
        BadDat{"TextHugeWord", "game ( name " + std::string(3 << 20, 'g') + " )",
               "line 1: a word or string of more than 1048576 bytes"},
        BadDat{"ZipCutShort", std::string("PK\x03\x04", 4) + "cut", "bad.dat: Truncated ZIP file header"},
        BadDat{"InvalidUtf8", "<datafile><game name=\"\xff\"/></datafile>", "not well-formed XML at byte"}),
    testsupport::caseName);

struct GoodDat {
    const char* name;
    std::string before, after; ///< DAT text around the game whose rom matches the image
    const char* game;          ///< the game's name as the match names it
};

class DatAccepted : public Dat, public ::testing::WithParamInterface<GoodDat> {};

// The shapes DAT files come in: declarations, a DTD named but never fetched, comments, other elements
// around the entries, escaped names, <machine> entries; roms outside a game or deeper are not entries.
TEST_P(DatAccepted, FindsTheEntry) {
    const std::string md5 = digests["md5"];
    std::ofstream(dir / "good.dat") << GetParam().before << rom("game.xci", "md5=\"" + md5 + "\"")
                                    << GetParam().after;
    const Result r = carddump({"check", "game.xci", "--dat", "good.dat", "--json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(r.out.empty()) << r.err;
    EXPECT_EQ(r.json()["dat"]["game"], GetParam().game) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatAccepted,
    ::testing::Values(
        GoodDat{
            "Logiqx",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM "
            "Management Datafile//EN\" \"http://www.logiqx.com/Dats/datafile.dtd\">\n<datafile>\n\t<header>"
            "<name>x</name><clrmamepro forcenodump=\"required\"/></header>\n\t<!-- a comment -->\n\t"
            "<game name=\"A &amp; B (World) &#x263A;\">\n\t\t<description>A &lt;B&gt;</description>\n\t\t",
            "\n\t</game>\n</datafile>\n", "A & B (World) \u263A"},
        GoodDat{"Machine", "<datafile><machine name=\"m\"><![CDATA[ <rom/> ]]>", "</machine></datafile>",
                "m"},
        GoodDat{"AfterIgnoredRoms",
                "<datafile><rom name=\"game.xci\" md5=\"00000000000000000000000000000000\"/><game name=\"x\">"
                "<part><rom md5=\"00000000000000000000000000000000\"/></part></game><game name=\"y\">",
                "</game></datafile>", "y"},
        GoodDat{"GameWithoutName", "<datafile><game>", "</game></datafile>", ""},
        GoodDat{"DeepInsideHeader",
                "<datafile><header>" + repeated("<a>", 200) + repeated("</a>", 200) +
                    "</header><game name=\"g\">",
                "</game></datafile>", "g"}),
    testsupport::caseName);

// The entries come back as the DAT gives them, whatever each leaves out, in their order and with their game.
TEST(DatEntries, ComeBackAsGiven) {
    using cardimages::DatRom;
    const std::string sha256(64, 'a');
    const std::string text =
        "<datafile><game name=\"one\"><rom name=\"a\" size=\"0\"/><rom size=\"18446744073709551615\" "
        "crc=\"ABCDEF01\" md5=\"0123456789abcdef0123456789ABCDEF\"/></game><game name=\"one\"/>"
        "<machine name=\"two\"><rom name=\"b\" sha1=\"00000000000000000000000000000000000000ff\" sha256=\"" +
        sha256 + "\"/></machine><game name=\"one\"><rom name=\"c\" size=\"300\"/></game></datafile>";
    cardimages::DatRoms roms;
    std::string err;
    ASSERT_TRUE(cardimages::parseDat(text, roms, err)) << err;
    const std::vector<DatRom> want = {
        {"one", "a", 0, "", "", "", ""},
        {"one", "", 18446744073709551615ull, "abcdef01", "0123456789abcdef0123456789abcdef", "", ""},
        {"two", "b", std::nullopt, "", "", "00000000000000000000000000000000000000ff", sha256},
        {"one", "c", 300, "", "", "", ""}};
    std::vector<DatRom> got;
    roms.forEach([&](const DatRom& r) {
        got.push_back(r);
        return true;
    });
    EXPECT_EQ(roms.size(), want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].game, want[i].game) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].crc32 + got[i].md5 + got[i].sha1 + got[i].sha256,
                  want[i].crc32 + want[i].md5 + want[i].sha1 + want[i].sha256)
            << i;
    }
}

TEST_F(Dat, MissingOrHugeDatIsRefused) {
    Result r = carddump({"check", "game.xci", "--dat", "missing.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("missing.dat"), std::string::npos);
    {
        std::ofstream big(dir / "big.dat");
        big.seekp(std::streamoff(1) << 30); // sparse: more than the bound, taking no room
        big << 'x';
    }
    r = carddump({"check", "game.xci", "--dat", "big.dat"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
}

// What a DAT leaves out is told, and the rest is used: an entry that cannot be read is a warning (the image
// still matches the entry beside it, status 0); a file of a --dat directory that cannot be read is a warning
// before any image is checked, the image is checked against the others, and the run ends with status 2.
TEST_F(Dat, WhatADatLeavesOutIsToldAndTheRestUsed) {
    const std::string md5 = digests["md5"];
    fs::create_directories(dir / "dats");
    std::ofstream(dir / "dats/good.dat")
        << "<datafile>\n<game name=\"g\">\n<rom name=\"x\" size=\"0x1g\"/>\n"
        << rom("game.xci", "md5=\" " + md5 + " \"") << "\n</game></datafile>\n";
    Result r = carddump({"check", "game.xci", "--dat", "dats/good.dat", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.json()["dat"]["rom"], "game.xci") << r.out;
    EXPECT_EQ(r.err,
              "carddump: warning: dats/good.dat: line 3: entry \"g\" rom \"x\": size \"0x1g\" is not a "
              "number; left out\n");

    std::ofstream(dir / "dats/bad.dat") << "<datafile><game>";
    r = carddump({"check", "game.xci", "--dat", "dats", "--json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.json()["dat"]["rom"], "game.xci") << r.out;
    EXPECT_NE(r.err.find("carddump: warning: dats/bad.dat: not well-formed XML"), std::string::npos) << r.err;
}

} // namespace
} // namespace images_test
