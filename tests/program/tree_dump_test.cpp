// Tree dumps of card partitions: card directories and image partitions copied file by file (through the
// carddump program onto a host directory), the part sizes of files around the split limits, the path
// length limit, and "gamecard" unmounted on every path so the next dump can mount it again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hzn/fs.h"
#include "support/cases.h"
#include "support/program_cards.h"
#include "support/xci_builder.h"
#include "os/card.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

using Bytes = std::vector<uint8_t>;

/// A directory tree as relative path → content ("/" for a directory).
using Tree = std::map<std::string, std::string>;

Tree readTree(const fs::path& root) {
    Tree t;
    if (!fs::exists(root)) {
        return t;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory()) {
            t[rel] = "/";
        } else {
            auto b = readFile(e.path());
            t[rel] = std::string(b.begin(), b.end());
        }
    }
    return t;
}

std::string describe(const Tree& t) {
    std::string s;
    for (const auto& [k, v] : t) {
        s += "  " + k + (v == "/" ? "/" : " (" + std::to_string(v.size()) + " bytes)") + "\n";
    }
    return s;
}

/// A card directory: nested and empty directories, empty files, names with spaces and "%".
void makeCardDirectory(const fs::path& dir) {
    writeFile(dir / "update" / "u.bin", fixtures::noise(10, 1));
    auto n = dir / "normal";
    writeFile(n / "a b.txt", fixtures::noise(1000, 2));
    writeFile(n / "100%.bin", fixtures::noise(2 * kMiB + 5, 3));
    writeFile(n / "x%s%n.txt", fixtures::noise(10, 4));
    writeFile(n / "empty.dat", {});
    writeFile(n / "dir" / "sub" / "deep.bin", fixtures::noise(3000, 5));
    writeFile(n / "dir" / "other file.txt", fixtures::noise(20, 6));
    fs::create_directories(n / "emptydir");
    fs::create_directories(n / "dir" / "empty sub");
    writeFile(dir / "secure" / "s.bin", fixtures::noise(3 * kMiB, 7));
}

/// Every partition of a card dumped, twice for partition 1, in one run of the program. The blanks after
/// each A leave tokens for the copy's progress checks; the rest pass in wait mode.
const std::string kDumpAndBack = "A . . . . . . X ";
const std::string kAllTrees =
    keysToRow(5) + kDumpAndBack + "LDOWN . " + kDumpAndBack + kDumpAndBack + "LDOWN . A . . . . . .";

TEST(TreeDump, CardDirectoryPartitionsEqualTheCard) {
    TempDir tmp;
    makeCardDirectory(tmp / "card");
    auto sd = tmp / "sd";
    ProcessResult r =
        runCarddump({"--card", (tmp / "card").string(), "--sd", sd.string(), "--keys", kAllTrees});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    for (auto [part, name] : {std::pair{0, "update"}, {1, "normal"}, {2, "secure"}}) {
        Tree want = readTree(tmp / "card" / name), got = readTree(sd / ("dump_" + std::to_string(part)));
        EXPECT_EQ(got, want) << "dump_" << part << ":\n" << describe(got) << "card:\n" << describe(want);
    }
    auto shown = shownLines(r.out);
    ASSERT_GE(shown.size(), 4u) << r.out;
    EXPECT_EQ(shown[0], "Dump Partition 2");
    EXPECT_EQ(shown[3], "Copying to /dump_2");
    EXPECT_EQ(shown[shown.size() - 2], "Done!");
    EXPECT_EQ(shown.back(), kPrompt);
}

