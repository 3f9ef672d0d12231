// Card partition access and the dump operations, called directly on the emulated console: the lines they
// print, the requests they send, and the behaviour chosen where a request or file operation fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/tool_fixture.h"

#include "dumper.h"
#include "util.h"

namespace {

using hzn::os::DirEntry;
using hzn::os::EntryType;
using hzn::os::Fault;
using hzn::os::FaultKind;
namespace iface = hzn::os::iface;

std::string hex(u32 v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

class Dumper : public tooltest::ToolTest {
  protected:
    void bootWith(std::vector<std::shared_ptr<hzn::os::Card>> cards, std::vector<Fault> faults = {}) {
        boot(config(std::move(cards), std::move(faults)));
        ASSERT_EQ(fsOpenDeviceOperator(&op), 0u);
        baseHandles = sys().kernel().handleCount();
    }
    void TearDown() override {
        // Whatever an operation took it released.
        EXPECT_EQ(sys().kernel().handleCount(), baseHandles) << log().dump();
        fsDeviceOperatorClose(&op);
        tooltest::ToolTest::TearDown();
    }
    void clear() { consoleClear(); }
    bool exists(const std::string& name) { return sd().fileSize(programPath(name)) >= 0; }
    /// Writes a game.xci of `size` bytes of a pattern (none for -1) and returns its bytes.
    std::vector<u8> writeImage(s64 size) {
        std::vector<u8> bytes;
        for (s64 i = 0; i < size; ++i) {
            bytes.push_back(u8(i * 7));
        }
        if (size >= 0) {
            writeSdFile(programPath("game.xci"), bytes);
        }
        return bytes;
    }

    FsDeviceOperator op{};
    size_t baseHandles = 0;
};

struct OpenFsCase {
    const char* name;
    bool card;
    std::vector<Fault> faults;
    std::string line;
    bool opened;
};

using testsupport::PrintTo;

class OpenPartitionFs : public Dumper, public ::testing::WithParamInterface<OpenFsCase> {};

TEST_P(OpenPartitionFs, PrintsOneLine) {
    const OpenFsCase& c = GetParam();
    std::vector<std::shared_ptr<hzn::os::Card>> cards;
    if (c.card) {
        cards.push_back(tooltest::smallCard());
    }
    bootWith(cards, c.faults);
    const Service untouched{0x1111, 0x2222, ServiceType_Override};
    FsFileSystem fs{untouched};
    EXPECT_EQ(openPartitionFs(&fs, &op, 1), c.opened);
    EXPECT_EQ(text(), c.line + "\n");
    if (c.opened) {
        fsFsClose(&fs);
    } else {
        EXPECT_EQ(fs.s.handle, untouched.handle);
    }
}

const OpenFsCase kOpenFsCases[] = {
    {"card", true, {}, "Opened card", true},
    {"no_card", false, {}, "GetGameCardHandle failed", false},
    {"mount_fails", true, {{FaultKind::MountCard, 0xABC02}}, "MountGameCard failed abc02", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenPartitionFs, ::testing::ValuesIn(kOpenFsCases), testsupport::caseName);

TEST_F(Dumper, WorkaroundOpensAndClosesPartitionZeroSilently) {
    bootWith({tooltest::smallCard()});
    workaroundPartitionZeroAccess(&op);
    ASSERT_EQ(log().count(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage), 1u) << log().dump();
    EXPECT_EQ(log().filter(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage)[0].args,
              (std::vector<u64>{sys().slot().handle(), 0}));
    EXPECT_EQ(log().count(iface::kStorage), 0u);

    sys().slot().eject();
    workaroundPartitionZeroAccess(&op);
    EXPECT_EQ(log().count(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage), 1u);
    EXPECT_EQ(text(), "");
}

TEST_F(Dumper, SizeFailureEndsTheDumpUpdateInfoFailureDoesNot) {
    bootWith({tooltest::smallCard()},
             {{FaultKind::StorageSize, 0x5402, 1}, {FaultKind::UpdateInfo, 0x7602, 1}});
    const std::string handleLine = "Handle = " + hex(sys().slot().handle()) + "\n";

    EXPECT_FALSE(dumpPartitionRaw(op, 1));
    EXPECT_EQ(text(), handleLine + "Opened card\nGetSize failed 5402\n");
    EXPECT_FALSE(exists("out.bin"));

    // The title version is for information only: its failure is shown in its place and the dump goes on.
    clear();
    EXPECT_TRUE(dumpPartitionRaw(op, 0));
    EXPECT_EQ(text(),
              handleLine + "UpdatePartitionInfo failed 7602\nOpened card\nTotal size = 65536\nDone!\n");
    EXPECT_EQ(programFile("out.bin").size(), 0x10000u);
}

TEST_F(Dumper, ImageStepWithoutSizeCreatesNothing) {
    bootWith({tooltest::smallCard()}, {{FaultKind::StorageSize, 0x5402}});
    ImageCursor image;
    EXPECT_FALSE(dumpGameCartridge(op, 0, 2, false, image));
    EXPECT_EQ(text(), "GetSize failed 5402\n");
    EXPECT_FALSE(exists("game.xci"));
}

constexpr u64 kMiB = 1048576;
constexpr u64 kTwoGiB = 2147483648;

// Partition 0 alone is over 2 GiB, so step 1 already continues the image in game.xci1.
std::shared_ptr<hzn::os::Card> largeCard() {
    return tooltest::smallCard(kTwoGiB + kMiB + 5, 3 * kMiB + 7);
}

TEST_F(Dumper, StepTwoContinuesTheLastPartOfStepOne) {
    bootWith({largeCard()});
    ImageCursor image;
    ASSERT_TRUE(dumpGameCartridge(op, 0, 2, true, image));
    EXPECT_EQ(image.handle, sys().slot().handle());
    EXPECT_EQ(image.splitId, 1u);
    ASSERT_TRUE(dumpGameCartridge(op, 1, 2, true, image));

    EXPECT_EQ(sd().fileSize(programPath("game.xci")), s64(kTwoGiB));
    EXPECT_EQ(sd().fileSize(programPath("game.xci1")), s64(kMiB + 5 + 3 * kMiB + 7));
    EXPECT_FALSE(exists("game.xci2"));
    // The part holds the image from 2 GiB on, without a gap or a repeat: one run of the card's pattern.
    const auto extents = sd().extents(programPath("game.xci1"));
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_TRUE(extents[0].pattern);
    EXPECT_EQ(extents[0].sourceOffset, kTwoGiB);
    EXPECT_EQ(extents[0].length, kMiB + 5 + 3 * kMiB + 7);
}

// Between the steps the card is taken out: step 2 must not continue the image with whatever card is in now.
struct SwapCase {
    const char* name;
    void (*between)(hzn::os::GameCardSlot&);
    std::string line;
};

class StepTwoCard : public Dumper, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(StepTwoCard, MustBeStepOnesCard) {
    const SwapCase& c = GetParam();
    bootWith({tooltest::smallCard(), tooltest::smallCard(0x20000, 0x10000)});
    ImageCursor image;
    ASSERT_TRUE(dumpGameCartridge(op, 0, 2, false, image));
    const std::vector<u8> stepOne = programFile("game.xci");
    c.between(sys().slot());
    clear();
    EXPECT_FALSE(dumpGameCartridge(op, 1, 2, false, image));
    EXPECT_EQ(text(), c.line + "\n");
    EXPECT_EQ(programFile("game.xci"), stepOne);
    EXPECT_EQ(log().count(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage), 1u)
        << "no storage opened for step 2";
}

const SwapCase kSwapCases[] = {
    {"replaced", [](hzn::os::GameCardSlot& slot) { slot.insert(1); },
     "The game card was removed or replaced since step 1"},
    {"reinserted",
     [](hzn::os::GameCardSlot& slot) {
         slot.toggle();
         slot.toggle();
     },
     "The game card was removed or replaced since step 1"},
    {"removed", [](hzn::os::GameCardSlot& slot) { slot.eject(); }, "GetGameCardHandle failed"},
};

INSTANTIATE_TEST_SUITE_P(Swaps, StepTwoCard, ::testing::ValuesIn(kSwapCases), testsupport::caseName);

TEST_F(Dumper, PartThatCannotBeCreatedEndsTheStep) {
    bootWith({largeCard()});
    ASSERT_EQ(sd().createDirectory(programPath("game.xci1")), 0u); // in the way of the part file
    ImageCursor image;
    EXPECT_FALSE(dumpGameCartridge(op, 0, 2, true, image));
    const std::vector<std::string> lines = tooltest::screenLines(cells());
    EXPECT_EQ(lines[0], "Step 1/2.. Dump (Header) (Update) (secure)");
    EXPECT_EQ(lines[3], "Failed to open output file!") << text();
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(sd().fileSize(programPath("game.xci")), s64(kTwoGiB));
}

struct PatchCase {
    const char* name;
    s64 size; ///< of game.xci, -1 for none
    bool patched;
    std::string line;
};

class RemoveCertificate : public Dumper, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(RemoveCertificate, PatchesOnlyAWholeCertificate) {
    const PatchCase& c = GetParam();
    bootWith({});
    const std::vector<u8> before = writeImage(c.size);

    EXPECT_EQ(removeCertificate(), c.patched);
    EXPECT_EQ(tooltest::screenLines(cells())[c.patched ? 0 : 1], c.line) << text();
    if (c.size < 0) {
        return;
    }
    std::vector<u8> expected = before;
    if (c.patched) {
        std::fill(expected.begin() + 28672, expected.begin() + 29184, 0xFF);
    }
    EXPECT_EQ(programFile("game.xci"), expected);
}

const PatchCase kPatchCases[] = {
    {"certificate_end", 29184, true, "Done!"},
    {"larger_image", 40000, true, "Done!"},
    {"one_byte_short", 29183, false, "Failed to patch certificate!"},
    {"empty", 0, false, "Failed to patch certificate!"},
};

INSTANTIATE_TEST_SUITE_P(Images, RemoveCertificate, ::testing::ValuesIn(kPatchCases), testsupport::caseName);

// After a dump that stopped: whatever of the certificate the image holds is blanked, nothing is added to
// the image, and the screen shows nothing unless it failed.
struct IncompletePatchCase {
    const char* name;
    s64 size; ///< of game.xci, -1 for none
    s64 blankedEnd;
    const char* text;
};

class RemoveCertificateFromIncompleteImage : public Dumper,
                                             public ::testing::WithParamInterface<IncompletePatchCase> {};

TEST_P(RemoveCertificateFromIncompleteImage, BlanksWhatTheImageHoldsSilently) {
    const IncompletePatchCase& c = GetParam();
    bootWith({});
    const std::vector<u8> before = writeImage(c.size);

    EXPECT_EQ(removeCertificateFromIncompleteImage(), c.size >= 0);
    EXPECT_EQ(text(), c.text);
    if (c.size < 0) {
        EXPECT_FALSE(exists("game.xci"));
        return;
    }
    std::vector<u8> expected = before;
    if (c.blankedEnd > 28672) {
        std::fill(expected.begin() + 28672, expected.begin() + c.blankedEnd, 0xFF);
    }
    EXPECT_EQ(programFile("game.xci"), expected);
}

const IncompletePatchCase kIncompletePatchCases[] = {
    {"empty", 0, 0, ""},
    {"ends_before_the_certificate", 28672, 0, ""},
    {"ends_within_the_certificate", 29000, 29000, ""},
    {"holds_the_whole_certificate", 29184, 29184, ""},
    {"holds_more", 40000, 29184, ""},
    {"missing", -1, 0, "Failed to patch certificate!\n"},
};

INSTANTIATE_TEST_SUITE_P(Images, RemoveCertificateFromIncompleteImage,
                         ::testing::ValuesIn(kIncompletePatchCases), testsupport::caseName);

TEST_F(Dumper, RemoveCertificateWithoutImage) {
    bootWith({});
    EXPECT_FALSE(removeCertificate());
    EXPECT_EQ(text(), "Failed to open output file!\n");
    EXPECT_FALSE(exists("game.xci"));
}

// Reads of a card file that keep failing are retried a few times, with B polled between the tries.
struct RetryCase {
    const char* name;
    Fault fault;
    u64 heldDuringRetries;
    bool copied;
    std::vector<std::string> lines; ///< after the "Copying" line
};

class CopyFileRetries : public Dumper, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(CopyFileRetries, AreBounded) {
    const RetryCase& c = GetParam();
    bootWith({tooltest::smallCard()}, {c.fault});
    FsFileSystem fs{};
    ASSERT_TRUE(openPartitionFs(&fs, &op, 1));
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);
    clear();
    input.hold(c.heldDuringRetries, 10);

    EXPECT_EQ(copyFile("gamecard://a.bin", "/a.bin", true), c.copied);
    std::vector<std::string> lines = tooltest::screenLines(cells());
    lines.resize(1 + c.lines.size() + 1);
    std::vector<std::string> expected = {"Copying gamecard://a.bin... [00%]"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("");
    EXPECT_EQ(lines, expected) << text();
    EXPECT_EQ(sd().fileSize("a.bin"), c.copied ? 3000 : 0);
    fsdevUnmountDevice("gamecard");
}

const RetryCase kRetryCases[] = {
    {"transient_failure_is_retried", {FaultKind::FileRead, 0, 1}, 0, true, {"Read error; retrying", "Done!"}},
    {"lasting_failure_gives_up",
     {FaultKind::FileRead, 0, 1, true},
     0,
     false,
     {"Read error; retrying", "", "Read error; retrying", "", "Read error; retrying", "",
      "Read failed, giving up"}},
    {"B_cancels_between_retries",
     {FaultKind::FileRead, 0, 1, true},
     KEY_B,
     false,
     {"Read error; retrying", "", "Cancelled"}},
};

INSTANTIATE_TEST_SUITE_P(Faults, CopyFileRetries, ::testing::ValuesIn(kRetryCases), testsupport::caseName);

// Names read from a card are shown with their control characters as "?": a name cannot clear the screen or
// draw a line of its own. The files still get their names as they are.
TEST_F(Dumper, TreeDumpShowsNamesWithoutControlCharacters) {
    const std::string dir = "d\x1b[2J";
    const std::string file = "x\x1b[9;1HDone!\r\n";
    tooltest::ListingTree tree;
    tree.dirs[""] = {{dir, EntryType::Directory, 0},
                     {"\x07"
                      "bell\x7f",
                      EntryType::File, 1}};
    tree.dirs[dir] = {{file, EntryType::File, 3}};
    tree.files[dir + "/" + file] = {1, 2, 3};
    tree.files["\x07"
               "bell\x7f"] = {4};
    bootWith({tooltest::listingCard(tree)});
    FsFileSystem fs{};
    ASSERT_TRUE(openPartitionFs(&fs, &op, 1));
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);

    EXPECT_TRUE(copyDirectory("gamecard:/", "/dump_1", true));
    std::vector<std::string> lines = tooltest::screenLines(cells());
    lines.resize(4);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Opened card", "Copying gamecard://d?[2J/x?[9;1HDone!??... Done!",
                                        "Copying gamecard://?bell?... Done!", ""}))
        << text();
    EXPECT_EQ(sd().fileSize("dump_1/" + dir + "/" + file), 3);
    EXPECT_EQ(sd().fileSize("dump_1/\x07"
                            "bell\x7f"),
              1);
    fsdevUnmountDevice("gamecard");
}

