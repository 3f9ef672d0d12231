// DAT files as a collection: the header's name, matching an image in any of its forms, the tallies of
// have/bad/unknown/missing over several DATs (the same in every order), and directories of DAT files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "images/dat/dat_collection.h"
#include "support/cases.h"
#include "support/temp_dir.h"

namespace images_test {
namespace {

namespace fs = std::filesystem;
using namespace cardimages;
using testsupport::PrintTo;

std::string hex(unsigned long long v, int digits) {
    char b[80];
    std::snprintf(b, sizeof b, "%0*llx", digits, v);
    return b;
}

/// Made-up digests, different for every `n` in each of the four.
Digests fakeDigests(unsigned n) {
    return {hex(0x10000000 + n, 8), hex(0x20000000 + n, 32), hex(0x30000000 + n, 40),
            hex(0x40000000 + n, 64)};
}

FormDigests form(std::vector<FormChange> changes, std::uint64_t size, unsigned n) {
    return {std::move(changes), size, fakeDigests(n)};
}

/// A rom line giving the size and the digests named in `which` ("c", "m", "s", "S": crc, md5, sha1, sha256).
std::string rom(const std::string& name, std::optional<std::uint64_t> size, unsigned n,
                const std::string& which = "m") {
    const Digests d = fakeDigests(n);
    std::string t = "<rom name=\"" + name + "\"";
    if (size) {
        t += " size=\"" + std::to_string(*size) + "\"";
    }
    if (which.find('c') != std::string::npos) {
        t += " crc=\"" + d.crc32 + "\"";
    }
    if (which.find('m') != std::string::npos) {
        t += " md5=\"" + d.md5 + "\"";
    }
    if (which.find('s') != std::string::npos) {
        t += " sha1=\"" + d.sha1 + "\"";
    }
    if (which.find('S') != std::string::npos) {
        t += " sha256=\"" + d.sha256 + "\"";
    }
    return t + "/>";
}

std::string game(const std::string& name, const std::string& roms) {
    return "<game name=\"" + name + "\">" + roms + "</game>";
}

std::string datText(const std::string& header, const std::string& games) {
    return "<?xml version=\"1.0\"?>\n<datafile>" + header + games + "</datafile>\n";
}

DatRoms parsed(const std::string& text) {
    DatRoms roms;
    std::string err;
    EXPECT_TRUE(parseDat(text, roms, err)) << err;
    return roms;
}

struct HeaderCase {
    const char* name;
    std::string text;
    DatHeader want;
};

class DatHeaderRead : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DatHeaderRead, KeepsNameDescriptionAndVersion) {
    const DatRoms roms = parsed(GetParam().text);
    EXPECT_EQ(roms.header().name, GetParam().want.name);
    EXPECT_EQ(roms.header().description, GetParam().want.description);
    EXPECT_EQ(roms.header().version, GetParam().want.version);
    EXPECT_EQ(roms.size(), 1u);
}

const std::string kOneGame = game("g", rom("r", 1, 1));

INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatHeaderRead,
    ::testing::Values(
        HeaderCase{"Logiqx",
                   datText("<header><name>Console - Cards</name><description>Console - Cards (2026)"
                           "</description><version>20260101-000000</version><author>x</author></header>",
                           kOneGame),
                   {"Console - Cards", "Console - Cards (2026)", "20260101-000000"}},
        HeaderCase{"EscapedAndSplitByComment",
                   datText("<header><name>A &amp; B<!-- c --> &#x263A;</name></header>", kOneGame),
                   {"A & B \u263A", "", ""}},
        HeaderCase{"NoHeader", datText("", kOneGame), {"", "", ""}},
        // Only the first header counts, and only its own fields: not a game's <description>.
        HeaderCase{"FirstHeaderOnly",
                   datText("<header><name>first</name></header>" +
                               game("g", "<description>d</description>" + rom("r", 1, 1)) +
                               "<header><name>second</name><version>2</version></header>",
                           ""),
                   {"first", "", ""}}),
    testsupport::caseName);

TEST(DatHeaderRead, HugeFieldIsRefused) {
    DatRoms roms;
    std::string err;
    const std::string name(1100000, 'n');
    EXPECT_FALSE(parseDat(datText("<header><name>" + name + "</name></header>", kOneGame), roms, err));
    EXPECT_NE(err.find("a header field of more than 1048576 bytes"), std::string::npos) << err;
}

// ---- Matching over forms ----