TEST(TreeDump, ImagePartitionsEqualTheirFiles) {
    fixtures::XciLayout layout;
    layout.update = {{"update.nca", fixtures::noise(5000, 11)}};
    layout.normal = {{"a.nca", fixtures::noise(3 * kMiB + 1, 12)},
                     {"b.tik", fixtures::noise(0, 13)},
                     {"name with space%.cnmt", fixtures::noise(700, 14)}};
    layout.secure = {{"game.nca", fixtures::noise(4 * kMiB, 15)}, {"c.cert", fixtures::noise(1, 16)}};
    TempDir tmp;
    writeFile(tmp / "card.xci", fixtures::buildXci(layout));
    auto sd = tmp / "sd";
    ProcessResult r =
        runCarddump({"--card", (tmp / "card.xci").string(), "--sd", sd.string(), "--keys", kAllTrees});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    const std::vector<fixtures::XciFile>* parts[3] = {&layout.update, &layout.normal, &layout.secure};
    for (int p = 0; p < 3; ++p) {
        Tree want;
        for (const auto& f : *parts[p]) {
            want[f.name] = std::string(f.data.begin(), f.data.end());
        }
        Tree got = readTree(sd / ("dump_" + std::to_string(p)));
        EXPECT_EQ(got, want) << "dump_" << p << ":\n" << describe(got);
    }
}

// Files around the split limit: parts .00, .01, ... of 2147483648 bytes, an empty last part when the data
// ends exactly at a nominal part boundary.
struct SplitCase {
    u64 size;
    std::vector<std::pair<std::string, u64>> files;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.size << " bytes";
}

class TreeSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(TreeSplit, WritesTheParts) {
    const SplitCase& c = GetParam();
    hzn::os::SyntheticCardLayout layout;
    layout.files[1] = {{"d/f.bin", c.size}};
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.sd->options().fat32 = true;
    s.keys = keysToRow(6) + "A";
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "Done!") << s.text;
    u16 seed = hzn::os::syntheticFileSeed(1, "d/f.bin");
    u64 base = 0;
    for (const auto& [name, size] : c.files) {
        EXPECT_EQ(checkContent(*s.sd, "dump_1/d/" + name, size, {seed, base}), "");
        base += size;
    }
    EXPECT_EQ(base, c.size);
    // Nothing else was written: no whole file beside the parts, no further part.
    std::vector<hzn::os::DirEntry> entries;
    ASSERT_EQ(s.sd->listDirectory("dump_1/d", entries), 0u);
    EXPECT_EQ(entries.size(), c.files.size());
}

constexpr u64 k2G = 2147483648ull;

INSTANTIATE_TEST_SUITE_P(
    Program, TreeSplit,
    testing::Values(SplitCase{4000000000ull, {{"f.bin", 4000000000ull}}},
                    SplitCase{4000000001ull, {{"f.bin.00", k2G}, {"f.bin.01", 4000000001ull - k2G}}},
                    SplitCase{4294967295ull, {{"f.bin.00", k2G}, {"f.bin.01", k2G - 1}, {"f.bin.02", 0}}},
                    SplitCase{4294967296ull, {{"f.bin.00", k2G}, {"f.bin.01", k2G}, {"f.bin.02", 0}}},
                    SplitCase{4294967297ull, {{"f.bin.00", k2G}, {"f.bin.01", k2G}, {"f.bin.02", 1}}}),
    [](const auto& info) { return "Size" + std::to_string(info.param.size); });

TEST(TreeSplit, PartThatCannotBeCreatedEndsTheDump) {
    hzn::os::SyntheticCardLayout layout;
    layout.files[1] = {{"f.bin", 4000000001ull}, {"later.bin", 10}};
    Session s;
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    makeDirs(*s.sd, "dump_1/f.bin.01");
    s.keys = keysToRow(6) + "A";
    s.run();
    EXPECT_TRUE(s.leaks.empty());
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "Failed to open output file") << s.text;
    EXPECT_EQ(checkContent(*s.sd, "dump_1/f.bin.00", k2G, {hzn::os::syntheticFileSeed(1, "f.bin"), 0}), "");
    EXPECT_LT(s.sd->fileSize("dump_1/later.bin"), 0);
}

