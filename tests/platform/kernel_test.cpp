// The kernel's handle table, dispatch and report of handles still open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "os/kernel.h"

namespace {

using hzn::os::Kernel;
using hzn::os::MessageBuffer;
using hzn::os::SessionObject;

// Exercises a Kernel of its own in each test, with no file-system service behind it: opening,
// dispatching, closing, reporting and connecting by name. Echo is the session object bound to the
// handles. It counts its calls and inverts the first message byte, which shows both which object
// was reached and that it worked on the sender's buffer. Its optional counter goes up on
// construction and down on destruction, so a test can see when the kernel lets an object go; the
// counter must outlive the object.
class Echo : public SessionObject {
  public:
    explicit Echo(std::string name, int* alive = nullptr) : name_(std::move(name)), alive_(alive) {
        if (alive_) {
            ++*alive_;
        }
    }
    ~Echo() override {
        if (alive_) {
            --*alive_;
        }
    }
    std::string describe() const override { return name_; }
    void handleRequest(MessageBuffer m) override {
        ++calls;
        m[0] ^= 0xFF;
    }
    int calls = 0;

  private:
    std::string name_;
    int* alive_;
};

TEST(Kernel, HandlesAreDistinctAndNeverZero) {
    Kernel k;
    std::set<Handle> seen;
    for (int i = 0; i < 100; ++i) {
        Handle h = k.open(std::make_shared<Echo>("x"));
        EXPECT_NE(h, INVALID_HANDLE);
        // Nothing is closed in this loop, so it proves handles distinct among those open together
        // and says nothing of reuse after a close.
        EXPECT_TRUE(seen.insert(h).second);
    }
    EXPECT_EQ(k.handleCount(), 100u);
}

TEST(Kernel, DispatchesToTheBoundObject) {
    Kernel k;
    auto a = std::make_shared<Echo>("a"), b = std::make_shared<Echo>("b");
    Handle ha = k.open(a), hb = k.open(b);
    alignas(16) u8 msg[IPC_MESSAGE_BUFFER_SIZE] = {0x0F};
    EXPECT_EQ(k.sendSyncRequest(hb, MessageBuffer(msg)), 0u);
    // 0x0F ^ 0xFF is 0xF0: the handler's change shows up in the caller's array.
    EXPECT_EQ(msg[0], 0xF0);
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(a->calls, 0);
    (void)ha;
}

TEST(Kernel, UnknownAndClosedHandlesAreRefused) {
    Kernel k;
    int alive = 0;
    // The table holds the only reference to this object, so closing the handle has to destroy it
    // at once.
    Handle h = k.open(std::make_shared<Echo>("x", &alive));
    alignas(16) u8 msg[IPC_MESSAGE_BUFFER_SIZE] = {};
    const Result invalid = KERNELRESULT(KernelError_InvalidHandle);
    // With a single handle open, h + 1 belongs to nobody. Neither refusal may disturb the object
    // that is open, hence the check of alive after them.
    EXPECT_EQ(k.sendSyncRequest(h + 1, MessageBuffer(msg)), invalid);
    EXPECT_EQ(k.sendSyncRequest(INVALID_HANDLE, MessageBuffer(msg)), invalid);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(k.close(h), 0u);
    EXPECT_EQ(alive, 0); // the session's object goes with its handle
    EXPECT_EQ(k.close(h), invalid);
    EXPECT_EQ(k.sendSyncRequest(h, MessageBuffer(msg)), invalid);
}

TEST(Kernel, ReportsEveryOpenHandle) {
    Kernel k;
    Handle a = k.open(std::make_shared<Echo>("fsp-srv IStorage (card partition 0)"));
    Handle b = k.open(std::make_shared<Echo>("fsp-srv IFile (sdmc:/x)"));
    // Closing one of the two shows that a closed handle leaves the report.
    k.close(a);
    char expected[80];
    std::snprintf(expected, sizeof expected, "leaked handle 0x%08x (fsp-srv IFile (sdmc:/x))", b);
    EXPECT_EQ(k.openHandles(), std::vector<std::string>{expected});
    k.closeAll();
    EXPECT_TRUE(k.openHandles().empty());
}

TEST(Kernel, NamedServicesGiveANewSessionPerConnection) {
    Kernel k;
    int made = 0;
    k.registerService("svc", [&] {
        ++made;
        return std::make_shared<Echo>("svc");
    });
    Handle h1 = 0, h2 = 0;
    EXPECT_EQ(k.connect("svc", h1), 0u);
    EXPECT_EQ(k.connect("svc", h2), 0u);
    EXPECT_NE(h1, h2);
    // The factory runs once per successful connect, not once per registration.
    EXPECT_EQ(made, 2);
    Handle none = 0;
    EXPECT_EQ(k.connect("nope", none), HZNRESULT(HznError_NotFound));
    EXPECT_EQ(none, 0u);
}

TEST(Kernel, TableHasALimit) {
    Kernel k;
    for (size_t i = 0; i < Kernel::kMaxHandles; ++i) {
        ASSERT_NE(k.open(std::make_shared<Echo>("x")), INVALID_HANDLE);
    }
    // open has no result code and signals a full table with INVALID_HANDLE, while connect turns
    // the same condition into a kernel error. Registering a name still works when the table is
    // full.
    EXPECT_EQ(k.open(std::make_shared<Echo>("x")), INVALID_HANDLE);
    k.registerService("svc", [] { return std::make_shared<Echo>("svc"); });
    Handle h;
    EXPECT_EQ(k.connect("svc", h), KERNELRESULT(KernelError_OutOfHandles));
}

} // namespace
