// The card requests each main-menu row sends, read from the request log: the partition-zero workaround
// before partitions 0 and 1 only, once per image dump, and every card handle the current card's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/xci_builder.h"
#include "hzn/fs.h"
#include "os/card.h"
#include "support/program_session.h"
#include "support/program_support.h"

using namespace progtest;

namespace {

struct AccessCase {
    int row;
    std::vector<std::string> requests; ///< request names in order, partition after ":" for opens and mounts
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << "row " << c.row;
}

class CardAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(CardAccess, SendsTheRowsRequestsInOrder) {
    const AccessCase& c = GetParam();
    Session s;
    s.cards = {hzn::os::makeDemoCard()};
    s.keys = keysToRow(c.row) + "A";
    s.run();
    std::vector<std::string> got;
    for (const auto& r : s.requests) {
        bool devOp = r.interface == "IDeviceOperator", proxy = r.interface == "fsp-srv";
        if (devOp && (r.cmd == FsDeviceOperatorCmd_GetGameCardHandle ||
                      r.cmd == FsDeviceOperatorCmd_GetGameCardUpdatePartitionInfo)) {
            got.push_back(r.name);
        } else if (proxy &&
                   (r.cmd == FsProxyCmd_OpenGameCardStorage || r.cmd == FsProxyCmd_OpenGameCardFileSystem)) {
            ASSERT_EQ(r.args.size(), 2u);
            got.push_back(r.name + ":" + std::to_string(r.args[1]));
        } else if (r.interface == "IStorage" && r.cmd == FsStorageCmd_GetSize) {
            got.push_back(r.name);
        } else {
            continue;
        }
        // Every request naming a card names the inserted one.
        if (r.cmd == FsProxyCmd_OpenGameCardStorage || r.cmd == FsProxyCmd_OpenGameCardFileSystem ||
            r.cmd == FsDeviceOperatorCmd_GetGameCardUpdatePartitionInfo) {
            ASSERT_FALSE(r.args.empty());
            EXPECT_EQ(r.args[0], s.cardHandle) << got.back();
        }
    }
    EXPECT_EQ(got, c.requests);
    EXPECT_TRUE(s.leaks.empty()) << testing::PrintToString(s.leaks);
}

// The requests as the log names them.
const std::string kHandle = "GetGameCardHandle", kUpdateInfo = "GetGameCardUpdatePartitionInfo",
                  kStorage = "OpenGameCardStorage", kMount = "OpenGameCardFileSystem", kSize = "GetSize";
const std::vector<std::string> kWorkaround = {kHandle, kStorage + ":0"};
std::vector<std::string> withWorkaround(std::vector<std::string> rest) {
    std::vector<std::string> all = kWorkaround;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}
const std::vector<std::string> kImage =
    withWorkaround({kHandle, kStorage + ":0", kSize, kHandle, kStorage + ":1", kSize});

INSTANTIATE_TEST_SUITE_P(
    Program, CardAccess,
    testing::Values(
        AccessCase{0, kImage}, AccessCase{1, kImage}, AccessCase{2, kImage}, AccessCase{3, kImage},
        AccessCase{4, withWorkaround({kHandle, kStorage + ":0"})},
        AccessCase{5, withWorkaround({kHandle, kMount + ":0"})},
        AccessCase{6, withWorkaround({kHandle, kMount + ":1"})}, AccessCase{7, {kHandle, kMount + ":2"}},
        AccessCase{8, withWorkaround({kHandle, kUpdateInfo, kStorage + ":0", kSize})},
        AccessCase{9, withWorkaround({kHandle, kStorage + ":1", kSize})},
        AccessCase{10, {kHandle, kStorage + ":2"}}, AccessCase{11, withWorkaround({kHandle, kMount + ":0"})},
        AccessCase{12, withWorkaround({kHandle, kMount + ":1"})}, AccessCase{13, {kHandle, kMount + ":2"}}),
    [](const auto& info) { return "Row" + std::to_string(info.param.row); });

// With the card handle request failing, the workaround stays silent and the operation's own line is the
// only one.
TEST(CardAccess, FailedHandleRequestPrintsOneLine) {
    Session s;
    s.cards = {hzn::os::makeDemoCard()};
    s.keys = keysToRow(6) + "A";
    s.faults = {"card-handle"};
    s.run();
    EXPECT_SCREEN(s.text, {"Dump Partition 1", "", "GetGameCardHandle failed", kPrompt});
    EXPECT_EQ(s.requestsOf("IDeviceOperator", FsDeviceOperatorCmd_GetGameCardHandle).size(), 2u);
    EXPECT_TRUE(s.requestsOf("fsp-srv", FsProxyCmd_OpenGameCardStorage).empty());
}

// A menu frame with nothing pressed probes the card once; a wait frame does not probe it.
TEST(CardAccess, ProbesOncePerIdleMenuFrame) {
    Session s;
    s.startWithCard = false;
    s.keys = ". . . A . . . . X . .";
    s.run();
    // Menu frames: the three before A and the two after X; the X frame ends wait mode without a probe.
    EXPECT_EQ(s.requestsOf("IDeviceOperator", FsDeviceOperatorCmd_IsGameCardInserted).size(), 5u);
}

} // namespace

namespace {

// The raw dump of partition 0 shows the card handle it was given and the update partition's version.
TEST(CardAccess, RawDumpShowsHandleAndTitleVersion) {
    Session s;
    auto card = hzn::os::makeDemoCard();
    s.cards = {card};
    s.keys = keysToRow(8) + "A";
    s.run();
    char handle[32], version[48];
    snprintf(handle, sizeof handle, "Handle = %x", s.cardHandle);
    snprintf(version, sizeof version, "System title-version = %i",
             static_cast<int>(card->updateTitleVersion()));
    auto shown = shownLines(s.text);
    ASSERT_GE(shown.size(), 5u) << s.text;
    EXPECT_EQ(shown[2], handle);
    EXPECT_EQ(shown[3], version);
    EXPECT_EQ(shown[4], "Opened card");
}

// Raw dumps of different partitions share "out.bin", each starting it afresh.
TEST(CardAccess, RawDumpsShareOutBin) {
    fixtures::XciLayout layout;
    layout.partition0Size = 0x10000;
    layout.partition1Size = 3 * 1048576 + 5;
    auto img = fixtures::buildXci(layout);
    Session s;
    s.cards = {imageCard(img)};
    s.keys = keysToRow(9) + "A . X LUP . A"; // the dump of partition 1 scans once
    s.run();
    std::vector<u8> out;
    ASSERT_TRUE(s.sd->readWhole(programFile("out.bin"), out));
    // Partition 0 alone, not partition 1 with partition 0 written over its start.
    EXPECT_TRUE(out == std::vector<u8>(img.begin(), img.begin() + 0x10000));
}

} // namespace
