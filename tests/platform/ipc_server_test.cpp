// The service side of the framing: request parsing, malformed requests, reply layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/ipc_server.h"
#include "support/system_fixture.h"

namespace {

using hzn::os::IpcRequest;
using hzn::os::parseRequest;

// Checks the service's framing first on bare buffers, then through live sessions. The early tests
// hand literal words to the parser, or read back what the reply writer leaves in a buffer. The
// later ones send such words to a running service and compare the returned result, the request log
// and the reply left in the thread's message buffer. A frame is two header words, optional
// descriptors, padding to a 16-byte boundary, then a payload of magic, command id and arguments.
constexpr u32 kMagicLo = 0x49434653;

// A message buffer that is zero after the given words, so a short list still makes a full-sized
// frame. The list may hold at most 64 words, which is the whole buffer.
struct Message {
    alignas(16) u8 bytes[IPC_MESSAGE_BUFFER_SIZE] = {};
    explicit Message(const std::vector<u32>& words) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!words.empty()) {
            std::memcpy(bytes, words.data(), words.size() * 4);
        }
    }
    // The span refers to this object's own bytes, so the Message has to outlive whatever reads
    // through it.
    std::span<const u8, IPC_MESSAGE_BUFFER_SIZE> view() const {
        return std::span<const u8, IPC_MESSAGE_BUFFER_SIZE>(bytes);
    }
};

TEST(IpcServer, ParsesARequestAsTheClientLaysItOut) {
    static u8 out[0x20];
    u64 addr = reinterpret_cast<uintptr_t>(out);
    Message m(
        {4u | (1u << 24), 10, u32(sizeof out), u32(addr),
         u32(((addr >> 36) & 7) << 2) | u32(((addr >> 39) & 0x7FFFF) << 5) | u32(((addr >> 32) & 0xF) << 28),
         0, 0, 0, // to the 16-byte boundary at word 8
         kMagicLo, 0, 30, 0, 0x10001, 1});
    IpcRequest r;
    ASSERT_EQ(parseRequest(m.view(), r), 0u);
    EXPECT_EQ(r.commandId, 30u);
    ASSERT_EQ(r.numRecv, 1u);
    EXPECT_EQ(r.recv[0].data, out);
    EXPECT_EQ(r.recv[0].size, sizeof out);
    // The size word says 10 words, 40 bytes: 16 are the alignment allowance, 16 hold magic and
    // command id, and 8 remain for arguments.
    ASSERT_EQ(r.args.size(), 8u);
    u32 args[2];
    std::memcpy(args, r.args.data(), 8);
    EXPECT_EQ(args[0], 0x10001u);
    EXPECT_EQ(args[1], 1u);
}

// Most cases alter the valid frame {4, 8, 0, 0, kMagicLo, 0, 200, 0}, which a live session accepts
// further down. A size of 65 words less the 4 of the allowance gives 244 payload bytes, and from
// offset 16 they end at 260, past the 256 of the buffer. For the handle descriptor case, 3 leading
// words, 30 handles and 15 descriptors of 3 words come to 78, where 64 fit.
TEST(IpcServer, MalformedRequestsAreRefused) {
    struct Case {
        const char* what;
        std::vector<u32> words;
    } cases[] = {
        {"empty buffer", {}},
        {"close type", {2, 8, 0, 0, kMagicLo, 0, 200, 0}},
        {"control type", {5, 8, 0, 0, kMagicLo, 0, 200, 0}},
        {"X descriptor", {4 | 1 << 16, 8, 0, 0, kMagicLo, 0, 200, 0}},
        {"W descriptor", {4 | 1 << 28, 8, 0, 0, 0, 0, 0, 0, kMagicLo, 0, 200, 0}},
        {"no payload", {4, 4}},
        {"data size below the allowance", {4, 3}},
        {"payload shorter than magic and id", {4, 6, 0, 0, kMagicLo, 0}},
        {"data section past the buffer", {4, 0x3FF, 0, 0, kMagicLo, 0, 200, 0}},
        {"payload one word past the buffer", {4, 65, 0, 0, kMagicLo, 0, 200, 0}},
        {"wrong magic", {4, 8, 0, 0, 0x4F434653, 0, 200, 0}},
        {"unknown header bits", {4, 8 | 1 << 12, 0, 0, kMagicLo, 0, 200, 0}},
        {"handle descriptor past the buffer", {4 | 15 << 20, 8u | 0x80000000u, 15 << 1 | 15 << 5}},
        {"buffer with size but no address", {4 | 1 << 20, 8, 0x10, 0, 0, 0, 0, 0, kMagicLo, 0, 200, 0}},
        {"undefined handle descriptor bits", {4, 8u | 0x80000000u, 1 << 9, 0, kMagicLo, 0, 200, 0}},
    };
    for (const auto& c : cases) {
        Message m(c.words);
        IpcRequest r;
        EXPECT_EQ(parseRequest(m.view(), r), FSRESULT(FsError_InvalidRequest)) << c.what;
    }
    // 15 A descriptors fill the buffer past its end.
    std::vector<u32> full(64, 0);
    // Bits 24 to 27 ask for 15 B descriptors too: 2 header words and 30 descriptors of 3 words
    // make 92, where the buffer has 64.
    full[0] = 4 | 15 << 20 | 15 << 24;
    full[1] = 8;
    Message m(full);
    IpcRequest r;
    EXPECT_EQ(parseRequest(m.view(), r), FSRESULT(FsError_InvalidRequest));
}