constexpr std::uint64_t kTrimmed = 0x1b4b400, kFull = 952ull << 20;

/// A trimmed image with a certificate: the image as it is, with its certificate blanked, and padded full.
const std::vector<FormDigests> kForms = {
    form({}, kTrimmed, 1), form({FormChange::CertificateBlanked}, kTrimmed, 2),
    form({FormChange::Full}, kFull, 3), form({FormChange::Full, FormChange::CertificateBlanked}, kFull, 4)};

struct MatchCase {
    const char* name;
    std::string games;
    const char* game; ///< "" when nothing matches
    std::vector<FormChange> form;
    std::string nearest; ///< "game: differs; ..." when nothing matches
};

class FormMatch : public ::testing::TestWithParam<MatchCase> {};

std::string nearestText(const DatResult& r) {
    std::string s;
    for (const DatNear& n : r.nearest) {
        s += (s.empty() ? "" : "; ") + n.rom.game + ": " + n.differs;
    }
    return s;
}

TEST_P(FormMatch, TakesTheEntryAndNamesTheForm) {
    const MatchCase& c = GetParam();
    const DatRoms roms = parsed(datText("", c.games));
    for (const bool sealed : {true, false}) {
        DatRoms r = roms;
        if (!sealed) {
            r.add({"zz unsealed", "", std::nullopt, "", "", "", ""}); // lookups now scan
        }
        const DatResult res = matchDatForms(r, kForms, "dir/game.xci");
        EXPECT_EQ(res.match ? res.match->game : "", c.game) << sealed;
        EXPECT_EQ(formName(res.form), formName(c.form)) << sealed;
        EXPECT_EQ(nearestText(res), c.nearest) << sealed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, FormMatch,
    ::testing::Values(
        MatchCase{"AsIs", game("a", rom("x", kTrimmed, 1, "cmsS")), "a", {}, ""},
        // A trimmed dump matches the DAT's entry of the full image, without ever being padded on disk.
        MatchCase{
            "TrimmedMatchesFullEntry", game("a", rom("x", kFull, 3, "cms")), "a", {FormChange::Full}, ""},
        MatchCase{"FullWithCertificateBlanked",
                  game("a", rom("y", kFull, 4, "s")),
                  "a",
                  {FormChange::Full, FormChange::CertificateBlanked},
                  ""},
        // The image as it is wins over any other form, whatever the DAT's order.
        MatchCase{"AsIsPreferred",
                  game("blanked", rom("x", kTrimmed, 2)) + game("as is", rom("y", kTrimmed, 1)),
                  "as is",
                  {},
                  ""},
        MatchCase{"NoSizeMatchesByDigest",
                  game("a", rom("x", std::nullopt, 2, "S")),
                  "a",
                  {FormChange::CertificateBlanked},
                  ""},
        // A digest of one form and the size of another is no match.
        MatchCase{
            "DigestOfOneFormSizeOfAnother", game("a", rom("x", kFull, 1, "cm")), "", {}, "a: crc32, md5"},
        // Every digest an entry gives must agree, not just one.
        MatchCase{"OneDigestDiffers",
                  game("wrong sha1", "<rom size=\"" + std::to_string(kTrimmed) + "\" md5=\"" +
                                         fakeDigests(1).md5 + "\" sha1=\"" + fakeDigests(9).sha1 + "\"/>") +
                      game("a", rom("x", kTrimmed, 1, "c")),
                  "a",
                  {},
                  ""},
        MatchCase{"NoDigestMatchesNothing",
                  game("same size", "<rom name=\"q\" size=\"" + std::to_string(kFull) + "\"/>") +
                      game("same name", rom("game.xci", 5, 7)) + game("other", rom("other", 5, 8)),
                  "",
                  {},
                  "same name: size, md5; same size: no digest to compare"}),
    testsupport::caseName);

// Names are filed under 32 bits of their hash: an entry of another name filed alike is no nearest entry by
// name, with the index sealed, scanned after an add, or sealed again.
TEST(FormMatch, NearestByNameIsOfThatName) {
    const std::string mine = "n296006.xci", other = "n157538.xci";
    ASSERT_EQ(std::uint32_t(nameKey(mine)), std::uint32_t(nameKey(other)));
    ASSERT_NE(nameKey(mine), nameKey(other));
    DatRoms roms = parsed(datText("", game("other", rom(other, 5, 7)) + game("mine", rom(mine, 5, 8))));
    for (const char* state : {"sealed", "scanned", "sealed again"}) {
        if (state != std::string("sealed")) {
            roms.add({"zz", "", std::nullopt, "", "", "", ""});
        }
        if (state == std::string("sealed again")) {
            roms.seal();
        }
        EXPECT_EQ(nearestText(matchDatForms(roms, kForms, "dir/" + mine)), "mine: size, md5") << state;
        EXPECT_EQ(nearestText(matchDatForms(roms, kForms, other)), "other: size, md5") << state;
    }
}

// The entry is the first of its DAT that a form matches, and nearest are the first few of the image's name,
// then of a form's digest, then of a form's size, in the DAT's order: with the index sealed or scanned, over
// thousands of entries of few distinct sizes and digests, the results are the same as a plain scan of every
// entry.
TEST(FormMatch, IndexAgreesWithAScanOfEveryEntry) {
    std::mt19937 rng(7);
    const std::uint64_t sizes[] = {kTrimmed, kFull, 1000};
    std::string games;
    for (int i = 0; i < 3000; i++) {
        const std::string which = std::string("cmsS").substr(rng() % 4, 1 + rng() % 2);
        games += game("g" + std::to_string(i % 700),
                      rom(i % 5 ? "r" : "game.xci",
                          i % 9 ? std::optional<std::uint64_t>(sizes[rng() % 3]) : std::nullopt,
                          unsigned(rng() % 60), which));
    }
    DatRoms sealed = parsed(datText("", games));
    DatRoms scanned = sealed;
    scanned.add({"zz", "", std::nullopt, "", "", "", ""});
    std::vector<DatRom> entries;
    sealed.forEach([&](const DatRom& r) {
        entries.push_back(r);
        return true;
    });
    for (unsigned n = 0; n < 70; n++) {
        const std::vector<FormDigests> forms = {form({}, sizes[n % 3], n),
                                                form({FormChange::Trimmed}, sizes[(n + 1) % 3], n + 1)};
        // The reference: every entry in order, each form in order.
        std::optional<DatRom> want;
        std::vector<FormChange> wantForm;
        std::vector<size_t> wantAll;
        // Nearest: the entries of the image's name, then those sharing a form's digest, then those of a
        // form's size, each once, three at most.
        std::vector<size_t> near;
        auto take = [&](size_t i) {
            if (near.size() < 3 && std::find(near.begin(), near.end(), i) == near.end()) {
                near.push_back(i);
            }
        };
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].name == "game.xci") {
                take(i);
            }
        }
        for (const FormDigests& f : forms) {
            for (const auto& [mine, its] :
                 {std::pair(&DatRom::crc32, &Digests::crc32), std::pair(&DatRom::md5, &Digests::md5),
                  std::pair(&DatRom::sha1, &Digests::sha1), std::pair(&DatRom::sha256, &Digests::sha256)}) {
                for (size_t i = 0; i < entries.size(); i++) {
                    if (!(entries[i].*mine).empty() && entries[i].*mine == f.digests.*its) {
                        take(i);
                    }
                }
            }
        }
        for (const FormDigests& f : forms) {
            for (size_t i = 0; i < entries.size(); i++) {
                if (entries[i].size == f.size) {
                    take(i);
                }
            }
        }
        std::string wantNearest;
        for (const size_t i : near) {
            wantNearest += entries[i].game + "/" + entries[i].name + "/" + entries[i].md5 + " ";
        }
        for (const FormDigests& f : forms) {
            for (size_t i = 0; i < entries.size(); i++) {
                if (entryMatches(entries[i], f)) {
                    if (!want) {
                        want = entries[i];
                        wantForm = f.changes;
                    }
                    wantAll.push_back(i);
                }
            }
        }
        std::sort(wantAll.begin(), wantAll.end());
        wantAll.erase(std::unique(wantAll.begin(), wantAll.end()), wantAll.end());
        for (const DatRoms* roms : {&sealed, &scanned}) {
            const DatResult got = matchDatForms(*roms, forms, "game.xci");
            ASSERT_EQ(got.match.has_value(), want.has_value()) << n;
            if (want) {
                EXPECT_EQ(got.match->game + "/" + got.match->md5 + got.match->crc32,
                          want->game + "/" + want->md5 + want->crc32)
                    << n;
                EXPECT_EQ(formName(got.form), formName(wantForm)) << n;
            } else {
                std::string nearest;
                for (const DatNear& near : got.nearest) {
                    nearest += near.rom.game + "/" + near.rom.name + "/" + near.rom.md5 + " ";
                }
                EXPECT_EQ(nearest, wantNearest) << n;
            }
            std::vector<size_t> all;
            forEachMatch(*roms, forms, [&](size_t i) { all.push_back(i); });
            EXPECT_EQ(all, wantAll) << n;
        }
    }
}

