// A running emulated console for tests of the system library and its services: a synthetic card in the
// slot, an SD card in memory, the runtime's start-up done.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hzn/internal/fs_request.h"
#include "hzn/fs.h"
#include "hzn/fs_dev.h"
#include "hzn/runtime.h"
#include "os/card.h"
#include "os/fault_plan.h"
#include "os/kernel.h"
#include "os/request_log.h"
#include "os/sdcard.h"
#include "os/system.h"
#include "support/console_fixture.h"

namespace hzn::test {

/// Storage partitions of 64 KiB and 192 KiB; files in each file-system partition.
inline os::SyntheticCardLayout testCardLayout(u16 seed = 7) {
    os::SyntheticCardLayout layout;
    layout.partition0Size = 0x10000;
    layout.partition1Size = 0x30000;
    layout.seed = seed;
    layout.files[0] = {{"update.bin", 100}};
    layout.files[1] = {{"dir/b.bin", 5000}, {"dir/sub/c.bin", 0}, {"top.bin", 70000}};
    layout.files[2] = {{"secure.bin", 0x100000}};
    return layout;
}

/// The runtime's start-up for the program of `sys`, as running it does before main.
inline void startProgram(os::System& sys) {
    sys.installProgram();
    hznRuntimeStartup(sys.config().programPath.c_str());
}

/// A started console with `card` in its slot; at the end of the test no handle may be left open.
class SystemTest : public testsupport::ConsoleTest {
  protected:
    std::shared_ptr<os::Card> card = os::makeSyntheticCard(testCardLayout());

    /// Starts the console with `faults` (command-line forms) and the card inserted unless `withCard` is
    /// false.
    void boot(std::vector<std::string> faults = {}, bool withCard = true) {
        os::SystemConfig config;
        config.cards = {card};
        config.startWithCard = withCard;
        config.faults = testsupport::parseFaults(faults);
        start(std::move(config));
    }

    void SetUp() override { boot(); }

    void TearDown() override {
        if (exists()) {
            stop();
            EXPECT_EQ(sys().openHandles(), std::vector<std::string>());
        }
        ConsoleTest::TearDown();
    }

    /// A request on `session` with u32 arguments; the reply's first field comes back in `field`, the handle
    /// it moves in `handle`.
    Result cardRequest(Service* session, u64 cmd, std::vector<u32> args, u64* field = nullptr,
                       Handle* handle = nullptr) {
        api::FsRequest req(cmd);
        for (u32 a : args) {
            req.arg(a);
        }
        Result rc = req.call(session);
        if (rc == 0 && field) {
            EXPECT_EQ(req.field(0, *field), 0u);
        }
        if (rc == 0 && handle) {
            EXPECT_EQ(req.handle(*handle), 0u);
        }
        return rc;
    }
    /// Opening a card's storage and mounting a card partition, as requests of the service session.
    Result openStorage(u32 cardHandle, u32 partition, FsStorage& out) {
        return openCardSession(FsProxyCmd_OpenGameCardStorage, cardHandle, partition, out.s);
    }
    Result mountCard(u32 cardHandle, u32 partition, FsFileSystem& out) {
        return openCardSession(FsProxyCmd_OpenGameCardFileSystem, cardHandle, partition, out.s);
    }
    /// Request `cmd` of the service session on a card partition; `out` is the session the reply moves.
    Result openCardSession(u64 cmd, u32 cardHandle, u32 partition, Service& out) {
        Handle h = 0;
        Result rc = cardRequest(fsGetServiceSession(), cmd, {cardHandle, partition}, nullptr, &h);
        if (rc == 0) {
            serviceCreate(&out, h);
        }
        return rc;
    }

    FsDeviceOperator openOperator() {
        FsDeviceOperator op{};
        EXPECT_EQ(fsOpenDeviceOperator(&op), 0u);
        return op;
    }
};

/// Sends a request of raw words on `session` and returns the reply's result (data section at byte 16).
inline Result sendWords(Handle session, const std::vector<u32>& words) {
    u8* tls = static_cast<u8*>(armGetTls());
    std::memset(tls, 0, IPC_MESSAGE_BUFFER_SIZE);
    std::memcpy(tls, words.data(), std::min<size_t>(words.size() * 4, IPC_MESSAGE_BUFFER_SIZE));
    if (Result rc = svcSendSyncRequest(session)) {
        return rc;
    }
    IpcParsedCommand r;
    if (Result rc = ipcParse(&r)) {
        return rc;
    }
    u64 result;
    std::memcpy(&result, static_cast<u8*>(r.Raw) + 8, 8);
    return static_cast<Result>(result);
}

} // namespace hzn::test
