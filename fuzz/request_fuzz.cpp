// Fuzz target: request messages to the file-system service. The input is the first 256 bytes of the
// client's memory (paths and data the requests point to), then messages of one session selector byte and
// 256 message bytes each. Every message goes through the kernel to the service's request parser and
// command tables; sessions the replies hand out join the ones a later message may pick. Every request gets
// a well-formed reply, and nothing crashes, leaks or grows without bound.
//
// Buffer descriptors carry client addresses, which the console's kernel checks against the client's
// mappings. The emulated kernel trusts them, so the harness plays that part: every descriptor's address is
// taken as an offset into the client memory and its size is cut to what lies behind it.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hzn/internal/fs_request.h"
#include "fuzz_check.h"
#include "hzn/fs.h"
#include "hzn/ipc.h"
#include "hzn/runtime.h"
#include "hzn/svc.h"
#include "os/card.h"
#include "os/kernel.h"
#include "os/sdcard.h"
#include "os/system.h"

using namespace hzn;
using fuzz::check;

namespace {

constexpr size_t kClientMemory = 0x10000;
constexpr size_t kMemoryHead = 256;
constexpr size_t kMessage = IPC_MESSAGE_BUFFER_SIZE;
constexpr size_t kMaxSessions = 64;

alignas(4096) u8 g_memory[kClientMemory];

std::shared_ptr<os::Card> testCard() {
    static std::shared_ptr<os::Card> card = [] {
        os::SyntheticCardLayout layout;
        layout.partition0Size = 0x10000;
        layout.partition1Size = 0x20000;
        layout.files[0] = {{"update.bin", 100}};
        layout.files[1] = {{"top.bin", 70000}, {"dir/b.bin", 5000}, {"dir/sub/c.bin", 0}};
        layout.files[2] = {{"s.bin", 300}};
        return os::makeSyntheticCard(layout);
    }();
    return card;
}

u32 word(const u8* m, size_t index) {
    u32 w;
    std::memcpy(&w, m + index * 4, 4);
    return w;
}

/// Points every A and B descriptor of the message into the client memory, as the kernel's mapping check
/// would allow it. Stops where the header runs out of the buffer: the service rejects such a message.
void mapDescriptors(u8* m) {
    const size_t words = kMessage / 4;
    const u32 w0 = word(m, 0), w1 = word(m, 1);
    const size_t buffers = ((w0 >> 20) & 0xF) + ((w0 >> 24) & 0xF);
    size_t pos = 2;
    if (w1 & 0x80000000u) {
        const u32 hd = word(m, 2);
        pos += 1 + ((hd & 1) ? 2 : 0) + ((hd >> 1) & 0xF) + ((hd >> 5) & 0xF);
    }
    for (size_t i = 0; i < buffers && pos + 3 <= words; ++i, pos += 3) {
        const u32 sizeLow = word(m, pos), addrLow = word(m, pos + 1), w2 = word(m, pos + 2);
        const u64 offset = addrLow % kClientMemory;
        const u64 size = std::min<u64>(sizeLow | (u64((w2 >> 24) & 0xF) << 32), kClientMemory - offset);
        const u64 addr = reinterpret_cast<uintptr_t>(g_memory + offset);
        const u32 out[3] = {u32(size), u32(addr),
                            (w2 & 3) | u32(((addr >> 36) & 0x7) << 2) | u32(((addr >> 39) & 0x7FFFF) << 5) |
                                u32(((size >> 32) & 0xF) << 24) | u32(((addr >> 32) & 0xF) << 28)};
        std::memcpy(m + pos * 4, out, sizeof out);
    }
}

/// Opens a session with a request of u32 arguments and an optional path; 0 when it fails.
Handle openWith(Service* on, u64 command, std::initializer_list<u32> args, const char* path = nullptr) {
    api::FsRequest req(command);
    if (path) {
        req.send(path, std::strlen(path) + 1);
    }
    for (u32 a : args) {
        req.arg(a);
    }
    Handle h = 0;
    if (req.call(on) != 0 || req.handle(h) != 0) {
        return 0;
    }
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::memset(g_memory, 0, sizeof g_memory);
    std::memcpy(g_memory, data, std::min(size, kMemoryHead));
    data += std::min(size, kMemoryHead);
    size -= std::min(size, kMemoryHead);

    os::SystemConfig config;
    config.cards = {testCard()};
    auto sd = os::makeMemorySdCard();
    config.sd = sd;
    os::System system(config);
    system.installProgram();
    hznRuntimeStartup(system.config().programPath.c_str());

    // One session of every interface to begin with.
    std::vector<Handle> sessions;
    Service* fsp = fsGetServiceSession();
    sessions.push_back(fsp->handle);
    FsDeviceOperator op{};
    check(fsOpenDeviceOperator(&op) == 0);
    sessions.push_back(op.s.handle);
    const u32 card = system.slot().handle();
    Service cardFs{}, sdFs{};
    serviceCreate(&cardFs, openWith(fsp, 31, {card, 1}));
    serviceCreate(&sdFs, openWith(fsp, 18, {}));
    check(cardFs.handle != 0 && sdFs.handle != 0);
    static const char kNewFile[] = "/new.bin";
    api::FsRequest create(0);
    create.send(kNewFile, sizeof kNewFile).arg(u64(16)).arg(u32(0));
    check(create.call(&sdFs) == 0);
    for (Handle h : {openWith(fsp, 30, {card, 1}), cardFs.handle, sdFs.handle,
                     openWith(&cardFs, 8, {FsOpenMode_Read}, "/top.bin"),
                     openWith(&cardFs, 9, {FsDirOpenMode_ReadDirs | FsDirOpenMode_ReadFiles}, "/dir"),
                     openWith(&sdFs, 8, {FsOpenMode_Read | FsOpenMode_Write | FsOpenMode_Append}, kNewFile),
                     openWith(&sdFs, 9, {FsDirOpenMode_ReadFiles}, "/")}) {
        check(h != 0);
        sessions.push_back(h);
    }

    u8* tls = static_cast<u8*>(armGetTls());
    for (size_t at = 0; at < size; at += 1 + kMessage) {
        const u8 selector = data[at];
        const size_t n = std::min(kMessage, size - at - 1);
        std::memset(tls, 0, kMessage);
        std::memcpy(tls, data + at + 1, n);
        mapDescriptors(tls);
        const Handle session = sessions[selector % sessions.size()];
        const Result sent = svcSendSyncRequest(session);
        if (sent != 0) {
            check(sent == KERNELRESULT(KernelError_InvalidHandle));
            continue;
        }
        IpcParsedCommand reply;
        check(ipcParse(&reply) == 0);
        check(reply.RawSize >= 16 && reply.NumBuffers == 0);
        u64 magic, result;
        std::memcpy(&magic, reply.Raw, 8);
        std::memcpy(&result, static_cast<u8*>(reply.Raw) + 8, 8);
        check(magic == 0x4F434653 && result <= 0xFFFFFFFFu);
        check(result == 0 || reply.NumHandles == 0);
        for (size_t i = 0; i < reply.NumHandles; ++i) {
            if (sessions.size() < kMaxSessions) {
                sessions.push_back(reply.Handles[i]);
            } else {
                svcCloseHandle(reply.Handles[i]);
            }
        }
        if (selector & 0x80) {
            svcCloseHandle(session); // later messages on it find the handle closed
        }
    }

    for (Handle h : sessions) {
        if (h != fsp->handle) {
            svcCloseHandle(h);
        }
    }
    hznRuntimeShutdown();
    check(system.openHandles().empty());
    return 0;
}
