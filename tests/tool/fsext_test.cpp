// The six game card requests: the bytes each one sends, checked against layouts written out by hand, and
// how each one reads its reply.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/tool_fixture.h"

#include "fsext.h"

namespace {

using Bytes = std::vector<u8>;

/// A session that keeps the request it gets and answers with prepared reply bytes.
class CaptureSession : public hzn::os::SessionObject {
  public:
    std::string describe() const override { return "test capture"; }
    void handleRequest(hzn::os::MessageBuffer message) override {
        // The reply is written into the same buffer, so the request must be copied out first.
        request.assign(message.begin(), message.end());
        ++requests;
        std::memcpy(message.data(), reply.data(), reply.size());
    }
    Bytes request;
    int requests = 0;
    // Answers each request until a test replaces it, so one reply can serve several calls.
    std::array<u8, 0x100> reply{};
};

// Writes the low byte first and drops bits above the given size: 0x1234 in 2 bytes becomes 0x34,
// 0x12.
void putLe(u8* p, u64 v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = u8(v >> (8 * i));
    }
}

/// A reply written out by hand: header words (type 0, data size, optional handle descriptor with one moved
/// handle), then at offset 16 the payload: magic "SFCO", the 64-bit result and `fields`.
std::array<u8, 0x100> makeReply(u64 result, const Bytes& fields, std::optional<Handle> moved = {}) {
    std::array<u8, 0x100> m{};
    // The 16 bytes are the magic and the result, and adding 3 rounds up to whole words. With 16
    // bytes of fields this is 35 / 4 = 8 words; with none it is 19 / 4 = 4.
    const u32 payloadWords = u32(16 + fields.size() + 3) / 4;
    putLe(&m[0], 0, 4);
    // The size also counts four words of alignment padding, so 8 payload words are announced as
    // 12. Bit 31 says that a handle descriptor follows.
    putLe(&m[4], (payloadWords + 4) | (moved ? 0x80000000u : 0), 4);
    if (moved) {
        putLe(&m[8], 1u << 5, 4); // one move handle
        // Two header words, the descriptor and one handle fill exactly 16 bytes. Without a handle
        // those last 8 bytes are padding, so the payload starts at offset 16 either way.
        putLe(&m[12], *moved, 4);
    }
    std::memcpy(&m[16], "SFCO\0\0\0\0", 8);
    putLe(&m[24], result, 8);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!fields.empty()) {
        std::memcpy(&m[32], fields.data(), fields.size());
    }
    return m;
}

Bytes le(u64 v, int bytes) {
    // Parentheses matter here: they create that many zero bytes, where braces would create a
    // single element.
    Bytes b(static_cast<size_t>(bytes));
    putLe(b.data(), v, bytes);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Requests start with "SFCI" and replies with "SFCO", each followed by four zero bytes.
const Bytes kMagic = {'S', 'F', 'C', 'I', 0, 0, 0, 0};

class FsExt : public tooltest::ToolTest {
  protected:
    void SetUp() override {
        boot();
        // The test shares ownership with the kernel, so it can set replies and read captured
        // requests through its own pointer.
        session = std::make_shared<CaptureSession>();
        handle = sys().kernel().open(session);
        ASSERT_NE(handle, 0u);
        // Both objects use the one capture handle, so calls on either end up in the same session.
        serviceCreate(&op.s, handle);
        serviceCreate(&storage.s, handle);
    }
    void TearDown() override {
        sys().kernel().close(handle);
        tooltest::ToolTest::TearDown();
    }

    /// Runs `call` with the service session of fsp-srv pointed at the capture session.
    Result onServiceSession(const std::function<Result()>& call) {
        // Opening the storage and mounting go through this shared session instead of an object
        // passed in. The saved handle must be put back, or later file system calls would reach the
        // capture session.
        Service* srv = fsGetServiceSession();
        const Handle saved = srv->handle;
        srv->handle = handle;
        const Result rc = call();
        srv->handle = saved;
        return rc;
    }

    /// Checks the request's two header words and its payload at offset 16.
    void expectRequest(u32 word1, const Bytes& payload) {
        // Stops the helper before the slices below could run past a shorter message.
        ASSERT_EQ(session->request.size(), 0x100u);
        const Bytes& m = session->request;
        // Word 0 holds message type 4, a request. Bytes 8 to 15 are not compared, since they are
        // padding ahead of the payload.
        EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), cat({le(4, 4), le(word1, 4)}));
        EXPECT_EQ(Bytes(m.begin() + 16, m.begin() + 16 + long(payload.size())), payload);
    }

    std::shared_ptr<CaptureSession> session;
    Handle handle = 0;
    FsDeviceOperator op{};
    FsStorage storage{};
};

