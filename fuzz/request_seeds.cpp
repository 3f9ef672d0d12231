// Writes the starting corpus of request_fuzz: every command of every interface as the system library frames
// it, one input per command, and a few inputs that open a session and use it.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "seed_file.h"
#include <vector>

#include "hzn/internal/fs_request.h"
#include "hzn/fs.h"
#include "os/ipc_server.h"
#include "os/kernel.h"
#include "os/sdcard.h"
#include "os/system.h"

using namespace hzn;

namespace {

// Laid out as request_fuzz reads its client memory: buffer addresses count modulo 64 KiB.
alignas(0x10000) u8 g_memory[0x10000];
constexpr size_t kHead = 256;

// Where the paths lie in the client memory's first 256 bytes.
constexpr size_t kTopBin = 0x00, kDir = 0x20, kNewBin = 0x40, kRoot = 0x60, kMissing = 0x80;

/// A session that keeps the request bytes and answers with an empty success.
class Capture final : public os::SessionObject {
  public:
    std::string describe() const override { return "capture"; }
    void handleRequest(os::MessageBuffer message) override {
        bytes.assign(message.begin(), message.end());
        os::writeReply(message, 0, {}, {});
    }
    std::vector<u8> bytes;
};

struct Message {
    u8 session; ///< request_fuzz's session index
    std::function<void(api::FsRequest&)> build;
    u64 command;
};

const char* at(size_t off) {
    return reinterpret_cast<const char*>(g_memory + off);
}

api::FsRequest& withPath(api::FsRequest& r, size_t off) {
    return r.send(at(off), std::strlen(at(off)) + 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::strcpy(reinterpret_cast<char*>(g_memory + kTopBin), "/top.bin");
    std::strcpy(reinterpret_cast<char*>(g_memory + kDir), "/dir");
    std::strcpy(reinterpret_cast<char*>(g_memory + kNewBin), "/new.bin");
    std::strcpy(reinterpret_cast<char*>(g_memory + kRoot), "/");
    std::strcpy(reinterpret_cast<char*>(g_memory + kMissing), "/x/y");
    u8* data = g_memory + 0x1000;

    os::SystemConfig config;
    config.sd = os::makeMemorySdCard();
    os::System system(config);
    auto capture = std::make_shared<Capture>();
    Service service{};
    serviceCreate(&service, system.kernel().open(capture));

    const u32 card = 0x10000; // the first insertion's card handle
    // Sessions of request_fuzz: 0 fsp-srv, 1 device operator, 2 storage, 3 card file system, 4 SD card file
    // system, 5 card file, 6 card directory, 7 SD card file, 8 SD card directory.
    const std::vector<Message> messages = {
        {0, [](api::FsRequest&) {}, FsProxyCmd_SetCurrentProcess},
        {0, [](api::FsRequest&) {}, FsProxyCmd_OpenSdCardFileSystem},
        {0, [&](api::FsRequest& r) { r.arg(card).arg(u32(0)); }, FsProxyCmd_OpenGameCardStorage},
        {0, [&](api::FsRequest& r) { r.arg(card).arg(u32(2)); }, FsProxyCmd_OpenGameCardFileSystem},
        {0, [](api::FsRequest&) {}, FsProxyCmd_OpenDeviceOperator},
        {1, [](api::FsRequest&) {}, FsDeviceOperatorCmd_IsGameCardInserted},
        {1, [](api::FsRequest&) {}, FsDeviceOperatorCmd_GetGameCardHandle},
        {1, [&](api::FsRequest& r) { r.arg(card).arg(u32(0)); },
         FsDeviceOperatorCmd_GetGameCardUpdatePartitionInfo},
        {2, [&](api::FsRequest& r) { r.arg(u64(0x7000)).arg(u64(0x200)).recv(data, 0x200); },
         FsStorageCmd_Read},
        {2, [](api::FsRequest&) {}, FsStorageCmd_GetSize},
        {4, [](api::FsRequest& r) { withPath(r, kMissing).arg(u64(100)).arg(u32(0)); },
         FsFileSystemCmd_CreateFile},
        {4, [](api::FsRequest& r) { withPath(r, kDir); }, FsFileSystemCmd_CreateDirectory},
        {3, [](api::FsRequest& r) { withPath(r, kDir); }, FsFileSystemCmd_GetEntryType},
        {3, [](api::FsRequest& r) { withPath(r, kTopBin).arg(u32(FsOpenMode_Read)); },
         FsFileSystemCmd_OpenFile},
        {4, [](api::FsRequest& r) { withPath(r, kNewBin).arg(u32(7)); }, FsFileSystemCmd_OpenFile},
        {3, [](api::FsRequest& r) { withPath(r, kRoot).arg(u32(3)); }, FsFileSystemCmd_OpenDirectory},
        {4, [](api::FsRequest& r) { withPath(r, kRoot); }, FsFileSystemCmd_GetFreeSpaceSize},
        {5, [&](api::FsRequest& r) { r.arg(u64(100)).arg(u64(0x1000)).recv(data, 0x1000); }, FsFileCmd_Read},
        {7, [&](api::FsRequest& r) { r.arg(u64(8)).arg(u64(0x800)).send(data, 0x800); }, FsFileCmd_Write},
        {7, [](api::FsRequest&) {}, FsFileCmd_Flush},
        {7, [](api::FsRequest& r) { r.arg(u64(5000)); }, FsFileCmd_SetSize},
        {5, [](api::FsRequest&) {}, FsFileCmd_GetSize},
        {6, [&](api::FsRequest& r) { r.recv(data, 4 * sizeof(FsDirectoryEntry)); }, FsDirCmd_Read},
        {8, [](api::FsRequest&) {}, FsDirCmd_GetEntryCount},
    };

    std::vector<u8> head(g_memory, g_memory + kHead);
    std::vector<u8> all = head;
    int n = 0;
    for (const Message& m : messages) {
        api::FsRequest req(m.command);
        m.build(req);
        req.call(&service);
        std::vector<u8> input = head;
        input.push_back(m.session);
        input.insert(input.end(), capture->bytes.begin(), capture->bytes.end());
        all.push_back(m.session);
        all.insert(all.end(), capture->bytes.begin(), capture->bytes.end());
        if (!fuzz::saveSeed(argv[1], "command-" + std::to_string(n++), input)) {
            return 1;
        }
    }
    // Everything in one run: the sessions opened on the way join the ones later messages pick.
    if (!fuzz::saveSeed(argv[1], "all", all)) {
        return 1;
    }
    serviceClose(&service);
    return 0;
}
