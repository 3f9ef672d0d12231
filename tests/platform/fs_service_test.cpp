// The commands of every interface of fsp-srv, the game card slot's handles and the request log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "support/system_fixture.h"

namespace {

using hzn::api::FsRequest;
using testsupport::syntheticBytes;
namespace os = hzn::os;
namespace iface = hzn::os::iface;

// An empty slot gives the first result; a card that is present under another handle gives the
// second.
constexpr Result kNoCard = FSRESULT(FsError_GameCardNotInserted);      // 0x13b002
constexpr Result kStaleCard = FSRESULT(FsError_InvalidGameCardHandle); // 0x171402

class FsServiceTest : public hzn::test::SystemTest {
  protected:
    // Sends command 4 without arguments; the reply's single field is the partition's size in
    // bytes.
    Result storageSize(FsStorage& s, u64& size) { return cardRequest(&s.s, 4, {}, &size); }
};

TEST_F(FsServiceTest, DeviceOperatorCommands) {
    FsDeviceOperator op = openOperator();
    u32 cardHandle = slot().handle();
    u64 field = 0;
    EXPECT_EQ(cardRequest(&op.s, 200, {}, &field), 0u);
    EXPECT_EQ(field, 1u);
    EXPECT_EQ(cardRequest(&op.s, 202, {}, &field), 0u);
    EXPECT_EQ(u32(field), cardHandle);

    // Built by hand because the reply holds two fields of different widths, a u32 at offset 0 and
    // a u64 at offset 8.
    FsRequest info(203);
    info.arg<u32>(cardHandle).arg<u32>(0xFFFFFFFF);
    ASSERT_EQ(info.call(&op.s), 0u);
    // Starting at 1 keeps a field that was never written from passing as a zero.
    u32 version = 1;
    u64 titleId = 1;
    EXPECT_EQ(info.field(0, version), 0u);
    EXPECT_EQ(info.field(8, titleId), 0u);
    EXPECT_EQ(version, card->updateTitleVersion());
    EXPECT_EQ(titleId, card->updateTitleId());
    // One above the current handle cannot match it, and with a card in the slot the answer is the
    // stale handle, not the missing card.
    EXPECT_EQ(cardRequest(&op.s, 203, {cardHandle + 1, 0}), kStaleCard);

    // With the slot empty, the presence query still succeeds and answers 0. Command 203 now
    // reports the missing card even for the handle that worked before, so an empty slot takes
    // precedence over a handle mismatch.
    slot().eject();
    EXPECT_EQ(cardRequest(&op.s, 200, {}, &field), 0u);
    EXPECT_EQ(field, 0u);
    EXPECT_EQ(cardRequest(&op.s, 202, {}), kNoCard);
    EXPECT_EQ(cardRequest(&op.s, 203, {cardHandle, 0}), kNoCard);
    fsDeviceOperatorClose(&op);
}

TEST_F(FsServiceTest, EveryInsertionGetsANewHandle) {
    u32 first = slot().handle();
    slot().eject();
    EXPECT_FALSE(slot().inserted());
    // On an empty slot the toggle inserts; the handle it yields must differ from the one before
    // the ejection, which is what makes old handles detectable.
    slot().toggle();
    EXPECT_TRUE(slot().inserted());
    EXPECT_NE(slot().handle(), first);
    FsStorage s{};
    EXPECT_EQ(openStorage(first, 0, s), kStaleCard);
    EXPECT_EQ(openStorage(slot().handle(), 0, s), 0u);
    fsStorageClose(&s);
}

// Offsets in a storage session count from the start of its partition. Partition 0 covers the
// image's first 0x10000 bytes and partition 1 the 0x30000 bytes after them, so offset 0x800 of
// partition 1 is image offset 0x10800.
TEST_F(FsServiceTest, StoragePartitions) {
    u32 h = slot().handle();
    struct Case {
        u32 partition;
        u64 size;
        u64 imageOffset;
    } cases[] = {{0, 0x10000, 0}, {1, 0x30000, 0x10000}};
    for (const auto& c : cases) {
        FsStorage s{};
        ASSERT_EQ(openStorage(h, c.partition, s), 0u);
        u64 size = 0;
        EXPECT_EQ(storageSize(s, size), 0u);
        EXPECT_EQ(size, c.size);
        std::vector<u8> buf(0x1800);
        EXPECT_EQ(fsStorageRead(&s, 0x800, buf.data(), buf.size()), 0u);
        // The expected bytes are generated from the same seed at the image offset, so a read that
        // ignored the partition's start would fail for partition 1.
        EXPECT_EQ(buf, syntheticBytes(7, c.imageOffset + 0x800, buf.size())) << c.partition;
        // The last four bytes are readable, but one more is refused as a whole instead of being
        // cut short: for partition 0, 0xFFFC + 5 = 0x10001 passes the end at 0x10000.
        EXPECT_EQ(fsStorageRead(&s, c.size - 4, buf.data(), 4), 0u);
        EXPECT_EQ(fsStorageRead(&s, c.size - 4, buf.data(), 5), FSRESULT(FsError_OutOfRange));
        // Offset plus size wraps around here: the highest u64 plus 2 is 1. A bounds check on the
        // plain sum would let this read through.
        EXPECT_EQ(fsStorageRead(&s, ~u64(0), buf.data(), 2), FSRESULT(FsError_OutOfRange));
        // The receive buffer must hold the size asked for.
        FsRequest shortBuffer(0);
        // fsStorageRead takes one length for both the request and the buffer, so asking for 16
        // bytes with room for 8 needs a request made by hand.
        shortBuffer.arg<u64>(0).arg<u64>(16).recv(buf.data(), 8);
        EXPECT_EQ(shortBuffer.call(&s.s), FSRESULT(FsError_InvalidSize));
        fsStorageClose(&s);
    }
    FsStorage s{};
    EXPECT_EQ(openStorage(h, 2, s), FSRESULT(FsError_PartitionNotFound));
    FsFileSystem fs{};
    EXPECT_EQ(mountCard(h, 3, fs), FSRESULT(FsError_PartitionNotFound));
    // Only the handle is sent, with no partition after it. That counts as a malformed request, not
    // as a request for partition 0.
    EXPECT_EQ(cardRequest(fsGetServiceSession(), 30, {h}), FSRESULT(FsError_InvalidRequest));
}

// A session belongs to the insertion it was opened under. File and directory sessions are opened
// while the handle is still valid, to show that the rule reaches sessions derived from the file
// system too.
TEST_F(FsServiceTest, CardSessionsFailOnceTheCardIsRemoved) {
    u32 h = slot().handle();
    FsStorage s{};
    FsFileSystem fs{};
    ASSERT_EQ(openStorage(h, 1, s), 0u);
    ASSERT_EQ(mountCard(h, 1, fs), 0u);
    FsFile f{};
    FsDir d{};
    ASSERT_EQ(fsFsOpenFile(&fs, "/top.bin", FsOpenMode_Read, &f), 0u);
    ASSERT_EQ(fsFsOpenDirectory(&fs, "/", FsDirOpenMode_ReadFiles, &d), 0u);

    slot().eject();
    slot().insert(card); // the same card again: a new insertion all the same
    u8 buf[16];
    u64 n = 0, size = 0;
    FsDirectoryEntry entry;
    FsDirEntryType type;
    // The slot is occupied again by now, hence the stale handle result in each of these calls and
    // not the one for a missing card.
    EXPECT_EQ(fsStorageRead(&s, 0, buf, sizeof buf), kStaleCard);
    EXPECT_EQ(storageSize(s, size), kStaleCard);
    EXPECT_EQ(fsFileRead(&f, 0, buf, sizeof buf, &n), kStaleCard);
    EXPECT_EQ(fsDirRead(&d, &n, 1, &entry), kStaleCard);
    EXPECT_EQ(fsFsGetEntryType(&fs, "/top.bin", &type), kStaleCard);
    EXPECT_EQ(mountCard(h, 1, fs), kStaleCard);
    // Sessions that only return errors still hold their handles, so each one is closed, the file
    // and directory before the file system they came from.
    for (auto* svc : {&d.s, &f.s, &fs.s, &s.s}) {
        serviceClose(svc);
    }
}

TEST_F(FsServiceTest, CardFileSystemIsReadOnly) {
    FsFileSystem fs{};
    ASSERT_EQ(mountCard(slot().handle(), 1, fs), 0u);
    FsFile f{};
    EXPECT_EQ(fsFsCreateFile(&fs, "/new", 0, 0), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/newdir"), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fsFsDeleteFile(&fs, "/top.bin"), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(fsFsOpenFile(&fs, "/top.bin", FsOpenMode_Write, &f), FSRESULT(FsError_ReadOnly));

    ASSERT_EQ(fsFsOpenFile(&fs, "/dir/b.bin", FsOpenMode_Read, &f), 0u);
    std::vector<u8> buf(6000);
    u64 got = 0;
    // The file is 5000 bytes long, so a read of 6000 from offset 1000 succeeds with the 4000 that
    // remain. File reads are cut at the end, where storage reads are refused.
    EXPECT_EQ(fsFileRead(&f, 1000, buf.data(), buf.size(), &got), 0u);
    EXPECT_EQ(got, 4000u);
    buf.resize(got);
    // The seed depends on the partition and the path without its leading slash; the contents are
    // compared from offset 1000 on.
    EXPECT_EQ(buf, syntheticBytes(os::syntheticFileSeed(1, "dir/b.bin"), 1000, 4000));
    // Reading exactly at the end is a success with no bytes, which lets a caller loop until it
    // gets zero.
    EXPECT_EQ(fsFileRead(&f, 5000, buf.data(), 10, &got), 0u);
    EXPECT_EQ(got, 0u);
    // The 99 must be replaced: a refused write reports zero bytes written as well as the error.
    u64 written = 99;
    EXPECT_EQ(fsFileWrite(&f, 0, buf.data(), 1, &written), FSRESULT(FsError_ReadOnly));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(fsFileSetSize(&f, 0), FSRESULT(FsError_ReadOnly));
    fsFileClose(&f);
    fsFsClose(&fs);
}

TEST_F(FsServiceTest, DirectoryListingInBatches) {
    FsFileSystem fs{};
    ASSERT_EQ(mountCard(slot().handle(), 1, fs), 0u);
    struct Case {
        u32 mode;
        std::vector<std::pair<std::string, s8>> expected;
    } cases[] = {
        {FsDirOpenMode_ReadDirs | FsDirOpenMode_ReadFiles,
         {{"dir", FsDirEntryType_Dir}, {"top.bin", FsDirEntryType_File}}},
        {FsDirOpenMode_ReadDirs, {{"dir", FsDirEntryType_Dir}}},
        {FsDirOpenMode_ReadFiles, {{"top.bin", FsDirEntryType_File}}},
    };
    for (const auto& c : cases) {
        FsDir d{};
        // The doubled slash normalises to the root, so this lists the same directory as "/".
        ASSERT_EQ(fsFsOpenDirectory(&fs, "//", c.mode, &d), 0u);
        u64 count = 0;
        // The count must already follow the mode's filter, before any entry is read: with
        // directories alone it is 1, although the root has two entries.
        EXPECT_EQ(fsDirGetEntryCount(&d, &count), 0u);
        EXPECT_EQ(count, c.expected.size());
        std::vector<std::pair<std::string, s8>> seen;
        FsDirectoryEntry e;
        u64 n;
        // Reading one entry at a time makes the session keep its position between calls. The end
        // is a successful read of zero entries; an error also stops the loop and then shows up as
        // entries missing from the comparison.
        while (fsDirRead(&d, &n, 1, &e) == 0 && n == 1) {
            seen.emplace_back(e.name, e.type);
            if (e.type == FsDirEntryType_File) {
                EXPECT_EQ(e.fileSize, 70000u);
            }
        }
        // Entries may arrive in any order, so they are sorted to match the expected lists, which
        // are written in name order.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, c.expected) << c.mode;
        fsDirClose(&d);
    }
    FsDir d{};
    // Mode 0 selects neither files nor directories and is refused even though the path exists.
    EXPECT_EQ(fsFsOpenDirectory(&fs, "/", 0, &d), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(fsFsOpenDirectory(&fs, "/nope", 3, &d), FSRESULT(FsError_PathNotFound));
    fsFsClose(&fs);
}

TEST_F(FsServiceTest, SdCardFileCommands) {
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/d"), 0u);
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/d"), FSRESULT(FsError_PathAlreadyExists));
    EXPECT_EQ(fsFsCreateFile(&fs, "/d/f", 10, 0), 0u);
    // Creating over an existing file fails and must not touch it; the size of 10 read further down
    // confirms that this call with size 0 did not truncate it.
    EXPECT_EQ(fsFsCreateFile(&fs, "/d/f", 0, 0), FSRESULT(FsError_PathAlreadyExists));
    FsDirEntryType type;
    EXPECT_EQ(fsFsGetEntryType(&fs, "/d", &type), 0u);
    EXPECT_EQ(type, FsDirEntryType_Dir);
    EXPECT_EQ(fsFsGetEntryType(&fs, "/d/./f", &type), 0u);
    EXPECT_EQ(type, FsDirEntryType_File);
    EXPECT_EQ(fsFsGetEntryType(&fs, "/d/g", &type), FSRESULT(FsError_PathNotFound));
    EXPECT_EQ(fsFsCreateFile(&fs, "/d/gone", 0, 0), 0u);
    EXPECT_EQ(fsFsDeleteFile(&fs, "/d/gone"), 0u);
    EXPECT_EQ(fsFsGetEntryType(&fs, "/d/gone", &type), FSRESULT(FsError_PathNotFound));
    // The delete command for files refuses a directory and leaves it in place.
    EXPECT_EQ(fsFsDeleteFile(&fs, "/d"), FSRESULT(FsError_NotAFile));
    u64 free = 0;
    EXPECT_EQ(fsFsGetFreeSpace(&fs, "/", &free), 0u);
    EXPECT_GT(free, 0u);

    FsFile f{};
    // Mode 0 asks for no access at all, and 8 lies outside the read, write and append bits (1, 2
    // and 4).
    EXPECT_EQ(fsFsOpenFile(&fs, "/d/f", 0, &f), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(fsFsOpenFile(&fs, "/d/f", 8, &f), FSRESULT(FsError_InvalidOpenMode));
    ASSERT_EQ(fsFsOpenFile(&fs, "/d/f", FsOpenMode_Write, &f), 0u);
    u64 size = 0, n = 0;
    EXPECT_EQ(fsFileGetSize(&f, &size), 0u);
    EXPECT_EQ(size, 10u);
    const char text[] = "0123456789abc";
    EXPECT_EQ(fsFileWrite(&f, 0, text, 10, &n), 0u);
    EXPECT_EQ(n, 10u);
    // Without the append mode a file does not grow.
    EXPECT_EQ(fsFileWrite(&f, 5, text, 6, &n), FSRESULT(FsError_FileExtensionWithoutOpenModeAllowAppend));
    char back[4];
    // This handle was opened for writing alone, so reading through it is refused.
    EXPECT_EQ(fsFileRead(&f, 0, back, 4, &n), FSRESULT(FsError_InvalidOpenMode));
    EXPECT_EQ(fsFileFlush(&f), 0u);
    fsFileClose(&f);

    ASSERT_EQ(fsFsOpenFile(&fs, "/d/f", FsOpenMode_Read | FsOpenMode_Write | FsOpenMode_Append, &f), 0u);
    // With the append mode the write at offset 10 grows the file to 13 bytes, and the new size of
    // 12 then cuts off the "c".
    EXPECT_EQ(fsFileWrite(&f, 10, text + 10, 3, &n), 0u);
    EXPECT_EQ(fsFileSetSize(&f, 12), 0u);
    char all[16] = {};
    // The buffer has room for 16, but n comes back as 12, and that count bounds the string
    // compared.
    EXPECT_EQ(fsFileRead(&f, 0, all, sizeof all, &n), 0u);
    EXPECT_EQ(std::string(all, n), "0123456789ab");
    fsFileClose(&f);
    fsFsClose(&fs);
}

// A write that runs out of space returns an error and a count together: of 4096 bytes the first
// 1000 are stored and stay in the file. A caller therefore has to look at the count even when the
// result is a failure.
TEST_F(FsServiceTest, ShortWriteReportsWhatLanded) {
    sd().options().freeBytes = 1000;
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    ASSERT_EQ(fsFsCreateFile(&fs, "/big", 0, 0), 0u);
    FsFile f{};
    // The file starts empty, so without the append mode the write would be refused for growing it
    // before space mattered.
    ASSERT_EQ(fsFsOpenFile(&fs, "/big", FsOpenMode_Write | FsOpenMode_Append, &f), 0u);
    std::vector<u8> data(4096, 0x5A);
    u64 written = 0;
    Result rc = fsFileWrite(&f, 0, data.data(), data.size(), &written);
    EXPECT_EQ(rc, FSRESULT(FsError_UsableSpaceNotEnough));
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(sd().fileSize("big"), 1000);
    fsFileClose(&f);
    fsFsClose(&fs);
}

TEST_F(FsServiceTest, UnknownCommandsPerInterface) {
    FsDeviceOperator op = openOperator();
    FsStorage s{};
    ASSERT_EQ(openStorage(slot().handle(), 0, s), 0u);
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    // Ids that exist on another interface are unknown on this one.
    struct Case {
        Service* session;
        // Command 200 belongs to the device operator and 30 to the service session, so each is
        // sent to the other. 201 lies between two commands the operator does answer.
        u64 cmd;
    } cases[] = {{fsGetServiceSession(), 200}, {&op.s, 30}, {&s.s, 1}, {&fs.s, 4}, {&op.s, 201}};
    for (const auto& c : cases) {
        EXPECT_EQ(cardRequest(c.session, c.cmd, {}), FSRESULT(FsError_InvalidCommand)) << c.cmd;
    }
    fsFsClose(&fs);
    fsStorageClose(&s);
    fsDeviceOperatorClose(&op);
}

TEST_F(FsServiceTest, RequestLogRecordsEveryRequest) {
    // Drops whatever was logged before the test, since the counts below are exact.
    log().clear();
    FsStorage s{};
    u32 h = slot().handle();
    ASSERT_EQ(openStorage(h, 1, s), 0u);
    u8 buf[32];
    EXPECT_EQ(fsStorageRead(&s, 0x20, buf, sizeof buf), 0u);
    // A failed request is recorded too, with its arguments and its error.
    EXPECT_EQ(openStorage(h, 5, s), FSRESULT(FsError_PartitionNotFound));
    FsFileSystem fs{};
    ASSERT_EQ(fsOpenSdCardFileSystem(&fs), 0u);
    // The parent "/a" does not exist, so the directory cannot be created.
    EXPECT_EQ(fsFsCreateDirectory(&fs, "/a//b"), FSRESULT(FsError_PathNotFound));

    auto opens = log().filter(iface::kFsProxy, FsProxyCmd_OpenGameCardStorage);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].args, (std::vector<u64>{h, 1}));
    EXPECT_EQ(opens[0].result, 0u);
    EXPECT_EQ(opens[1].args, (std::vector<u64>{h, 5}));
    EXPECT_EQ(opens[1].result, FSRESULT(FsError_PartitionNotFound));
    auto reads = log().filter(iface::kStorage);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].command, u64(FsStorageCmd_Read));
    EXPECT_EQ(reads[0].args, (std::vector<u64>{0x20, 32}));
    auto mk = log().filter(iface::kFileSystem, FsFileSystemCmd_CreateDirectory);
    ASSERT_EQ(mk.size(), 1u);
    // The log keeps the path as it was sent, double slash included, not its normalised form.
    EXPECT_EQ(mk[0].path, "/a//b");
    // Two storage opens and one SD card open. The read and the directory creation went to other
    // interfaces and are not counted here.
    EXPECT_EQ(log().count(iface::kFsProxy), 3u);
    // The dump prints arguments in hexadecimal, so offset 0x20 and length 32 look alike.
    EXPECT_NE(log().dump().find("IStorage Read (0x20, 0x20) -> 0x0"), std::string::npos) << log().dump();
    fsFsClose(&fs);
    fsStorageClose(&s);
    log().clear();
    EXPECT_TRUE(log().records().empty());
}

TEST_F(FsServiceTest, LeakedSessionsAreReported) {
    FsStorage s{};
    ASSERT_EQ(openStorage(slot().handle(), 1, s), 0u);
    // The list is taken while the storage session is still open, so that session must appear as a
    // leak, named by its interface and partition.
    auto open = sys().openHandles();
    bool found = false;
    for (const auto& line : open) {
        // Both parts must occur in the same line; lines for other open handles are passed over.
        found |= line.find("IStorage (card partition 1)") != std::string::npos &&
                 line.starts_with("leaked handle 0x");
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(open);
    fsStorageClose(&s);
}

} // namespace