TEST_F(FsExt, RequestBytes) {
    // One reply suits all six calls: it has a handle for the two that open sessions and 16 bytes
    // of fields, enough for the longest answer.
    session->reply = makeReply(0, Bytes(16, 0), Handle(0x777));
    FsStorage st{};
    FsFileSystem fs{};
    bool inserted = false;
    u32 u = 0;
    u64 v = 0;

    ASSERT_EQ(onServiceSession([&] { return fsOpenGameCardStorage(&st, 0x12345678, 1); }), 0u);
    // Word 1 is the payload in words plus four of padding: magic 8, command 8 and two arguments of
    // 4 bytes make 24 bytes, so 6 + 4 = 10. Commands without arguments send 16 bytes, so 4 + 4 =
    // 8.
    expectRequest(10, cat({kMagic, le(30, 8), {0x78, 0x56, 0x34, 0x12}, {1, 0, 0, 0}}));

    ASSERT_EQ(onServiceSession([&] { return fsMountGameCard(&fs, 0xAABBCCDD, 2); }), 0u);
    expectRequest(10, cat({kMagic, le(31, 8), {0xDD, 0xCC, 0xBB, 0xAA}, {2, 0, 0, 0}}));

    ASSERT_EQ(fsDeviceOperatorIsGameCardInserted(&op, &inserted), 0u);
    expectRequest(8, cat({kMagic, {200, 0, 0, 0, 0, 0, 0, 0}}));

    ASSERT_EQ(fsDeviceOperatorGetGameCardHandle(&op, &u), 0u);
    expectRequest(8, cat({kMagic, {202, 0, 0, 0, 0, 0, 0, 0}}));

    // One u32 argument, but a 24-byte payload; the 4 bytes behind the handle are padding.
    ASSERT_EQ(fsDeviceOperatorUpdatePartitionInfo(&op, 0x01020304, &u, &v), 0u);
    expectRequest(10, cat({kMagic, {203, 0, 0, 0, 0, 0, 0, 0}, {4, 3, 2, 1}}));

    ASSERT_EQ(fsStorageGetSize(&storage, &v), 0u);
    expectRequest(8, cat({kMagic, {4, 0, 0, 0, 0, 0, 0, 0}}));

    // Each call sent exactly one message.
    EXPECT_EQ(session->requests, 6);
}

TEST_F(FsExt, ReplyFieldsOnSuccess) {
    struct InsertedCase {
        u8 byte;
        bool inserted;
    };
    // Any byte other than zero counts as inserted, not just 1.
    for (InsertedCase c : {InsertedCase{0, false}, {1, true}, {2, true}, {255, true}}) {
        session->reply = makeReply(0, {c.byte, 0, 0, 0, 0, 0, 0, 0});
        // Starts as the opposite of the expected answer, so a call that writes nothing fails the
        // check.
        bool inserted = !c.inserted;
        EXPECT_EQ(fsDeviceOperatorIsGameCardInserted(&op, &inserted), 0u);
        EXPECT_EQ(inserted, c.inserted) << int(c.byte);
    }

    session->reply = makeReply(0, cat({le(0xDEADBEEF, 4), le(0, 4)}));
    u32 cardHandle = 0;
    EXPECT_EQ(fsDeviceOperatorGetGameCardHandle(&op, &cardHandle), 0u);
    EXPECT_EQ(cardHandle, 0xDEADBEEFu);

    // The value needs more than 32 bits, so a size cut to one word would show.
    session->reply = makeReply(0, le(0x123456789AB, 8));
    u64 size = 0;
    EXPECT_EQ(fsStorageGetSize(&storage, &size), 0u);
    EXPECT_EQ(size, 0x123456789ABu);

    // The result's upper 32 bits are not part of it.
    session->reply = makeReply(0xFFFFFFFF00000000u, le(42, 8));
    EXPECT_EQ(fsStorageGetSize(&storage, &size), 0u);
    EXPECT_EQ(size, 42u);
}

TEST_F(FsExt, UpdatePartitionInfoWritesOnlyWhatIsAskedFor) {
    // The version sits at offset 0 and the title id at offset 8. The filler between them is not
    // zero, so reading the id from offset 4 would give a wrong value.
    session->reply = makeReply(0, cat({le(0x50607, 4), le(0xEEEEEEEE, 4), le(0x0100000000001000, 8)}));
    u32 version = 0;
    u64 titleId = 0;
    EXPECT_EQ(fsDeviceOperatorUpdatePartitionInfo(&op, 1, &version, &titleId), 0u);
    EXPECT_EQ(version, 0x50607u);
    EXPECT_EQ(titleId, 0x0100000000001000u);

    version = 0;
    // A null pointer skips that one value; the other is still written.
    EXPECT_EQ(fsDeviceOperatorUpdatePartitionInfo(&op, 1, &version, nullptr), 0u);
    EXPECT_EQ(version, 0x50607u);

    session->reply = makeReply(0x4202, {});
    const int before = session->requests;
    // With both pointers null the request still goes out, and its result still reaches the caller.
    EXPECT_EQ(fsDeviceOperatorUpdatePartitionInfo(&op, 1, nullptr, nullptr), 0x4202u);
    EXPECT_EQ(session->requests, before + 1);
}

