// Random request bytes on every interface: each gets a well-formed reply, and nothing crashes. Buffer
// descriptors are left out, since their addresses are the client's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/system_fixture.h"

namespace {

// Sends streams of pseudo-random frames to seven live sessions and requires a parseable reply to
// each one. Every round writes the frame into the thread's message buffer, sends it, and parses
// the reply out of that same buffer, so no other IPC call may come between those steps. The
// service may refuse a frame, but only inside its reply; a failed send or an unreadable reply ends
// the test.
class IpcRandomTest : public hzn::test::SystemTest {};

TEST_F(IpcRandomTest, EveryMessageGetsAReply) {
    FsDeviceOperator op = openOperator();
    FsStorage storage{};
    FsFileSystem cardFs{}, sdFs{};
    FsFile file{};
    FsDir dir{};
    ASSERT_EQ(openStorage(slot().handle(), 1, storage), 0u);
    ASSERT_EQ(mountCard(slot().handle(), 1, cardFs), 0u);
    ASSERT_EQ(fsOpenSdCardFileSystem(&sdFs), 0u);
    ASSERT_EQ(fsFsOpenFile(&cardFs, "/top.bin", FsOpenMode_Read, &file), 0u);
    ASSERT_EQ(fsFsOpenDirectory(&cardFs, "/", FsDirOpenMode_ReadDirs, &dir), 0u);
    Handle sessions[] = {fsGetServiceSession()->handle,
                         op.s.handle,
                         storage.s.handle,
                         cardFs.s.handle,
                         sdFs.s.handle,
                         file.s.handle,
                         dir.s.handle};
    const u64 ids[] = {0, 1, 2, 3, 4, 7, 8, 9, 11, 18, 30, 31, 200, 202, 203, 400};

    // The fixed seed yields the same sequence on each run, so a failing frame can be reproduced.
    std::mt19937_64 rng(20261220);
    size_t failures = 0, total = 0;
    for (Handle session : sessions) {
        for (int i = 0; i < 4000; ++i) {
            u8* tls = static_cast<u8*>(armGetTls());
            for (size_t w = 0; w < IPC_MESSAGE_BUFFER_SIZE / 8; ++w) {
                u64 v = rng();
                std::memcpy(tls + w * 8, &v, 8);
            }
            u32 w0, w1;
            std::memcpy(&w0, tls, 4);
            std::memcpy(&w1, tls + 4, 4);
            w0 &= ~(0xFFu << 20); // no A or B descriptors
            if (i % 2) {
                w0 = (w0 & ~0xFFFFu) | IpcCommandType_Request; // most of these get past the type check
            }
            if (i % 4 == 1) {
                w1 = (w1 & 0x800003FFu) | ((rng() % 20) + 4);
            }
            std::memcpy(tls, &w0, 4);
            std::memcpy(tls + 4, &w1, 4);
            // With no handle descriptor and no buffer descriptors, the payload starts at byte 16,
            // so the magic goes there and the command id at byte 24. Rounds where i % 4 is 1 are
            // odd, so the type is already Request.
            if (i % 4 == 1 && !(w1 & 0x80000000u) && !(w0 >> 16)) {
                // A well-formed frame around random arguments.
                const u64 magic = 0x49434653;
                std::memcpy(tls + 16, &magic, 8);
                std::memcpy(tls + 24, &ids[rng() % std::size(ids)], 8);
            }
            // Zero here means only that the message was delivered; the service's own verdict is
            // the result word in the reply.
            ASSERT_EQ(svcSendSyncRequest(session), 0u);
            IpcParsedCommand r;
            ASSERT_EQ(ipcParse(&r), 0u);
            // Magic and result take 8 bytes each, and the read at offset 8 below relies on both
            // being there.
            ASSERT_GE(r.RawSize, 16u);
            u64 result;
            std::memcpy(&result, static_cast<u8*>(r.Raw) + 8, 8);
            failures += result != 0;
            ++total;
            // A random request may succeed and open a new session, and its handle would otherwise
            // stay in the kernel's limited table.
            for (size_t h = 0; h < r.NumHandles; ++h) {
                svcCloseHandle(r.Handles[h]);
            }
        }
    }
    // 7 sessions times 4000 rounds make 28000 replies, of which more than 14000 must carry an
    // error.
    EXPECT_GT(failures, total / 2);
    // Closed in the reverse of the order they were opened.
    for (auto* s : {&dir.s, &file.s, &sdFs.s, &cardFs.s, &storage.s, &op.s}) {
        serviceClose(s);
    }
}

} // namespace