/// A relative path inside a partition whose source path "gamecard://" + path has `length` characters.
std::string pathOfLength(size_t length) {
    std::string rel;
    size_t want = length - std::string("gamecard://").size();
    char c = 'a';
    while (want - rel.size() > 255) {
        rel += std::string(200, c++) + "/";
    }
    rel += std::string(want - rel.size(), 'f');
    return rel;
}

/// Dumps the tree of partition 1 of a card whose partition 1 holds one file, `rel`, of 100 bytes.
void dumpNormalWith(Session& s, const std::string& rel) {
    hzn::os::SyntheticCardLayout layout;
    layout.files[1] = {{rel, 100}};
    s.cards = {hzn::os::makeSyntheticCard(layout)};
    s.keys = keysToRow(6) + "A";
    s.run();
}

TEST(TreeDump, EntryPathOf4094CharactersIsCopied) {
    std::string rel = pathOfLength(4094);
    Session s;
    dumpNormalWith(s, rel);
    EXPECT_TRUE(s.leaks.empty());
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], "Done!") << s.text;
    EXPECT_EQ(checkContent(*s.sd, "dump_1/" + rel, 100, {hzn::os::syntheticFileSeed(1, rel), 0}), "");
}

TEST(TreeDump, EntryPathOf4095CharactersEndsTheDump) {
    std::string rel = pathOfLength(4095);
    Session s;
    dumpNormalWith(s, rel);
    EXPECT_TRUE(s.leaks.empty());
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "Too long file name!") << s.text;
    EXPECT_EQ(s.text.find("Done!"), std::string::npos);
    EXPECT_LT(s.sd->fileSize("dump_1/" + rel), 0);
}

// A directory that cannot be opened, or whose listing breaks off, leaves the copy incomplete: the dump
// stops there without "Done!".
TEST(TreeDump, UnlistableDirectoryEndsTheDump) {
    const struct {
        const char* fault;
        const char* line;
    } cases[] = {{"request:IFileSystem:9@2", "Failed to open directory"},
                 {"request:IDirectory:0@2", "Failed to read directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Session s;
        hzn::os::SyntheticCardLayout layout;
        layout.files[1] = {{"a.bin", 10}, {"dir/b.bin", 20}};
        s.cards = {hzn::os::makeSyntheticCard(layout)};
        s.faults = {c.fault};
        s.keys = keysToRow(6) + "A";
        s.run();
        EXPECT_TRUE(s.leaks.empty());
        const auto shown = shownLines(s.text);
        ASSERT_GE(shown.size(), 2u);
        EXPECT_EQ(shown[shown.size() - 2], c.line) << s.text;
        EXPECT_EQ(s.text.find("\nDone!\n"), std::string::npos) << s.text;
        EXPECT_LT(s.sd->fileSize("dump_1/dir/b.bin"), 0);
    }
}

TEST(TreeDump, EmptyPartitionMakesAnEmptyDirectory) {
    Session s;
    s.cards = {hzn::os::makeSyntheticCard({})};
    s.keys = keysToRow(5) + "A";
    s.run();
    EXPECT_SCREEN(s.text, {"Dump Partition 0", "", "Opened card", "Copying to /dump_0", "Done!", kPrompt});
    hzn::os::EntryType type;
    ASSERT_EQ(s.sd->getEntryType("dump_0", type), 0u);
    EXPECT_EQ(type, hzn::os::EntryType::Directory);
}

// However the first dump ends, the second one mounts "gamecard" again and gets to copying.
struct RemountCase {
    const char* name;
    std::string firstRun; ///< tokens from the first A to the wait prompt's end
    std::vector<std::string> faults;
    bool blockOutput; ///< dump_1/big.bin made a directory beforehand
};

using testsupport::PrintTo;

class Remount : public testing::TestWithParam<RemountCase> {};

TEST_P(Remount, AfterEveryEnding) {
    const RemountCase& c = GetParam();
    Session s;
    s.cards = {imageCard(smallImage().bytes)};
    s.faults = c.faults;
    if (c.blockOutput) {
        makeDirs(*s.sd, "dump_1/big.bin");
    }
    s.keys = keysToRow(6) + c.firstRun + " X A";
    s.run();
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 4u) << s.text;
    EXPECT_EQ(shown[0], "Dump Partition 1") << s.text;
    EXPECT_EQ(shown[2], "Opened card") << s.text;
    EXPECT_EQ(shown[3], "Copying to /dump_1") << s.text;
}

