// DAT files as the field writes them: the variants of an attribute, single-byte encodings, clrmamepro's
// text format, DATs inside a zip file, entries that cannot be read or can match nothing left out with a
// warning, and a file of a directory that cannot be read left out while the others are used.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "images/dat/dat_collection.h"
#include "support/cases.h"
#include "support/temp_dir.h"

namespace images_test {
namespace {

namespace fs = std::filesystem;
using namespace cardimages;
using testsupport::PrintTo;

// The digests are spelled in lower case because the expected entries are compared with what the
// reader stores, and it stores hex digits lowered: the AnyLetterCase case writes the sha1 partly
// in upper case and still expects kSha1. kMd5 has the full 32 digits, since an md5 of another
// length, such as "xyz", makes the reader drop the entry.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kSha1 = "00112233445566778899aabbccddeeff00112233";

/// A zip file holding `members` (name, text), deflated.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
    // libarchive writes straight into this buffer, which does not grow, so the whole archive has
    // to fit in 1 MiB. The string must not be resized or moved until the archive is closed.
    std::string out(1 << 20, '\0');
    size_t used = 0;
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    for (const auto& [name, text] : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The zip writer takes the member's size from the entry, so it is set before the header is
        // written, and it must equal the length of the data that follows.
        archive_entry_set_size(e, la_int64_t(text.size()));
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        // The call returns the number of bytes taken, or a negative code on error, hence the
        // comparison in a signed type: a short write fails the test as well.
        EXPECT_EQ(archive_write_data(a, text.data(), text.size()), la_ssize_t(text.size()));
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory and brings `used` to its final value, so the
    // buffer may be cut to size only after this.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    // Drops the unused zero bytes, which would otherwise follow the archive in the file.
    out.resize(used);
    return out;
}

std::string xml(const std::string& roms, const std::string& declaration = "<?xml version=\"1.0\"?>") {
    return declaration + "\n<datafile>\n<header><name>X</name></header>\n<game name=\"g\">\n" + roms +
           "</game>\n</datafile>\n";
}

const std::string kText = "clrmamepro (\n\tname \"Text DAT\"\n\tversion 20240101\n)\n\n"
                          "game (\n\tname \"Some Game (World)\"\n\tdescription \"Some Game\"\n"
                          "\trom ( name \"some game.xci\" size 4096 crc 89ABCDEF md5 " +
                          kMd5 +
                          " flags verified )\n\trom ( name \"part\\2.bin\" size 0x10 crc 1f )\n)\n"
                          "resource ( name bios rom ( name b.bin size twelve crc 00000001 ) )\n";

struct DatCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; ///< relative path, bytes ("->X": a link to X)
    // Empty means the temporary directory itself, which loads all the files of the case as a
    // directory of DATs.
    std::string given;                                      ///< relative path given to load
    // In these strings a digest not given is an empty field and a size not given is "-", so a
    // missing size cannot be taken for 0.
    std::vector<std::string> entries = {};                  ///< "DAT: game|rom|size|crc|md5|sha1|sha256"
    std::vector<std::string> warnings = {}; ///< each warning's text, with the directory's path left out
    size_t unreadable = 0;
};

class DatFormats : public ::testing::TestWithParam<DatCase> {};

TEST_P(DatFormats, ReadsTheEntriesAndWarnsOfWhatItLeavesOut) {
    const testsupport::TempDir tmp;
    for (const auto& [rel, bytes] : GetParam().files) {
        fs::create_directories((tmp.path() / rel).parent_path());
        if (bytes.starts_with("->")) {
            // A relative target is resolved from the link's own directory and need not exist:
            // d/c.dat linked to gone.dat is a dangling link, which then fails to open.
            fs::create_symlink(bytes.substr(2), tmp.path() / rel);
        } else {
            // Binary mode keeps zip data and single-byte text unchanged. The stream is a
            // temporary, closed at the end of the statement, so the bytes are on disk before the
            // load.
            std::ofstream(tmp.path() / rel, std::ios::binary) << bytes;
        }
    }
    DatCollection c;
    std::string err;
    // Loading has to succeed even where entries or whole files are left out; those show up only in
    // the warnings and the unreadable count checked below.
    ASSERT_TRUE(c.load({(tmp.path() / GetParam().given).string()}, err)) << err;
    std::vector<std::string> entries;
    // Entries are gathered DAT by DAT in load order, so the comparison checks the order as well as
    // the content.
    for (size_t i = 0; i < c.size(); i++) {
        c.dat(i).roms.forEach([&](const DatRom& r) {
            entries.push_back(c.dat(i).name + ": " + r.game + "|" + r.name + "|" +
                              (r.size ? std::to_string(*r.size) : "-") + "|" + r.crc32 + "|" + r.md5 + "|" +
                              r.sha1 + "|" + r.sha256);
            return true;
        });
    }
    EXPECT_EQ(entries, GetParam().entries);
    std::vector<std::string> warnings;
    const std::string prefix = tmp.path().string() + "/";
    for (std::string w : c.warnings()) {
        // Searches again from the start after each erase, so every occurrence of the directory is
        // removed; it ends because each pass shortens the text.
        for (size_t at; (at = w.find(prefix)) != std::string::npos;) {
            w.erase(at, prefix.size());
        }
        warnings.push_back(w);
    }
    EXPECT_EQ(warnings, GetParam().warnings);
    EXPECT_EQ(c.unreadable(), GetParam().unreadable);
}

// "nothex" is six characters long, so it is refused for its letters and not for its length. One
// rom per line makes the warnings' line numbers rise by one, and the good entry at the end shows
// that reading goes on after the warnings stop naming entries.
std::string manyBadEntries(int n) {
    std::string roms;
    for (int i = 0; i < n; i++) {
        roms += "<rom name=\"r" + std::to_string(i) + "\" crc=\"nothex\"/>\n";
    }
    return xml(roms + "<rom name=\"good\" size=\"1\"/>\n");
}

std::vector<std::string> manyBadWarnings(int named, int more) {
    std::vector<std::string> w;
    for (int i = 0; i < named; i++) {
        w.push_back("m.dat: line " + std::to_string(i + 5) + ": entry \"g\" rom \"r" + std::to_string(i) +
                    "\": crc \"nothex\" is not at most 8 hexadecimal digits; left out");
    }
    w.push_back("m.dat: " + std::to_string(more) + " more entries that cannot be read left out");
    return w;
}

// The encodings differ at byte 0x80: the euro sign in windows-1252, U+0080 in Latin-1. Text
// without a declaration may mix encodings: in "\xc3\xa9\xe9" the first two bytes are read as one
// UTF-8 character and the last as windows-1252, both giving the same letter. A zip's readme.txt is
// passed over without a warning. In the last case four of six files fail, each with one warning,
// while a.dat and f.ZIP still load.
INSTANTIATE_TEST_SUITE_P(
    ImageTool, DatFormats,
    ::testing::Values(
        DatCase{"HexSizeAndCrc",
                {{"a.dat", xml("<rom name=\"a\" size=\"0x1b4b400\" crc=\"0x7d972f12\"/>\n")}},
                "a.dat",
                {"X: g|a|28619776|7d972f12|||"}},
        DatCase{"BlanksAroundValues",
                {{"a.dat",
                  xml("<rom name=\"a\" size=\" 28619776 \" crc=\"\t7d972f12 \" md5=\" " + kMd5 + "\"/>\n")}},
                "a.dat",
                {"X: g|a|28619776|7d972f12|" + kMd5 + "||"}},
        DatCase{"ShortCrc",
                {{"a.dat", xml("<rom name=\"a\" size=\"1\" crc=\"d972f12\"/><rom name=\"b\" size=\"2\" "
                               "crc=\"0x0\"/>\n")}},
                "a.dat",
                {"X: g|a|1|0d972f12|||", "X: g|b|2|00000000|||"}},
        DatCase{
            "AnyLetterCase",
            {{"a.dat", xml("<rom name=\"a\" size=\"0X1B4B400\" crc=\"7D972f12\" sha1=\"00112233445566778899"
                           "AABBCCDDEEFF00112233\"/>\n")}},
            "a.dat",
            {"X: g|a|28619776|7d972f12||" + kSha1 + "|"}},
        DatCase{"BlankValueIsNotGiven",
                {{"a.dat", xml("<rom name=\"a\" size=\"\" crc=\"7d972f12\" md5=\" \"/>\n")}},
                "a.dat",
                {"X: g|a|-|7d972f12|||"}},
        DatCase{
            "BadEntryLeftOut",
            {{"b.dat", xml("<rom name=\"a\" size=\"1\"/>\n<rom name=\"b\" size=\"twelve\"/>\n"
                           "<rom name=\"c\" size=\"3\" crc=\"123456789\"/>\n<rom name=\"d\" "
                           "size=\"99999999999999999999\"/>\n<rom name=\"e\" size=\"5\" md5=\"xyz\"/>\n"
                           "<rom name=\"" +
                           std::string(200, 'n') + "\" size=\"-1\"/>\n<rom name=\"f\" size=\"6\"/>\n")}},
            "b.dat",
            {"X: g|a|1||||", "X: g|f|6||||"},
            {"b.dat: line 6: entry \"g\" rom \"b\": size \"twelve\" is not a number; left out",
             "b.dat: line 7: entry \"g\" rom \"c\": crc \"123456789\" is not at most 8 hexadecimal digits; "
             "left out",
             "b.dat: line 8: entry \"g\" rom \"d\": size \"99999999999999999999\" is not a number; left out",
             "b.dat: line 9: entry \"g\" rom \"e\": md5 \"xyz\" is not 32 hexadecimal digits; left out",
             // A long name is cut short, so that a warning stays a line.
             "b.dat: line 10: entry \"g\" rom \"" + std::string(80, 'n') +
                 "...\": size \"-1\" is not a number; left out"}},
        DatCase{"ManyBadEntriesCounted",
                {{"m.dat", manyBadEntries(25)}},
                "m.dat",
                {"X: g|good|1||||"},
                manyBadWarnings(20, 5)},
        DatCase{"NoSizeNorDigestLeftOut",
                {{"e.dat", xml("<rom/><rom/><rom name=\"x\"/><rom name=\"y\" crc=\"\"/>\n<rom name=\"z\" "
                               "crc=\"00000001\"/>\n")}},
                "e.dat",
                {"X: g|z|-|00000001|||"},
                {"e.dat: 4 entries give neither a size nor a digest and can match nothing: left out"}},
        DatCase{"Windows1252",
                {{"w.dat", xml("<rom name=\"Caf\xe9 \x80\x96.bin\" size=\"1\"/>\n",
                               "<?xml version=\"1.0\" encoding=\"windows-1252\"?>")}},
                "w.dat",
                {"X: g|Caf\u00e9 \u20ac\u2013.bin|1||||"}},
        DatCase{"Latin1",
                {{"l.dat", xml("<rom name=\"Caf\xe9 \x80.bin\" size=\"1\"/>\n",
                               "<?xml version=\"1.0\" encoding=\"latin1\"?>")},
                 {"i.dat", xml("<rom name=\"\xfc.bin\" size=\"1\"/>\n",
                               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>")}},
                "",
                {"X: g|\u00fc.bin|1||||", "X: g|Caf\u00e9 \u0080.bin|1||||"}},
        DatCase{"TextFormat",
                {{"t.dat", kText}},
                "t.dat",
                {"Text DAT: Some Game (World)|some game.xci|4096|89abcdef|" + kMd5 + "||",
                 "Text DAT: Some Game (World)|part\\2.bin|16|0000001f|||"},
                {"t.dat: line 12: entry \"bios\" rom \"b.bin\": size \"twelve\" is not a number; left out"}},
        DatCase{"TextFormatInWindows1252",
                {{"t.dat", "game ( name \"Caf\xe9 \x80\" rom ( name \"\xc3\xa9\xe9.bin\" size 1 ) )"}},
                "t.dat",
                {"t: Caf\u00e9 \u20ac|\u00e9\u00e9.bin|1||||"}},
        DatCase{"Zipped",
                {{"p.zip", zipOf({{"readme.txt", "not a DAT"},
                                  {"inner/a.xml", xml("<rom name=\"a\" size=\"1\" crc=\"1\"/>\n")},
                                  {"t.dat", kText}})}},
                "p.zip",
                {"X: g|a|1|00000001|||",
                 "Text DAT: Some Game (World)|some game.xci|4096|89abcdef|" + kMd5 + "||",
                 "Text DAT: Some Game (World)|part\\2.bin|16|0000001f|||"},
                {"p.zip/t.dat: line 12: entry \"bios\" rom \"b.bin\": size \"twelve\" is not a number; left "
                 "out"}},
        DatCase{"UnreadableFilesOfADirectory",
                {{"d/a.dat", xml("<rom name=\"a\" size=\"1\"/>\n")},
                 {"d/b.dat", "<datafile><game>"},
                 {"d/c.dat", "->gone.dat"},
                 {"d/d.zip", "PK\x03\x04 cut short"},
                 {"d/e.dat", "game ( name x"},
                 {"d/f.ZIP", zipOf({{"f.dat", "\xEF\xBB\xBFgame ( name f rom ( name f size 2 ) )"}})}},
                "d",
                {"X: g|a|1||||", "f: f|f|2||||"},
                {"d/b.dat: not well-formed XML at byte 16: no element found (left out)",
                 "d/c.dat: cannot open: No such file or directory (left out)",
                 "d/d.zip: Truncated ZIP file header (left out)",
                 "d/e.dat: the block \"game\" begun at line 1 is not closed at the end (left out)"},
                4}),
    testsupport::caseName);

} // namespace
} // namespace images_test
