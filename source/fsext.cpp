#include "fsext.h"

namespace {

constexpr u64 kRequestMagic = 0x49434653; // "SFCI"

// A request payload: magic, cmd_id, then the handle and partition of the commands that take them.
constexpr size_t kCmdIdOffset = 8;
constexpr size_t kHandleOffset = 16;
constexpr size_t kPartitionOffset = 20;
constexpr size_t kShortPayload = 16; // magic, cmd_id
constexpr size_t kLongPayload = 24;  // magic, cmd_id, handle, partition

// A reply payload: magic (not examined) and result, then the command's own fields.
constexpr size_t kResultOffset = 8;
constexpr size_t kReplyHeaderSize = 16;
constexpr size_t kReplyFieldsOffset = kReplyHeaderSize;
constexpr size_t kTitleIdOffset = 24; // 203: behind title_ver (u32) and 4 bytes of padding

// The least each command's reply holds: its header and the fields the command reads.
constexpr size_t kSessionReplySize = kReplyHeaderSize;         // 30, 31: the session comes as a handle
constexpr size_t kInsertedReplySize = kReplyFieldsOffset + 1;  // 200: is_inserted (u8)
constexpr size_t kHandleReplySize = kReplyFieldsOffset + 4;    // 202: handle (u32)
constexpr size_t kPartitionInfoReplySize = kTitleIdOffset + 8; // 203: title_ver, padding, title_id
constexpr size_t kSizeReplySize = kReplyFieldsOffset + 8;      // 4: size (u64)

enum : u64 {
    kCmdOpenGameCardStorage = 30,
    kCmdMountGameCard = 31,
    kCmdIsGameCardInserted = 200,
    kCmdGetGameCardHandle = 202,
    kCmdUpdatePartitionInfo = 203,
    kCmdStorageGetSize = 4,
};

void putLe(u8* p, u64 v, int bytes) {
    for (int i = 0; i < bytes; i++) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}

u64 getLe(const u8* p, int bytes) {
    u64 v = 0;
    for (int i = 0; i < bytes; i++) {
        v |= static_cast<u64>(p[i]) << (8 * i);
    }
    return v;
}

/// Writes a plain request header and the payload's magic and command id into the thread's message
/// buffer; returns the payload.
u8* prepareRequest(size_t payloadSize, u64 cmdId) {
    IpcCommand c;
    ipcInitialize(&c);
    u8* raw = static_cast<u8*>(ipcPrepareHeader(&c, payloadSize));
    putLe(raw, kRequestMagic, 8);
    putLe(raw + kCmdIdOffset, cmdId, 8);
    return raw;
}

/// A request that carries a card handle (and, for 30 and 31, a partition). For 203 the 4 bytes behind
/// the handle are left as they are.
u8* prepareCardRequest(u64 cmdId, u32 handle) {
    u8* raw = prepareRequest(kLongPayload, cmdId);
    putLe(raw + kHandleOffset, handle, 4);
    return raw;
}

/// The reply of a request sent with `dispatch`.
struct Reply {
    IpcParsedCommand parsed;
    const u8* raw = nullptr;
};

/// Sends the prepared request on `s` and parses the reply. Returns the sending failure, the parse failure
/// or the low 32 bits of the reply's result; on 0, `reply.raw` holds at least `replySize` bytes.
Result dispatch(Service* s, size_t replySize, Reply& reply) {
    Result rc = serviceIpcDispatch(s);
    if (R_FAILED(rc)) {
        return rc;
    }
    rc = ipcParse(&reply.parsed);
    if (R_FAILED(rc)) {
        return rc;
    }
    if (reply.parsed.Raw == nullptr || reply.parsed.RawSize < kReplyHeaderSize) {
        return HZNRESULT(HznError_InvalidReply);
    }
    reply.raw = static_cast<const u8*>(reply.parsed.Raw);
    rc = static_cast<Result>(getLe(reply.raw + kResultOffset, 8) & 0xFFFFFFFFu);
    if (R_FAILED(rc)) {
        return rc;
    }
    if (reply.parsed.RawSize < replySize) {
        return HZNRESULT(HznError_InvalidReply);
    }
    return 0;
}

/// Commands 30 and 31: the new session is the reply's first handle.
Result openCardSession(Service* out, u64 cmdId, u32 handle, u32 partition) {
    u8* raw = prepareCardRequest(cmdId, handle);
    putLe(raw + kPartitionOffset, partition, 4);
    Reply reply{};
    Result rc = dispatch(fsGetServiceSession(), kSessionReplySize, reply);
    if (R_FAILED(rc)) {
        return rc;
    }
    if (reply.parsed.NumHandles < 1) {
        return HZNRESULT(HznError_InvalidReply);
    }
    serviceCreate(out, reply.parsed.Handles[0]);
    return 0;
}

} // namespace

Result fsOpenGameCardStorage(FsStorage* out, u32 handle, u32 partition) {
    return openCardSession(&out->s, kCmdOpenGameCardStorage, handle, partition);
}

Result fsMountGameCard(FsFileSystem* out, u32 handle, u32 partition) {
    return openCardSession(&out->s, kCmdMountGameCard, handle, partition);
}

Result fsDeviceOperatorIsGameCardInserted(FsDeviceOperator* d, bool* out) {
    prepareRequest(kShortPayload, kCmdIsGameCardInserted);
    Reply reply{};
    Result rc = dispatch(&d->s, kInsertedReplySize, reply);
    if (R_FAILED(rc)) {
        return rc;
    }
    *out = reply.raw[kReplyFieldsOffset] != 0;
    return 0;
}

Result fsDeviceOperatorGetGameCardHandle(FsDeviceOperator* d, u32* out) {
    prepareRequest(kShortPayload, kCmdGetGameCardHandle);
    Reply reply{};
    Result rc = dispatch(&d->s, kHandleReplySize, reply);
    if (R_FAILED(rc)) {
        return rc;
    }
    *out = static_cast<u32>(getLe(reply.raw + kReplyFieldsOffset, 4));
    return 0;
}

Result fsDeviceOperatorUpdatePartitionInfo(FsDeviceOperator* d, u32 handle, u32* out_title_version,
                                           u64* out_title_id) {
    prepareCardRequest(kCmdUpdatePartitionInfo, handle);
    Reply reply{};
    Result rc = dispatch(&d->s, kPartitionInfoReplySize, reply);
    if (R_FAILED(rc)) {
        return rc;
    }
    if (out_title_version != nullptr) {
        *out_title_version = static_cast<u32>(getLe(reply.raw + kReplyFieldsOffset, 4));
    }
    if (out_title_id != nullptr) {
        *out_title_id = getLe(reply.raw + kTitleIdOffset, 8);
    }
    return 0;
}

Result fsStorageGetSize(FsStorage* s, u64* out) {
    prepareRequest(kShortPayload, kCmdStorageGetSize);
    Reply reply{};
    Result rc = dispatch(&s->s, kSizeReplySize, reply);
    if (R_FAILED(rc)) {
        return rc;
    }
    *out = getLe(reply.raw + kReplyFieldsOffset, 8);
    return 0;
}
