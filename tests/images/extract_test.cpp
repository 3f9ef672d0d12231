// carddump extract: every file equals the console tool's own file-tree dump of the same card; names that
// are not plain file names are refused and nothing lands outside DIR, links in DIR included; existing
// files are left alone unless identical; a failed check still writes the file and names it, but entries
// that share bytes are not written; a failed host call or a signal leaves only complete files.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "images/commands/image_extract.h"
#include "images/reading/image_io.h"
#include "support/cases.h"
#include "support/child_run.h"
#include "support/host_fault_loop.h"
#include "support/image_files.h"

namespace images_test {
namespace {

namespace tool = cardimages;
namespace io = cardimages::io;
using testsupport::PrintTo;

/// The card's image dumped by the tool (row 0), and its three partitions' file trees (rows 5-7, into
/// sd/dump_0 ... dump_2).
struct CardCase {
    const char* name;
    const char* card; ///< a --card argument; "" for the demo card, "built" for the builder's card.xci
};

class ExtractCards : public ImageToolTest, public ::testing::WithParamInterface<CardCase> {};

TEST_P(ExtractCards, EveryFileEqualsTheToolsTreeDump) {
    std::vector<std::string> card;
    if (std::string(GetParam().card) == "built") {
        fixtures::XciLayout layout = sampleLayout();
        layout.normal.push_back({"empty", {}});
        layout.normal.push_back({"name with space%.cnmt", fixtures::noise(1000, 6)});
        writeBytes(dir / "card.xci", fixtures::buildXci(layout));
        card = {"--card", "card.xci"};
    } else if (*GetParam().card) {
        card = {"--card", GetParam().card};
    }
    auto tool = [&](const std::string& sd, const std::string& keys) {
        std::vector<std::string> args = card;
        args.insert(args.end(), {"--sd", sd, "--keys", keys});
        const Result r = carddump(args);
        ASSERT_EQ(r.status, 0) << keys << "\n" << r.out << r.err;
    };
    tool("sd", "A");
    const std::string dumpAndBack = "A . . . . . . X ";
    tool("sd", "LDOWN . LDOWN . LDOWN . LDOWN . LDOWN . " + dumpAndBack + "LDOWN . " + dumpAndBack +
                   "LDOWN . A . . . . . .");

    const Result r = carddump({"extract", "sd/switch/carddump/game.xci", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    size_t files = 0;
    for (const auto& [n, partition] : {std::pair{0, "update"}, {1, "normal"}, {2, "secure"}}) {
        const Tree dumped = treeUnder(dir / "sd" / ("dump_" + std::to_string(n)));
        EXPECT_EQ(treeUnder(dir / "out" / partition), dumped) << partition;
        files += dumped.size();
    }
    EXPECT_GT(files, 0u);
    EXPECT_NE(r.out.find(std::to_string(files) + (files == 1 ? " file written" : " files written")),
              std::string::npos)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ExtractCards,
                         ::testing::Values(CardCase{"BuiltCard", "built"}, CardCase{"DemoCard", ""},
                                           CardCase{"SyntheticCard", "synthetic:3M:4"}),
                         testsupport::caseName);

class ExtractForms : public ImageToolTest, public ::testing::WithParamInterface<FormCase> {};

// Every form a dump takes (parts of every naming, a key area in front, a partition alone) gives the same
// files; a partition image's are DIR/partition/FILE.
TEST_P(ExtractForms, GiveTheImagesFiles) {
    const StoredForm form = storeForm(dir, GetParam());
    const Result r = carddump({"extract", form.path, "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(treeUnder(dir / "out"), form.files);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ExtractForms, ::testing::ValuesIn(kForms), testsupport::caseName);

/// A card with one hostile file name in its normal partition, beside a sound one.
struct NameCase {
    const char* name;
    const char* file;
    std::string says; ///< on standard error, escaped
};

class ExtractNames : public ImageToolTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ExtractNames, AreRefusedAndNothingLandsOutsideDir) {
    fixtures::XciLayout layout;
    layout.update = {{"u.bin", fixtures::noise(100, 1)}};
    layout.normal = {{"fine.bin", fixtures::noise(200, 2)}, {GetParam().file, fixtures::noise(300, 3)}};
    layout.secure = {{"s.bin", fixtures::noise(400, 4)}};
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    fs::create_directories(dir / "deep");
    const Result r = carddump({"extract", "game.xci", "-o", "deep/out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    // The sound partitions are written all the same, and nothing but them anywhere.
    Tree want = {{"deep/", {}},
                 {"deep/out/", {}},
                 {"deep/out/update/", {}},
                 {"deep/out/update/u.bin", layout.update[0].data},
                 {"deep/out/secure/", {}},
                 {"deep/out/secure/s.bin", layout.secure[0].data}};
    if (GetParam().says.starts_with(
            "refused")) { // a name the card's parser takes: the rest of normal is written
        want["deep/out/normal/"] = {};
        want["deep/out/normal/fine.bin"] = layout.normal[0].data;
    }
    Tree got = treeUnder(dir);
    got.erase("game.xci");
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, ExtractNames,
    ::testing::Values(
        NameCase{"DotDot", "..", "FAIL  normal: partition header at"},
        NameCase{"Slash", "a/b", "FAIL  normal: partition header at"},
        NameCase{"ControlByte", "x\x01y", "refused deep/out/normal/x\\x01y: name holds a control character"},
        NameCase{"Escape", "\x1b[2J", "refused deep/out/normal/\\x1b[2J: name holds a control character"},
        NameCase{"Delete", "del\x7f", "refused deep/out/normal/del\\x7f"},
        NameCase{"C1InUtf8",
                 "csi\xc2\x9b"
                 "2J",
                 "refused deep/out/normal/csi\\xc2\\x9b2J: name holds a control"},
        NameCase{"RawCsi",
                 "csi\x9b"
                 "2J",
                 "refused deep/out/normal/csi\\x9b2J: name holds a control"}),
    testsupport::caseName);

// A partition's name is a directory's: one with a control character is refused, its files with it.
TEST_F(ImageToolTest, ExtractRefusesAPartitionNameThatIsNoPlainName) {
    const fixtures::XciLayout layout = sampleLayout();
    Bytes img = fixtures::buildXci(layout);
    const size_t strings = Layout{img}.rootOffset() + 0x10 + 0x40 * 3; // "update\0normal\0secure\0"
    ASSERT_EQ(std::string(img.begin() + long(strings) + 7, img.begin() + long(strings) + 13), "normal");
    img[strings + 10] = 0x01; // "nor\x01al"
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"extract", "game.xci", "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(
        r.err.find("refused partition nor\\x01al: name holds a control character; its files are not written"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("FAIL  root: SHA-256 differs"), std::string::npos) << r.err;
    Tree want = layoutTree(layout);
    std::erase_if(want, [](const auto& e) { return e.first.starts_with("normal/"); });
    EXPECT_EQ(treeUnder(dir / "out"), want);
}

// A link planted in DIR is never followed: neither a partition's directory that is a link to a directory
// outside, nor a file's name that is a link to a file outside.
TEST_F(ImageToolTest, ExtractNeverFollowsALinkInDir) {
    const fixtures::XciLayout layout = sampleLayout();
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    fs::create_directories(dir / "outside");
    writeBytes(dir / "outside/victim", Bytes(100, 'v'));
    fs::create_directories(dir / "out/normal");
    fs::create_directory_symlink("../outside", dir / "out/secure");
    fs::create_symlink("../../outside/victim", dir / "out/normal/small.txt");
    const Result r = carddump({"extract", "game.xci", "-o", "out"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot use out/secure: not a directory (a link there is never followed)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("out/normal/small.txt: a symbolic link is there; left alone, not written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(treeUnder(dir / "outside"), (Tree{{"victim", Bytes(100, 'v')}}));
    EXPECT_TRUE(fs::is_symlink(dir / "out/normal/small.txt"));
    EXPECT_EQ(readBytes(dir / "out/update/update.bin"), layout.update[0].data);
    EXPECT_EQ(readBytes(dir / "out/normal/big.bin"), layout.normal[0].data);
}

// A file already in DIR is left alone: identical, it counts as extracted; different (in its bytes or its
// size), it is a file that could not be written (status 2), and the others are written all the same.
TEST_F(ImageToolTest, ExtractLeavesExistingFilesAlone) {
    const fixtures::XciLayout layout = sampleLayout();
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    const Result first = carddump({"extract", "game.xci", "-o", "out"});
    ASSERT_EQ(first.status, 0) << first.err;
    const Tree extracted = treeUnder(dir / "out");
    EXPECT_EQ(extracted, layoutTree(layout));

    const Result again = carddump({"extract", "game.xci", "-o", "out"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("out/secure/program.dat: already there, identical"), std::string::npos);
    EXPECT_NE(again.out.find("0 files written (0 bytes) to out, 5 identical already there; all"),
              std::string::npos)
        << again.out;

    Bytes changed = layout.normal[1].data;
    changed[50] ^= 1;
    writeBytes(dir / "out/normal/small.txt", changed);
    writeBytes(dir / "out/secure/meta", Bytes(10, 'm'));
    fs::remove(dir / "out/update/update.bin");
    const Result third = carddump({"extract", "game.xci", "-o", "out"});
    EXPECT_EQ(third.status, 2) << third.err;
    EXPECT_NE(third.err.find("out/normal/small.txt exists with other bytes; left alone, not written"),
              std::string::npos)
        << third.err;
    EXPECT_NE(third.err.find("out/secure/meta exists with another size; left alone, not written"),
              std::string::npos)
        << third.err;
    EXPECT_NE(third.out.find("out/update/update.bin: written, 3000 bytes"), std::string::npos) << third.out;
    Tree want = extracted;
    want["normal/small.txt"] = changed;
    want["secure/meta"] = Bytes(10, 'm');
    EXPECT_EQ(treeUnder(dir / "out"), want);
}

// A file whose hashed region fails is written as the image holds it, and named; the others check.
TEST_F(ImageToolTest, ExtractWritesAFileThatFailsItsCheckAndNamesIt) {
    const fixtures::XciLayout layout = sampleLayout();
    Bytes img = fixtures::buildXci(layout);
    img[Layout{img}.fileData(2, 0) + 0x10] ^= 0xFF;
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"extract", "game.xci", "secure", "-o", "out"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("FAIL  secure/program.dat: SHA-256 differs from the header's"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("1 of 5 checks failed: secure/program.dat"), std::string::npos) << r.out;
    Bytes want = layout.secure[0].data;
    want[0x10] ^= 0xFF;
    EXPECT_EQ(readBytes(dir / "out/secure/program.dat"), want);
    EXPECT_EQ(readBytes(dir / "out/secure/meta"), layout.secure[1].data);
    EXPECT_FALSE(fs::exists(dir / "out/normal"));
}

/// An image whose entries share bytes: `apply` points them at one region.
struct SharedCase {
    const char* name;
    std::function<void(Bytes&)> apply;
    Tree written;             ///< what extract writes, all else being left out
    std::string notWritten;   ///< the line on standard error that names the entries not written
    std::string summary;      ///< the end of extract's summary line
    std::string checkSummary; ///< the end of check's
};

class ExtractShared : public ImageToolTest, public ::testing::WithParamInterface<SharedCase> {};

/// 300 files in normal: shared0 of 16 KiB, 299 more pointed by the case, and own.bin.
fixtures::XciLayout sharedLayout() {
    fixtures::XciLayout layout;
    layout.update = {{"u.bin", fixtures::noise(0x300, 1)}};
    layout.normal = {{"shared0", fixtures::noise(0x4000, 2)}};
    for (int i = 1; i < 300; ++i) {
        layout.normal.push_back({"shared" + std::to_string(i), {}});
    }
    layout.normal.push_back({"own.bin", fixtures::noise(0x100, 3)});
    layout.secure = {{"s.bin", fixtures::noise(0x200, 4)}};
    layout.partition1Size = 0x1000;
    return layout;
}

// Entries whose data overlap another's are not written (each would copy the same bytes again, without
// bound); they fail their checks and are named on lines cut to a few names and a count. The rest is
// written.
TEST_P(ExtractShared, WritesNoEntryThatSharesBytes) {
    Bytes img = fixtures::buildXci(sharedLayout());
    GetParam().apply(img);
    writeBytes(dir / "game.xci", img);
    const Result r = carddump({"extract", "game.xci", "-o", "out", "--quiet"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(treeUnder(dir / "out"), GetParam().written);
    EXPECT_NE(r.err.find(GetParam().notWritten + "\n"), std::string::npos) << r.err.substr(0, 3000);
    EXPECT_NE(r.out.find(GetParam().summary + "\n"), std::string::npos) << r.out.substr(0, 3000);
    const Result check = carddump({"check", "game.xci"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(GetParam().checkSummary + "\n"), std::string::npos) << check.out.substr(0, 3000);
    for (const Result* each : {&r, &check}) {
        std::istringstream lines(each->out + each->err);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
        }
    }
}

Tree sharedTree(bool normal) {
    const fixtures::XciLayout layout = sharedLayout();
    Tree t = {{"secure/", {}}, {"secure/s.bin", layout.secure[0].data}};
    if (normal) {
        t["update/"] = {};
        t["update/u.bin"] = layout.update[0].data;
        t["normal/"] = {};
        t["normal/own.bin"] = layout.normal.back().data;
    }
    return t;
}

INSTANTIATE_TEST_SUITE_P(
    ImageTool, ExtractShared,
    ::testing::Values(
        SharedCase{
            "FilesOverOneRegion",
            [](Bytes& b) {
                const Hfs0At normal{b, Layout{b}.partition(1)};
                for (uint64_t i = 1; i < 300; ++i) {
                    pointEntry(b, normal.entry(i), normal.data(), 0, 0x4000, 0x200);
                }
                rehash(b);
            },
            sharedTree(true),
            "carddump: 300 entries not written (their data overlap another's): normal/shared0 "
            "normal/shared1 normal/shared2 normal/shared3 normal/shared4 normal/shared5 normal/shared6 "
            "normal/shared7 normal/shared8 normal/shared9 and 290 more",
            "; 300 of 308 checks failed: normal/shared0 normal/shared1 normal/shared2 normal/shared3 "
            "normal/shared4 normal/shared5 normal/shared6 normal/shared7 normal/shared8 normal/shared9 "
            "and 290 more",
            "  300 of 308 checks failed: normal/shared0 normal/shared1 normal/shared2 normal/shared3 "
            "normal/shared4 normal/shared5 normal/shared6 normal/shared7 normal/shared8 normal/shared9 "
            "and 290 more"},
        SharedCase{"PartitionsOverOneRegion",
                   [](Bytes& b) {
                       const Hfs0At root{b, Layout{b}.rootOffset()};
                       fixtures::put64(b, root.entry(0), le64(b, root.entry(1)));
                       fixtures::put64(b, root.entry(0) + 8, le64(b, root.entry(1) + 8));
                       rehash(b);
                   },
                   sharedTree(false),
                   "carddump: 2 entries not written (their data overlap another's): partition update "
                   "partition normal",
                   // The files of both are named too: nothing vouches for them.
                   "; 604 of 608 checks failed: update normal update/shared0 update/shared1 update/shared2 "
                   "update/shared3 update/shared4 update/shared5 update/shared6 update/shared7 and 594 more",
                   "  2 of 6 checks failed: update normal"}),
    testsupport::caseName);

TEST_F(ImageToolTest, ExtractSelectsAndSaysWhatIsMissing) {
    const fixtures::XciLayout layout = sampleLayout();
    writeImage(dir, fixtures::buildXci(layout), 0x20000); // game.xci, game.xci1, ...
    const Result r = carddump({"extract", "game.xci", "secure/meta", "normal", "secure/meta", "-o", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(treeUnder(dir / "out"), (Tree{{"normal/", {}},
                                            {"normal/big.bin", layout.normal[0].data},
                                            {"normal/small.txt", layout.normal[1].data},
                                            {"secure/", {}},
                                            {"secure/meta", layout.secure[1].data}}));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case bad[] = {
        {{"extract", "game.xci", "secure/nothing", "-o", "none"}, "partition secure has no file nothing"},
        {{"extract", "game.xci", "nowhere", "-o", "none"}, "the image has no partition nowhere"},
        {{"extract", "game.xci"}, "extract needs -o DIR"},
        {{"extract", "missing.xci", "-o", "none"}, "missing.xci"},
        {{"extract", "game.xci", "-o", "no/such/dir"}, "no/such"},
    };
    for (const Case& c : bad) {
        const Result b = carddump(c.args);
        EXPECT_EQ(b.status, 2) << testing::PrintToString(c.args);
        EXPECT_NE(b.err.find(c.says), std::string::npos) << b.err;
        EXPECT_FALSE(fs::exists(dir / "none"));
    }
}

/// Whether the output is what an extract may leave: every file under `out` complete (equal to the card's),
/// no other file but a temporary one when `temporariesAllowed`.
void expectOnlyCompleteFiles(const fs::path& out, const Tree& card, bool temporariesAllowed) {
    for (const auto& [name, bytes] : treeUnder(out)) {
        if (const auto c = card.find(name); c != card.end()) {
            EXPECT_EQ(bytes, c->second) << name << " is there but not complete";
        } else {
            EXPECT_TRUE(temporariesAllowed && name.find("/carddump-extract-") != std::string::npos &&
                        name.ends_with(".tmp"))
                << name;
        }
    }
}

/// Where the output goes: a file system with unnamed files, or one without (temporary names).
enum class Publish { Unnamed, Renamed };

struct FaultCase {
    const char* name;
    Publish publish;
    size_t partSize; ///< 0: one file
};

class ExtractFaults : public ImageToolTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void TearDown() override { io::setFaultHook({}); }
    int missing(io::Call c) const {
        return c == io::Call::TmpFile && GetParam().publish == Publish::Renamed ? EOPNOTSUPP : 0;
    }
};

// Each host call fails in turn (the 1st, 2nd, ... of its kind): the run either works around it with the
// clean run's output, or ends with status 2 naming the error, leaving only complete files and no
// temporary one, and no descriptor open.
TEST_P(ExtractFaults, EveryFailedCallLeavesOnlyCompleteFiles) {
    const fixtures::XciLayout layout = sampleLayout();
    writeImage(dir, fixtures::buildXci(layout), GetParam().partSize);
    const Tree card = layoutTree(layout);
    const std::string image = (dir / "game.xci").string(), out = (dir / "out").string();
    auto run = [&](std::string& text, std::string& errors) {
        std::ostringstream o, e;
        const int s = tool::runExtract(image, {{}, out, true}, o, e);
        text = o.str();
        errors = e.str();
        return s;
    };
    std::string text, errors;
    int status = 0;
    HostFaultLoop loop;
    loop.always = [&](io::Call c) { return missing(c); };
    loop.restore = [&] { fs::remove_all(dir / "out"); };
    loop.run = [&] { status = run(text, errors); };
    loop.runClean();
    ASSERT_EQ(status, 0) << errors;
    ASSERT_EQ(treeUnder(dir / "out"), card);
    const std::string cleanOut = text;
    loop.check = [&](const FaultPoint&) {
        SCOPED_TRACE(text + errors);
        expectOnlyCompleteFiles(dir / "out", card, false);
        if (status == 0) {
            EXPECT_EQ(text, cleanOut);
            EXPECT_EQ(treeUnder(dir / "out"), card);
            return;
        }
        EXPECT_EQ(status, 2);
        EXPECT_NE(errors.find(std::strerror(EIO)), std::string::npos);
        // The checks may all pass (they are the image's); the files that could not be written are
        // counted beside them.
        if (text.find(" all ") != std::string::npos) {
            EXPECT_NE(text.find(" could not be written; all "), std::string::npos)
                << "a failed run never says only that all checks passed";
        }
    };
    const std::map<io::Call, int> byCall = loop.drive();
    const int points = reportFaultPoints(std::string("extract, ") + GetParam().name, byCall);
    const int copies = byCall.count(io::Call::Copy) ? byCall.at(io::Call::Copy) : 0;
    EXPECT_GT(points, 20);
    EXPECT_GT(copies, 0);
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ExtractFaults,
                         ::testing::Values(FaultCase{"Single", Publish::Unnamed, 0},
                                           FaultCase{"SingleRenamed", Publish::Renamed, 0},
                                           FaultCase{"Split", Publish::Unnamed, 0x20000}),
                         testsupport::caseName);

// A full disk is a file that could not be written (status 2), counted as such: the image's checks are made
// all the same, and pass.
TEST_F(ImageToolTest, ExtractCountsAFullDiskAsFilesNotWritten) {
    const fixtures::XciLayout layout = sampleLayout();
    writeBytes(dir / "game.xci", fixtures::buildXci(layout));
    for (const io::Call full : {io::Call::Write, io::Call::Copy}) {
        SCOPED_TRACE(io::callName(full));
        fs::remove_all(dir / "out");
        io::setFaultHook([&](io::Call c) { return c == full ? ENOSPC : 0; });
        std::ostringstream o, e;
        const int s =
            tool::runExtract((dir / "game.xci").string(), {{"secure"}, (dir / "out").string(), true}, o, e);
        io::setFaultHook({});
        EXPECT_EQ(s, 2) << o.str() << e.str();
        EXPECT_NE(e.str().find(std::strerror(ENOSPC)), std::string::npos) << e.str();
        EXPECT_EQ(e.str().find("FAIL"), std::string::npos) << e.str();
        EXPECT_NE(o.str().find("0 files written (0 bytes) to " + (dir / "out").string() +
                               ", 2 could not be written; all 5 checks passed\n"),
                  std::string::npos)
            << o.str();
    }
}

// Where the kernel cannot copy between the two files (another file system, a kernel or file system without
// copy_file_range), the bytes go through memory: the same files, and the kernel is asked only once.
TEST_F(ImageToolTest, ExtractCopiesThroughMemoryWhereTheKernelCannot) {
    const fixtures::XciLayout layout = sampleLayout();
    writeImage(dir, fixtures::buildXci(layout), 0x20000);
    for (const int e : {0, EXDEV, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(e == 0 ? "the kernel copies" : std::strerror(e));
        fs::remove_all(dir / "out");
        int copies = 0;
        io::setFaultHook([&](io::Call c) { return c == io::Call::Copy && ++copies ? e : 0; });
        std::ostringstream out, err;
        const int status =
            tool::runExtract((dir / "game.xci").string(), {{}, (dir / "out").string(), true}, out, err);
        io::setFaultHook({});
        EXPECT_EQ(status, 0) << err.str();
        EXPECT_EQ(treeUnder(dir / "out"), layoutTree(layout));
        // Each file beyond its hashed region, in pieces within one part each.
        EXPECT_EQ(copies > 1, e == 0) << copies;
    }
}

class ExtractSignal : public ImageToolTest, public ::testing::WithParamInterface<FaultCase> {};

// SIGINT, SIGTERM, SIGHUP and SIGKILL at moments spread over a whole run of a card with a file of 64 MiB:
// every file there is complete, and only a SIGKILL may leave a temporary file behind (where there are no
// unnamed files); a signal that is taken ends the run with 128 + the signal.
TEST_P(ExtractSignal, LeavesOnlyCompleteFiles) {
    const Result dump = carddump({"--card", "synthetic:64M:3", "--sd", "sd", "--keys", "A"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    const std::string image = (dir / "sd/switch/carddump/game.xci").string(), out = (dir / "out").string();
    const bool renamed = GetParam().publish == Publish::Renamed;
    // In a child of its own: the program, or (without unnamed files) the command run in a fork.
    const std::function<int()> run = [&] {
        if (renamed) {
            io::setFaultHook([](io::Call c) { return c == io::Call::TmpFile ? EOPNOTSUPP : 0; });
            std::ostringstream o, e;
            return tool::runExtract(image, {{}, out, true}, o, e);
        }
        const char* argv[] = {CARDDUMP_BIN, "extract", image.c_str(), "-o", out.c_str(), "--quiet", nullptr};
        ::execv(CARDDUMP_BIN, const_cast<char**>(argv));
        return 127;
    };
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(testsupport::interruptedChild(run, 0, {}), 0);
    const auto whole = std::chrono::steady_clock::now() - t0;
    const Tree card = treeUnder(dir / "out");
    ASSERT_GE(card.size(), 2u);
    int stopped = 0;
    constexpr int kDelays = 5;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (int i = 0; i < kDelays; i++) {
            fs::remove_all(dir / "out");
            const int status = testsupport::interruptedChild(run, sig, whole * i / (kDelays - 1));
            SCOPED_TRACE("signal " + std::to_string(sig) + " at " + std::to_string(i) + "/" +
                         std::to_string(kDelays - 1) + " of the run: status " + std::to_string(status));
            EXPECT_TRUE(status == 0 || status == 128 + sig);
            stopped += status != 0;
            expectOnlyCompleteFiles(dir / "out", card, renamed && sig == SIGKILL);
        }
    }
    EXPECT_GT(stopped, 0) << "no run was interrupted";
}

INSTANTIATE_TEST_SUITE_P(ImageTool, ExtractSignal,
                         ::testing::Values(FaultCase{"Unnamed", Publish::Unnamed, 0},
                                           FaultCase{"Renamed", Publish::Renamed, 0}),
                         testsupport::caseName);

} // namespace
} // namespace images_test