TEST_F(FsExt, NewSessionsComeAsTheFirstHandle) {
    session->reply = makeReply(0, {}, Handle(0x4321));
    FsStorage st{};
    ASSERT_EQ(onServiceSession([&] { return fsOpenGameCardStorage(&st, 1, 0); }), 0u);
    EXPECT_EQ(st.s.handle, 0x4321u);
    // The new object is a session of its own and not part of a domain, hence the invalid object id
    // and the normal type.
    EXPECT_EQ(st.s.object_id, 0xFFFFFFFFu);
    EXPECT_EQ(st.s.type, ServiceType_Normal);

    FsFileSystem fs{};
    ASSERT_EQ(onServiceSession([&] { return fsMountGameCard(&fs, 1, 2); }), 0u);
    EXPECT_EQ(fs.s.handle, 0x4321u);
    EXPECT_EQ(fs.s.object_id, 0xFFFFFFFFu);
    EXPECT_EQ(fs.s.type, ServiceType_Normal);
}

// Every failure leaves the out-parameters as they were.
struct FailureCase {
    const char* name;
    std::array<u8, 0x100> reply;
    // The result that each of the six calls must return for this reply.
    Result expected;
};

using testsupport::PrintTo;

class FsExtFailure : public FsExt, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FsExtFailure, OutParametersUntouched) {
    const FailureCase& c = GetParam();
    session->reply = c.reply;
    // Differs in handle, object id and type from what a successful open would store, so a write to
    // any of them shows up in the memcmp below.
    const Service sentinel{0xABAB, 0xCDCD, ServiceType_Override};
    FsStorage st{sentinel};
    FsFileSystem fs{sentinel};
    bool inserted = true;
    u32 u = 0x5A5A5A5A, version = 0x5A5A5A5A;
    u64 v = 0xA5A5A5A5A5A5A5A5, titleId = 0xA5A5A5A5A5A5A5A5;

    EXPECT_EQ(onServiceSession([&] { return fsOpenGameCardStorage(&st, 1, 0); }), c.expected);
    EXPECT_EQ(onServiceSession([&] { return fsMountGameCard(&fs, 1, 0); }), c.expected);
    EXPECT_EQ(fsDeviceOperatorIsGameCardInserted(&op, &inserted), c.expected);
    EXPECT_EQ(fsDeviceOperatorGetGameCardHandle(&op, &u), c.expected);
    EXPECT_EQ(fsDeviceOperatorUpdatePartitionInfo(&op, 1, &version, &titleId), c.expected);
    EXPECT_EQ(fsStorageGetSize(&storage, &v), c.expected);

    EXPECT_EQ(std::memcmp(&st.s, &sentinel, sizeof sentinel), 0);
    EXPECT_EQ(std::memcmp(&fs.s, &sentinel, sizeof sentinel), 0);
    EXPECT_TRUE(inserted);
    EXPECT_EQ(u, 0x5A5A5A5Au);
    EXPECT_EQ(version, 0x5A5A5A5Au);
    EXPECT_EQ(v, 0xA5A5A5A5A5A5A5A5u);
    EXPECT_EQ(titleId, 0xA5A5A5A5A5A5A5A5u);
}

// Complete fields make the result the sole reason to fail: a reader that ignored it would store
// version 1 and title id 2. This must stay above kFailureCases, because these objects are
// initialized in order of definition.
const Bytes kFullFields = cat({le(1, 8), le(2, 8)});

const FailureCase kFailureCases[] = {
    {"service_result", makeReply(0x13B002, kFullFields, Handle(0x99)), 0x13B002},
    {"only_the_low_32_bits", makeReply(0x0000000700171402u, kFullFields, Handle(0x99)), 0x171402},
};

INSTANTIATE_TEST_SUITE_P(Replies, FsExtFailure, ::testing::ValuesIn(kFailureCases), testsupport::caseName);

TEST_F(FsExt, SuccessWithoutAHandleIsAnInvalidReply) {
    // The result says success, but the header announces no handle, so there is nothing to build a
    // session from. The callers must get an error and keep their old objects.
    session->reply = makeReply(0, {});
    const Service sentinel{0xABAB, 0xCDCD, ServiceType_Override};
    FsStorage st{sentinel};
    FsFileSystem fs{sentinel};
    EXPECT_EQ(onServiceSession([&] { return fsOpenGameCardStorage(&st, 1, 0); }),
              HZNRESULT(HznError_InvalidReply));
    EXPECT_EQ(onServiceSession([&] { return fsMountGameCard(&fs, 1, 0); }), HZNRESULT(HznError_InvalidReply));
    EXPECT_EQ(std::memcmp(&st.s, &sentinel, sizeof sentinel), 0);
    EXPECT_EQ(std::memcmp(&fs.s, &sentinel, sizeof sentinel), 0);
}

TEST_F(FsExt, SendingFailureIsReturnedUntouched) {
    FsDeviceOperator stale{};
    // The test never opened this handle, so sending itself fails and the capture session sees no
    // request.
    serviceCreate(&stale.s, 0x7FFF0000);
    u32 u = 77;
    const Result rc = fsDeviceOperatorGetGameCardHandle(&stale, &u);
    // Checks just that there is an error, leaving its exact value open.
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(u, 77u);
    EXPECT_EQ(session->requests, 0);
}

} // namespace