TEST(IpcServer, ReplyLayout) {
    alignas(16) u8 buf[IPC_MESSAGE_BUFFER_SIZE];
    // The fill makes each zero in the expected words one that writeReply stored, not one that was
    // there before.
    std::memset(buf, 0xEE, sizeof buf);
    const u8 fields[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const Handle h[] = {0x1234};
    hzn::os::writeReply(hzn::os::MessageBuffer(buf), 0x202, fields, h);
    // The descriptor and its handle end at word 4, already a 16-byte boundary, so no padding
    // follows. The size 10 is 4 words of allowance, 4 for magic and result, and 2 for the fields.
    std::vector<u32> words(12);
    std::memcpy(words.data(), buf, 48);
    EXPECT_EQ(words, (std::vector<u32>{0, 10u | 0x80000000u, 1u << 5, 0x1234, 0x4F434653, 0, 0x202, 0,
                                       0x04030201, 0x08070605, 0, 0}));
}

// Every malformed request that reaches the service gets an error reply, and the session keeps working.
class IpcServiceTest : public hzn::test::SystemTest {};

TEST_F(IpcServiceTest, MalformedBytesGetAnErrorReply) {
    // Only the handle number is kept from the temporary operator, so the test has to close it by
    // hand at the end.
    Handle op = openOperator().s.handle;
    const std::vector<std::vector<u32>> bad = {
        {4, 0x3FF},
        {4, 8, 0, 0, 0, 0, 200, 0},
        {7, 8, 0, 0, kMagicLo, 0, 200, 0},
        {4 | 1 << 24, 8, 0x100, 0, 0, 0, 0, 0, kMagicLo, 0, 200, 0},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(hzn::test::sendWords(op, bad[i]), FSRESULT(FsError_InvalidRequest)) << i;
    }
    EXPECT_EQ(hzn::test::sendWords(op, {4, 8, 0, 0, kMagicLo, 0, 9999, 0}), FSRESULT(FsError_InvalidCommand));
    // 203 needs a card handle argument.
    EXPECT_EQ(hzn::test::sendWords(op, {4, 8, 0, 0, kMagicLo, 0, 203, 0}), FSRESULT(FsError_InvalidRequest));
    EXPECT_EQ(hzn::test::sendWords(op, {4, 8, 0, 0, kMagicLo, 0, 200, 0}), 0u);
    // The log checks depend on the order of the sends above: four malformed frames, then 9999, 203
    // and 200. Command 203 is logged under its name although its missing argument gets it refused.
    EXPECT_EQ(log().count(hzn::os::iface::kDeviceOperator, hzn::os::kMalformedCommand), 4u);
    // The log names each command it knows, and says which requests it could not name.
    std::vector<std::string> names;
    for (const auto& r : log().filter(hzn::os::iface::kDeviceOperator)) {
        names.push_back(hzn::os::describeCommand(r));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"malformed", "malformed", "malformed", "malformed", "command 9999",
                                        "GetGameCardUpdatePartitionInfo", "IsGameCardInserted"}));
    EXPECT_EQ(svcCloseHandle(op), 0u);
}

TEST_F(IpcServiceTest, FailedReplyCarriesNoFieldsOrHandles) {
    slot().eject();
    // 30 with a stale card handle: the reply holds the result only.
    EXPECT_EQ(hzn::test::sendWords(fsGetServiceSession()->handle, {4, 10, 0, 0, kMagicLo, 0, 30, 0, 1, 0}),
              FSRESULT(FsError_GameCardNotInserted));
    // The reply is still in this thread's message buffer after sendWords, so it can be parsed a
    // second time here. Its 16 bytes are magic and result.
    IpcParsedCommand r;
    ASSERT_EQ(ipcParse(&r), 0u);
    EXPECT_EQ(r.NumHandles, 0u);
    EXPECT_EQ(r.RawSize, 16u);
}

TEST_F(IpcServiceTest, UnknownHandleIsAKernelError) {
    // No session is bound to this handle, so the send itself fails and the kernel's code comes
    // back in place of a service result.
    EXPECT_EQ(hzn::test::sendWords(0xDEAD, {4, 8, 0, 0, kMagicLo, 0, 200, 0}),
              KERNELRESULT(KernelError_InvalidHandle));
}

} // namespace