// ---- Tallies ----

struct Image {
    const char* name;
    std::vector<FormDigests> forms;
    bool checksPass;
};

/// Two DATs: "one" lists games a, b, c (c twice, in two games) and d; "two" (no header name) lists b and e.
class Tallies : public ::testing::Test {
  protected:
    void SetUp() override {
        dats.add("dats/one.dat",
                 parsed(datText("<header><name>One</name></header>",
                                game("a", rom("a.xci", kTrimmed, 1)) + game("b", rom("b.xci", kFull, 2)) +
                                    game("c", rom("c.xci", 300, 3)) + game("c again", rom("c2.xci", 300, 3)) +
                                    game("d", rom("d.xci", 400, 4)))));
        dats.add("dats/two.xml",
                 parsed(datText("", game("b", rom("b.xci", kFull, 2)) + game("e", rom("e.xci", 500, 5)))));
        images = {{"a as is", {form({}, kTrimmed, 1)}, true},
                  {"b trimmed", {form({}, kTrimmed, 20), form({FormChange::Full}, kFull, 2)}, true},
                  {"c but bad", {form({}, 300, 3)}, false},
                  {"corrupted d", {form({}, 400, 44)}, false},
                  {"stranger", {form({}, 600, 6)}, true},
                  {"a again", {form({}, kTrimmed, 1)}, true}};
    }

