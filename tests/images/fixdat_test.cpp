// Fixdats: the entries no image matched, written as a DAT that reads back to exactly those entries whatever
// their names hold, under "NAME (fixdat)", and only ever as a whole new file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "images/dat/fixdat.h"
#include "support/cases.h"
#include "support/temp_dir.h"

namespace images_test {
namespace {

namespace fs = std::filesystem;
using namespace cardimages;
using testsupport::PrintTo;

const std::string kMd5(32, 'a'), kSha1(40, 'b');

std::string entryText(const DatRom& r) {
    return r.game + "|" + r.name + "|" + (r.size ? std::to_string(*r.size) : "-") + "|" + r.crc32 + "|" +
           r.md5 + "|" + r.sha1 + "|" + r.sha256;
}

std::vector<std::string> entriesOf(const DatRoms& roms) {
    std::vector<std::string> out;
    roms.forEach([&](const DatRom& r) {
        out.push_back(entryText(r));
        return true;
    });
    return out;
}

std::string fixdatOf(const DatCollection& c) {
    std::string text;
    renderFixdat(c, [&](std::string_view piece) { text += piece; });
    return text;
}

DatRoms reparsed(const std::string& text) {
    DatRoms back;
    std::string err;
    EXPECT_TRUE(parseDat(text, back, err)) << err << "\n" << text;
    return back;
}

struct NameCase {
    const char* name;
    std::string given;    ///< a game's and a rom's name
    std::string readBack; ///< what the fixdat gives back
};

class FixdatNames : public ::testing::TestWithParam<NameCase> {};

// Names are outside input: a fixdat holding them is still well-formed, and gives back what XML can carry.
TEST_P(FixdatNames, ReadBackAsTheyWere) {
    const NameCase& c = GetParam();
    DatRoms roms;
    roms.setHeader({c.given, "", ""});
    roms.add({c.given, c.given, 7, "", kMd5, "", ""});
    roms.add({"plain", c.given + ".xci", std::nullopt, "0123abcd", "", kSha1, ""});
    roms.seal();
    DatCollection dats;
    dats.add("x.dat", std::move(roms));
    const DatRoms back = reparsed(fixdatOf(dats));
    EXPECT_EQ(back.header().name, (c.given.empty() ? "x" : c.readBack) + " (fixdat)");
    const std::vector<std::string> want = {
        entryText({c.readBack, c.readBack, 7, "", kMd5, "", ""}),
        entryText({"plain", c.readBack + ".xci", std::nullopt, "0123abcd", "", kSha1, ""})};
    EXPECT_EQ(entriesOf(back), want);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, FixdatNames,
    ::testing::Values(NameCase{"Markup", "A & B <c> \"d\" 'e' ]]> <!-- --> &amp;",
                               "A & B <c> \"d\" 'e' ]]> <!-- --> &amp;"},
                      // Raw in an attribute they would read back as blanks; as references they stay.
                      NameCase{"LineEndsAndTabs", "a\tb\nc\rd\r\ne", "a\tb\nc\rd\r\ne"},
                      NameCase{"DelAndC1Controls",
                               "a\x7f"
                               "b\u0085c\u009f",
                               "a\x7f"
                               "b\u0085c\u009f"},
                      NameCase{"Unicode", "\u263a \U0001F600 \uFFFD", "\u263a \U0001F600 \uFFFD"},
                      NameCase{"Empty", "", ""},
                      // What XML cannot carry at all is replaced, one U+FFFD per byte at fault.
                      NameCase{"C0Controls",
                               std::string("a\x01"
                                           "b\0c\x1b",
                                           6),
                               "a\uFFFDb\uFFFDc\uFFFD"},
                      NameCase{"NotUtf8",
                               "a\xff"
                               "b\xc3"
                               "c\xe0\x80\x80"
                               "d\xed\xa0\x80"
                               "e",
                               "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe"},
                      NameCase{"NonCharacters",
                               "a\uFFFE"
                               "b\uFFFF",
                               "a\uFFFDb\uFFFD"}),
    testsupport::caseName);

DatRoms parsed(const std::string& text) {
    DatRoms roms;
    std::string err;
    EXPECT_TRUE(parseDat(text, roms, err)) << err;
    return roms;
}

class Fixdat : public ::testing::Test {
  protected:
    void SetUp() override {
        dats.add("dats/one.dat", parsed("<datafile><header><name>One</name></header>"
                                        "<game name=\"a\"><rom name=\"a1\" size=\"1\" md5=\"" +
                                        std::string(32, '1') +
                                        "\"/><rom name=\"a2\" size=\"2\" crc=\"22222222\"/>"
                                        "</game><game name=\"b\"><rom name=\"b\" size=\"3\" sha1=\"" +
                                        std::string(40, '3') + "\"/></game></datafile>"));
        dats.add("dats/two.xml",
                 parsed("<datafile><game name=\"b\"><rom name=\"b\" size=\"3\" sha1=\"" +
                        std::string(40, '3') + "\"/></game><game name=\"c\"><rom name=\"c\" sha256=\"" +
                        std::string(64, '4') + "\"/></game></datafile>"));
        // An image that is a2 of game a: a keeps a1 alone.
        dats.record(dats.match({FormDigests{{}, 2, {"22222222", "", "", ""}}}, "a2"), true);
    }
    std::string path(const std::string& rel) { return (tmp.path() / rel).string(); }