// Names read from a card never lead outside the dump directory: the walk refuses them and stops.
struct BadName {
    const char* name;
    DirEntry entry;
};

class TreeDumpNames : public Dumper, public ::testing::WithParamInterface<BadName> {};

TEST_P(TreeDumpNames, AreRefused) {
    const DirEntry& bad = GetParam().entry;
    tooltest::ListingTree tree;
    tree.dirs[""] = {{"ok.bin", EntryType::File, 4}, bad, {"later.bin", EntryType::File, 4}};
    tree.files["ok.bin"] = {1, 2, 3, 4};
    tree.files["later.bin"] = {5, 6, 7, 8};
    bootWith({tooltest::listingCard(tree)});
    FsFileSystem fs{};
    ASSERT_TRUE(openPartitionFs(&fs, &op, 1));
    ASSERT_GE(fsdevMountDevice("gamecard", fs), 0);
    clear();

    EXPECT_FALSE(copyDirectory("gamecard:/", "/dump_1", true));
    EXPECT_EQ(tooltest::screenLines(cells())[1], "Refusing unsafe file name \"" + bad.name + "\"") << text();
    std::vector<DirEntry> root, dump;
    ASSERT_EQ(sd().listDirectory("", root), 0u);
    ASSERT_EQ(sd().listDirectory("dump_1", dump), 0u);
    EXPECT_EQ(root.size(), 2u); // switch/ and dump_1/
    ASSERT_EQ(dump.size(), 1u);
    EXPECT_EQ(dump[0].name, "ok.bin");
    fsdevUnmountDevice("gamecard");
}