    /// "have bad unknown missing: names" for each DAT.
    std::string summary(const DatCollection& c) {
        std::string s;
        for (size_t i = 0; i < c.size(); i++) {
            const DatTally t = c.tally(i);
            s += c.dat(i).name + ": " + std::to_string(t.have) + " " + std::to_string(t.bad) + " " +
                 std::to_string(t.unknown) + " " + std::to_string(t.missing) + ":";
            c.forEachMissing(i, [&](const DatRom& r) {
                s += " " + r.game + "/" + r.name;
                return true;
            });
            s += "\n";
        }
        return s;
    }

    DatCollection dats;
    std::vector<Image> images;
};

TEST_F(Tallies, CountHaveBadUnknownAndMissingPerDat) {
    DatCollection c = dats;
    for (const Image& img : images) {
        const std::vector<std::string> dup = c.record(c.match(img.forms, img.name), img.checksPass, img.name);
        EXPECT_EQ(dup, (std::vector<std::string>{std::string(img.name) == "a again" ? "a as is" : "", ""}))
            << img.name;
    }
    ASSERT_EQ(c.duplicates(0).size(), 1u);
    EXPECT_EQ(c.duplicates(0)[0].path, "a again");
    EXPECT_EQ(c.duplicates(0)[0].first, "a as is");
    EXPECT_EQ(c.dat(0).roms.at(c.duplicates(0)[0].entry).name, "a.xci");
    EXPECT_EQ(c.tally(0).duplicates, 1u);
    EXPECT_TRUE(c.duplicates(1).empty());
    // c matched (both of its entries) but fails its card checks: bad, and its entries missing (a damaged
    // dump does not make an entry had); d's image is corrupted: bad, and d is missing. Images of other DATs'
    // games are unknown to each. "a again" is a duplicate of "a as is". Entries are had or missing.
    EXPECT_EQ(summary(c), "One: 2 2 1 3: c/c.xci c again/c2.xci d/d.xci\ntwo: 1 2 3 1: e/e.xci\n");
    for (size_t i = 0; i < c.size(); i++) {
        EXPECT_EQ(c.tally(i).have + c.tally(i).missing, c.dat(i).roms.size());
    }
    for (const std::uint64_t size :
         {std::uint64_t(300), std::uint64_t(400), std::uint64_t(500), kTrimmed, kFull}) {
        EXPECT_TRUE(c.hasEntrySize(size)) << size;
    }
    for (const std::uint64_t size : {std::uint64_t(0), std::uint64_t(301), kFull + 1}) {
        EXPECT_FALSE(c.hasEntrySize(size)) << size;
    }
    const CollectionMatch m = c.match(images[1].forms, "b.xci");
    ASSERT_EQ(m.results.size(), 2u);
    EXPECT_EQ(formName(m.results[1].form), "full");
}