    testsupport::TempDir tmp;
    DatCollection dats;
};

// Every DAT's missing entries in one document, in the DATs' order, each game with only its missing roms.
TEST_F(Fixdat, HoldsEveryDatsMissingEntries) {
    std::string err;
    ASSERT_TRUE(writeFixdat(path("fix.dat"), dats, err)) << err;
    DatRoms back;
    ASSERT_TRUE(loadDat(path("fix.dat"), back, err)) << err;
    EXPECT_EQ(back.header().name, "One + two (fixdat)");
    std::vector<std::string> want;
    for (size_t i = 0; i < dats.size(); i++) {
        dats.forEachMissing(i, [&](const DatRom& r) {
            want.push_back(entryText(r));
            return true;
        });
    }
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(entriesOf(back), want);
}

TEST_F(Fixdat, NothingMissingGivesAnEmptyDat) {
    DatCollection one;
    one.add("one.dat",
            parsed("<datafile><game name=\"a\"><rom size=\"2\" crc=\"22222222\"/></game></datafile>"));
    one.record(one.match({FormDigests{{}, 2, {"22222222", "", "", ""}}}, "x"), true);
    const DatRoms back = reparsed(fixdatOf(one));
    EXPECT_EQ(back.header().name, "one (fixdat)");
    EXPECT_EQ(back.size(), 0u);
}

TEST_F(Fixdat, ExistingOutIsNeverReplaced) {
    std::ofstream(path("fix.dat")) << "mine";
    fs::create_symlink("nowhere", tmp.path() / "link.dat");
    for (const char* out : {"fix.dat", "link.dat"}) {
        std::string err;
        FixdatOutput f;
        EXPECT_FALSE(f.open(path(out), err)) << out;
        EXPECT_NE(err.find("an existing file is never overwritten"), std::string::npos) << err;
    }
    // One that appears between open and write is not replaced either.
    FixdatOutput late;
    std::string err;
    ASSERT_TRUE(late.open(path("late.dat"), err)) << err;
    std::ofstream(path("late.dat")) << "theirs";
    EXPECT_FALSE(late.write(dats, err));
    EXPECT_NE(err.find("an existing file is never overwritten"), std::string::npos) << err;
    std::string text;
    std::getline(std::ifstream(path("fix.dat")), text);
    EXPECT_EQ(text, "mine");
    std::getline(std::ifstream(path("late.dat")), text);
    EXPECT_EQ(text, "theirs");
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.dat"));
    EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
}

// A failed write leaves nothing: no OUT, no temporary file, with an unnamed file or a named one.
TEST_F(Fixdat, FailedWriteLeavesNothing) {
    for (const io::Call fail : {io::Call::Write, io::Call::Sync}) {
        for (const bool unnamed : {true, false}) {
            io::setFaultHook([&](io::Call c) {
                return c == fail ? EIO : c == io::Call::TmpFile && !unnamed ? EOPNOTSUPP : 0;
            });
            std::string err;
            EXPECT_FALSE(writeFixdat(path("fix.dat"), dats, err));
            io::setFaultHook(nullptr);
            EXPECT_NE(err.find(std::strerror(EIO)), std::string::npos) << err;
            EXPECT_TRUE(fs::is_empty(tmp.path())) << io::callName(fail) << unnamed;
        }
    }
}

// A fixdat is one carddump reads: that of a DAT of a million short entries is larger than a DAT could be
// before (64 MiB), and reads back whole.
TEST_F(Fixdat, OfALargeDatReadsBack) {
    constexpr int kEntries = 1000000;
    {
        std::ofstream dat(path("big.dat"));
        dat << "<datafile><header><name>big</name></header>\n";
        for (int i = 0; i < kEntries; i++) {
            dat << "<game name=\"g" << i << "\"><rom size=\"" << i << "\"/></game>\n";
        }
        dat << "</datafile>\n";
    }
    DatRoms roms;
    std::string err;
    ASSERT_TRUE(loadDat(path("big.dat"), roms, err)) << err;
    DatCollection big;
    big.add("big.dat", std::move(roms));
    ASSERT_TRUE(writeFixdat(path("fix.dat"), big, err)) << err;
    EXPECT_GT(fs::file_size(path("fix.dat")), 64u << 20);
    DatRoms back;
    ASSERT_TRUE(loadDat(path("fix.dat"), back, err)) << err;
    ASSERT_EQ(back.size(), size_t(kEntries));
    EXPECT_EQ(back.at(kEntries - 1).game, "g" + std::to_string(kEntries - 1));
    EXPECT_EQ(back.at(kEntries - 1).size, std::uint64_t(kEntries - 1));
}

TEST_F(Fixdat, MissingDirectoryIsAnError) {
    std::string err;
    EXPECT_FALSE(writeFixdat(path("no/such/dir/fix.dat"), dats, err));
    EXPECT_NE(err.find("cannot create"), std::string::npos) << err;
}

} // namespace
} // namespace images_test