const BadName kBadNames[] = {
    {"dotdot_directory", {"..", EntryType::Directory, 0}},
    {"dotdot_file", {"..", EntryType::File, 4}},
    {"dot_directory", {".", EntryType::Directory, 0}},
    {"empty_file_name", {"", EntryType::File, 4}},
    {"slash_in_file_name", {"a/b", EntryType::File, 4}},
    {"climbing_directory", {"../../x", EntryType::Directory, 0}},
    {"device_in_file_name", {"sdmc:x", EntryType::File, 4}},
};

INSTANTIATE_TEST_SUITE_P(Names, TreeDumpNames, ::testing::ValuesIn(kBadNames), testsupport::caseName);

// A full card row whose step 1 fails before it has created "game.xci" leaves an earlier image alone.
class FullCardRow : public tooltest::ToolTest {};

TEST_F(FullCardRow, StepOneFailingEarlyRunsNoFurtherStep) {
    ASSERT_EQ(sd().createDirectory("switch"), 0u);
    ASSERT_EQ(sd().createDirectory("switch/carddump"), 0u);
    const std::vector<u8> earlier(40000, 0x3C);
    writeSdFile(programPath("game.xci"), earlier);
    // Row 1, without certificate: the workaround takes the first card handle request, step 1 the second.
    input.press(KEY_LSTICK_DOWN).press(KEY_A);
    const hzn::os::RunResult r = run(config({tooltest::smallCard()}, {{FaultKind::CardHandle, 0, 2}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.leaks.empty());
    EXPECT_EQ(text(), "Dumping full Game Cartridge - without Certificate (game.xci)\n\n"
                      "GetGameCardHandle failed\nPress any button to return to menu\n");
    EXPECT_EQ(programFile("game.xci"), earlier);
    EXPECT_EQ(log().count(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage), 1u); // the workaround's only
}

} // namespace