INSTANTIATE_TEST_SUITE_P(
    Program, Remount,
    testing::Values(RemountCase{"Success", "A . . . . .", {}, false},
                    RemountCase{"Cancelled", "A B", {}, false}, RemountCase{"OutputFails", "A", {}, true},
                    RemountCase{"ReadFails", "A . . . . . . . .", {"file-read@1+"}, false}),
    testsupport::caseName);

} // namespace

namespace {

// A link in a card directory that points outside it is not followed: nothing of what it points at
// reaches the SD card.
TEST(TreeDump, LinkOutOfTheCardIsNotFollowed) {
    TempDir tmp;
    writeFile(tmp / "outside" / "secret.txt", fixtures::noise(10, 9));
    writeFile(tmp / "card" / "normal" / "a.txt", fixtures::noise(10, 8));
    fs::create_directories(tmp / "card" / "update");
    fs::create_directories(tmp / "card" / "secure");
    fs::create_directory_symlink(tmp / "outside", tmp / "card" / "normal" / "link");
    fs::create_symlink(tmp / "outside" / "secret.txt", tmp / "card" / "normal" / "file link");
    auto sd = tmp / "sd";
    ProcessResult r =
        runCarddump({"--card", (tmp / "card").string(), "--sd", sd.string(), "--keys", keysToRow(6) + "A"});
    EXPECT_EQ(r.status, 3) << "the dump stops at the link that cannot be opened\n" << r.err;
    EXPECT_EQ(r.err.find("leaked handle"), std::string::npos) << r.err;
    for (const auto& [path, content] : readTree(sd)) {
        EXPECT_EQ(path.find("secret"), std::string::npos) << path << "\n" << r.out;
    }
    auto secret = readFile(tmp / "outside" / "secret.txt");
    for (const auto& [path, content] : readTree(sd)) {
        EXPECT_NE(content, std::string(secret.begin(), secret.end())) << path << "\n" << r.out;
    }
}

} // namespace

namespace {

// Per file a tree dump reads the card's file one chunk at a time and once past its end (the short read's
// follow-up, which finds the end; the copy's last fread then asks nothing), and writes each chunk once.
TEST(TreeDump, RequestsPerFile) {
    TempDir tmp;
    makeCardDirectory(tmp / "card");
    std::string err;
    Session s;
    s.cards = {hzn::os::openCardDirectory((tmp / "card").string(), err)};
    ASSERT_NE(s.cards[0], nullptr) << err;
    s.keys = keysToRow(6) + "A";
    s.run();
    ASSERT_EQ(s.status, 0) << s.text;
    size_t files = 0, chunks = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "card" / "normal")) {
        if (e.is_regular_file()) {
            files++;
            chunks += (e.file_size() + kMiB - 1) / kMiB;
        }
    }
    size_t reads = 0, writes = 0, creates = 0;
    for (const Request& r : s.requests) {
        reads += r.interface == "IFile" && r.cmd == FsFileCmd_Read;
        writes += r.interface == "IFile" && r.cmd == FsFileCmd_Write;
        creates += r.interface == "IFileSystem" && r.cmd == FsFileSystemCmd_CreateFile;
    }
    EXPECT_EQ(reads, chunks + files);
    EXPECT_EQ(writes, chunks);
    EXPECT_EQ(creates, files);
}

} // namespace