TEST_F(Tallies, AreTheSameInEveryOrder) {
    std::vector<size_t> order(images.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::string first;
    do {
        DatCollection c = dats;
        for (const size_t i : order) {
            c.record(c.match(images[i].forms, images[i].name), images[i].checksPass);
        }
        if (first.empty()) {
            first = summary(c);
        }
        ASSERT_EQ(summary(c), first);
    } while (std::next_permutation(order.begin(), order.end()));
}

// ---- Directories of DAT files ----

class DatDirectory : public ::testing::Test {
  protected:
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories((tmp.path() / rel).parent_path());
        std::ofstream(tmp.path() / rel) << text;
    }
    std::string path(const std::string& rel) { return (tmp.path() / rel).string(); }

    testsupport::TempDir tmp;
};

TEST_F(DatDirectory, LoadsItsDatFilesInNameOrderAndNothingElse) {
    write("dats/b.dat", datText("<header><name>B</name></header>", game("b", rom("b", 1, 1))));
    write("dats/A.XML", datText("", game("a", rom("a", 1, 2))));
    write("dats/notes.txt", "not a DAT");
    write("dats/sub/c.dat", datText("<header><name>C</name></header>", ""));
    fs::create_directories(tmp.path() / "dats/dir.dat");
    write("single.dat", datText("<header><name>S</name></header>", ""));
    DatCollection c;
    std::string err;
    ASSERT_TRUE(c.load({path("single.dat"), path("dats") + "/"}, err)) << err;
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.dat(0).name, "S");
    EXPECT_EQ(c.dat(1).name, "A");
    EXPECT_EQ(c.dat(1).path, path("dats") + "/A.XML");
    EXPECT_EQ(c.dat(2).name, "B");
}

struct LoadFailure {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; ///< relative path, text
    std::string given;                                      ///< relative path given to load
    std::string mentions;                                   ///< relative path the message names, and why
};

class DatDirectoryRefused : public DatDirectory, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(DatDirectoryRefused, NamesTheFileAtFault) {
    for (const auto& [rel, text] : GetParam().files) {
        write(rel, text);
    }
    fs::create_directories(tmp.path() / "empty");
    DatCollection c;
    std::string err;
    EXPECT_FALSE(c.load({path(GetParam().given)}, err));
    EXPECT_NE(err.find(path(GetParam().mentions)), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatDirectoryRefused,
    ::testing::Values(
        LoadFailure{
            "Malformed", {{"d/b.dat", "<datafile><game>"}}, "d/b.dat", "d/b.dat: not well-formed XML"},
        LoadFailure{"NotDatafile", {{"d/x.xml", "<catalog/>"}}, "d/x.xml", "d/x.xml: not a Logiqx DAT"},
        // A directory none of whose DAT files can be read gives nothing to check against.
        LoadFailure{"NoneReadable", {{"d/x.xml", "<catalog/>"}}, "d", "d: none of its DAT files can be read"},
        LoadFailure{"Missing", {}, "nothing.dat", "nothing.dat: cannot open"},
        LoadFailure{"Empty", {{"empty/readme.txt", "x"}}, "empty", "empty: no DAT files"}),
    testsupport::caseName);

TEST_F(DatDirectory, HowManyFilesIsBounded) {
    for (size_t i = 0; i <= kMaxDatFiles; i++) {
        write("d/" + std::to_string(i) + ".dat", "<datafile/>");
    }
    DatCollection c;
    std::string err;
    EXPECT_FALSE(c.load({path("d")}, err));
    EXPECT_NE(err.find("more than 1024 DAT files"), std::string::npos) << err;
    EXPECT_EQ(c.size(), 0u);
}

// So are the bytes of DAT files in all (as many as one DAT may hold): eighteen DATs of 60 MiB each (blank
// lines after the document) are more than may be read, and the eighteenth is refused before it is.
TEST_F(DatDirectory, TotalSizeIsBounded) {
    {
        std::ofstream big(path("big.dat"));
        big << "<datafile/>" << std::string(60 << 20, '\n');
    }
    static_assert(kMaxDatTotal == 1ull << 30);
    const std::vector<std::string> many(18, path("big.dat"));
    DatCollection c;
    std::string err;
    EXPECT_FALSE(c.load(many, err));
    EXPECT_NE(err.find("hold more than 1073741824 bytes in all"), std::string::npos) << err;
    EXPECT_EQ(c.size(), 17u);
}

} // namespace
} // namespace images_test
