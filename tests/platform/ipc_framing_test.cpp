// The client's request framing and reply parsing, checked against words written out by hand from the
// layout of hzn/ipc.h.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "hzn/ipc.h"
#include "hzn/result.h"
#include "hzn/svc.h"

namespace {

std::vector<u32> tlsWords(size_t n) {
    std::vector<u32> w(n);
    std::memcpy(w.data(), armGetTls(), n * 4);
    return w;
}

void setTlsWords(const std::vector<u32>& words) {
    std::memset(armGetTls(), 0, IPC_MESSAGE_BUFFER_SIZE);
    std::memcpy(armGetTls(), words.data(), words.size() * 4);
}

TEST(IpcFraming, MessageBufferIsPerThreadAndAligned) {
    void* mine = armGetTls();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 16, 0u);
    void* other = nullptr;
    std::thread([&] { other = armGetTls(); }).join();
    EXPECT_NE(mine, other);
}

TEST(IpcFraming, FreshCommandHeaders) {
    struct Case {
        size_t payload;
        u32 word1;
    } cases[] = {{24, 10}, {16, 8}, {0, 4}, {240, 64}};
    for (const auto& c : cases) {
        std::memset(armGetTls(), 0xEE, IPC_MESSAGE_BUFFER_SIZE);
        IpcCommand cmd;
        ipcInitialize(&cmd);
        void* raw = ipcPrepareHeader(&cmd, c.payload);
        ASSERT_EQ(raw, static_cast<u8*>(armGetTls()) + 16) << c.payload;
        EXPECT_EQ(tlsWords(2), (std::vector<u32>{4, c.word1})) << c.payload;
        // Alignment padding is cleared; the payload itself is left as it was.
        EXPECT_EQ(tlsWords(4)[2], 0u);
        EXPECT_EQ(tlsWords(4)[3], 0u);
        if (c.payload) {
            EXPECT_EQ(static_cast<u8*>(raw)[0], 0xEE);
        }
    }
}

TEST(IpcFraming, BuffersAndHandlesInTheirPlaces) {
    alignas(16) static u8 sendBuf[0x40];
    alignas(16) static u8 recvBuf[0x123];
    u64 a = reinterpret_cast<uintptr_t>(sendBuf), b = reinterpret_cast<uintptr_t>(recvBuf);
    auto w2 = [](u64 addr, u64 size) {
        return u32(((addr >> 36) & 7) << 2) | u32(((addr >> 39) & 0x7FFFF) << 5) |
               u32(((size >> 32) & 0xF) << 24) | u32(((addr >> 32) & 0xF) << 28);
    };
    IpcCommand cmd;
    ipcInitialize(&cmd);
    ipcAddRecvBuffer(&cmd, recvBuf, sizeof recvBuf);
    ipcAddSendBuffer(&cmd, sendBuf, sizeof sendBuf); // send buffers go first whatever the order of calls
    ipcSendPid(&cmd);
    ipcSendHandleMove(&cmd, 0x222);
    ipcSendHandleCopy(&cmd, 0x111);
    void* raw = ipcPrepareHeader(&cmd, 24);
    std::vector<u32> expected = {
        4u | (1u << 20) | (1u << 24), // Request, one A, one B
        10u | 0x80000000u,            // 24-byte payload, handle descriptor follows
        1u | (1u << 1) | (1u << 5),   // pid, one copy, one move
        0,
        0, // pid
        0x111,
        0x222, // copy, then move
        0x40,
        u32(a),
        w2(a, 0x40), // A
        0x123,
        u32(b),
        w2(b, 0x123), // B
    };
    EXPECT_EQ(tlsWords(expected.size()), expected);
    // 13 words = 52 bytes: the payload starts at the next 16-byte boundary.
    EXPECT_EQ(raw, static_cast<u8*>(armGetTls()) + 64);
}

TEST(IpcFraming, PrepareRefusesWhatDoesNotFit) {
    IpcCommand cmd;
    ipcInitialize(&cmd);
    EXPECT_EQ(ipcPrepareHeader(&cmd, 241), nullptr); // 16 + 241 > 0x100
    EXPECT_NE(ipcPrepareHeader(&cmd, 240), nullptr);

    static u8 buf[1];
    ipcInitialize(&cmd);
    for (int i = 0; i < IPC_MAX_BUFFERS + 1; ++i) {
        ipcAddSendBuffer(&cmd, buf, 1);
    }
    EXPECT_EQ(ipcPrepareHeader(&cmd, 16), nullptr);

    ipcInitialize(&cmd);
    for (int i = 0; i < IPC_MAX_OBJECTS + 1; ++i) {
        ipcSendHandleMove(&cmd, 1);
    }
    EXPECT_EQ(ipcPrepareHeader(&cmd, 16), nullptr);

    ipcInitialize(&cmd);
    ipcAddRecvBuffer(&cmd, buf, size_t(1) << 36); // sizes have 36 bits
    EXPECT_EQ(ipcPrepareHeader(&cmd, 16), nullptr);
}

TEST(IpcFraming, ParsesReplyWithMovedHandle) {
    // A reply: type 0, data 6 words (two payload words), handle descriptor with one move handle.
    setTlsWords({0, 6u | 0x80000000u, 1u << 5, 0xABC, 0x4F434653, 0, 0x202, 0});
    IpcParsedCommand r;
    ASSERT_EQ(ipcParse(&r), 0u);
    EXPECT_EQ(r.NumHandles, 1u);
    EXPECT_EQ(r.Handles[0], 0xABCu);
    EXPECT_FALSE(r.WasHandleCopied[0]);
    EXPECT_EQ(r.Raw, static_cast<u8*>(armGetTls()) + 16);
    EXPECT_EQ(r.RawSize, 8u);
    EXPECT_EQ(static_cast<u32*>(r.Raw)[2], 0x202u);
}

TEST(IpcFraming, ParseRefusesSizesBeyondTheBuffer) {
    const std::vector<std::vector<u32>> bad = {
        {0, 0x3FF},                        // data section far past the buffer
        {0, 65},                           // 244 payload bytes behind offset 16
        {0, 4u | 0x80000000u, 15u << 5},   // 15 moved handles: more than a command holds
        {0xF << 20 | 0x0 << 24, 8},        // 15 A descriptors
        {0, 4u | 0x80000000u, 1 | 8 << 1}, // pid and 8 copies, then 3 words of data: fits; see below
    };
    for (size_t i = 0; i + 1 < bad.size(); ++i) {
        setTlsWords(bad[i]);
        IpcParsedCommand r;
        EXPECT_EQ(ipcParse(&r), HZNRESULT(HznError_InvalidReply)) << i;
    }
    setTlsWords(bad.back());
    IpcParsedCommand r;
    EXPECT_EQ(ipcParse(&r), 0u);
    EXPECT_TRUE(r.HasPid);
    EXPECT_EQ(r.NumHandles, 8u);
}

} // namespace
