// IPC request framing in the calling thread's message buffer (layout in hzn/ipc.h).
#include "hzn/ipc.h"

#include <cstring>

#include "hzn/result.h"
#include "hzn/svc.h"

namespace {

// Turns an IpcCommand into a request and a reply into an IpcParsedCommand, both in the buffer
// armGetTls returns. A command is initialized first, then collects buffers and handles;
// ipcPrepareHeader checks it as a whole, writes the header and returns the place for the raw data.
// ipcParse reads the reply from the same buffer, so Raw points into it and holds only until the
// next message is written there.
constexpr size_t kBufferWords = IPC_MESSAGE_BUFFER_SIZE / 4;

// A command with more buffers or handles than fit is marked with a count past the limit; preparing its
// header then fails.
constexpr size_t kOverflow = IPC_MAX_BUFFERS + 1;

// The test is >=, so a command already marked as overflowed still counts as full and later
// additions leave the arrays alone.
bool buffersFull(const IpcCommand* cmd) {
    return cmd->NumSend + cmd->NumRecv >= IPC_MAX_BUFFERS;
}
bool handlesFull(const IpcCommand* cmd) {
    return cmd->NumHandlesCopy + cmd->NumHandlesMove >= IPC_MAX_OBJECTS;
}

// memcpy lets a word be stored in the byte buffer without breaking the aliasing rules.
void putWord(u8* base, size_t index, u32 w) {
    std::memcpy(base + index * 4, &w, 4);
}
u32 getWord(const u8* base, size_t index) {
    u32 w;
    std::memcpy(&w, base + index * 4, 4);
    return w;
}

// Writes three words and advances w past them: low size, low address, then the high bits of both.
// Address 0x7123456000 gives 0x23456000 as second word; its bits 32-35 (1) and 36-38 (7) make the
// third 0x1000001C when the size is below 4 GiB.
void putBufferDescriptor(u8* base, size_t& w, const void* buffer, size_t size) {
    u64 addr = reinterpret_cast<uintptr_t>(buffer);
    u64 sz = size;
    putWord(base, w++, u32(sz));
    putWord(base, w++, u32(addr));
    putWord(base, w++,
            u32(((addr >> 36) & 0x7) << 2) | u32(((addr >> 39) & 0x7FFFF) << 5) |
                u32(((sz >> 32) & 0xF) << 24) | u32(((addr >> 32) & 0xF) << 28));
}

} // namespace

extern "C" void ipcInitialize(IpcCommand* cmd) {
    *cmd = IpcCommand{};
}

extern "C" void ipcAddSendBuffer(IpcCommand* cmd, const void* buffer, size_t size) {
    if (buffersFull(cmd)) {
        cmd->NumSend = kOverflow;
        return;
    }
    // Send buffers come first in Buffers, receive buffers after them.
    for (size_t i = cmd->NumSend + cmd->NumRecv; i > cmd->NumSend; --i) {
        // Moving from the top down copies each receive buffer before its slot is overwritten.
        cmd->Buffers[i] = cmd->Buffers[i - 1];
        cmd->BufferSizes[i] = cmd->BufferSizes[i - 1];
    }
    cmd->Buffers[cmd->NumSend] = buffer;
    cmd->BufferSizes[cmd->NumSend] = size;
    cmd->NumSend++;
}

extern "C" void ipcAddRecvBuffer(IpcCommand* cmd, void* buffer, size_t size) {
    if (buffersFull(cmd)) {
        cmd->NumRecv = kOverflow;
        return;
    }
    size_t i = cmd->NumSend + cmd->NumRecv;
    cmd->Buffers[i] = buffer;
    cmd->BufferSizes[i] = size;
    cmd->NumRecv++;
}

extern "C" void ipcSendPid(IpcCommand* cmd) {
    cmd->SendPid = true;
}

extern "C" void ipcSendHandleCopy(IpcCommand* cmd, Handle h) {
    if (handlesFull(cmd)) {
        cmd->NumHandlesCopy = kOverflow;
        return;
    }
    // Copied handles come first in Handles, moved ones after them.
    for (size_t i = cmd->NumHandlesCopy + cmd->NumHandlesMove; i > cmd->NumHandlesCopy; --i) {
        cmd->Handles[i] = cmd->Handles[i - 1];
    }
    cmd->Handles[cmd->NumHandlesCopy++] = h;
}

extern "C" void ipcSendHandleMove(IpcCommand* cmd, Handle h) {
    if (handlesFull(cmd)) {
        cmd->NumHandlesMove = kOverflow;
        return;
    }
    // The index uses the move count from before the increment, so the handle lands just behind the
    // last one.
    cmd->Handles[cmd->NumHandlesCopy + cmd->NumHandlesMove++] = h;
}

extern "C" void* ipcPrepareHeader(IpcCommand* cmd, size_t sizeof_raw) {
    if (cmd->NumSend + cmd->NumRecv > IPC_MAX_BUFFERS ||
        cmd->NumHandlesCopy + cmd->NumHandlesMove > IPC_MAX_OBJECTS) {
        return nullptr;
    }
    for (size_t i = 0; i < cmd->NumSend + cmd->NumRecv; ++i) {
        // A descriptor has 36 bits for the size, 32 in its first word and 4 in its third; 64 GiB
        // or more cannot be expressed.
        if (u64(cmd->BufferSizes[i]) >> 36) {
            return nullptr;
        }
    }
    bool handleDescriptor = cmd->SendPid || cmd->NumHandlesCopy || cmd->NumHandlesMove;
    // With a process ID, one copied handle and one send buffer this is 2 + 1 + 2 + 1 + 3 = 9
    // words, or 36 bytes, so the raw data starts at offset 48.
    size_t headerWords =
        2 + (handleDescriptor ? 1 + (cmd->SendPid ? 2 : 0) + cmd->NumHandlesCopy + cmd->NumHandlesMove : 0) +
        3 * (cmd->NumSend + cmd->NumRecv);
    size_t dataOffset = (headerWords * 4 + 15) & ~size_t(15);
    size_t rawWords = (sizeof_raw + 3) / 4;
    // The offset is checked first so that the subtraction cannot wrap. The word count, with the
    // four extra words ipcParse takes off again, must fit its 10-bit field.
    if (dataOffset > IPC_MESSAGE_BUFFER_SIZE || sizeof_raw > IPC_MESSAGE_BUFFER_SIZE - dataOffset ||
        rawWords + 4 > 0x3FF) {
        return nullptr;
    }

    // Nothing is written before this point, so a rejected command leaves the buffer as it was.
    u8* base = static_cast<u8*>(armGetTls());
    size_t w = 0;
    putWord(base, w++, IpcCommandType_Request | u32(cmd->NumSend << 20) | u32(cmd->NumRecv << 24));
    putWord(base, w++, u32(rawWords + 4) | (handleDescriptor ? 0x80000000u : 0));
    if (handleDescriptor) {
        putWord(base, w++,
                (cmd->SendPid ? 1u : 0u) | u32(cmd->NumHandlesCopy << 1) | u32(cmd->NumHandlesMove << 5));
        if (cmd->SendPid) {
            putWord(base, w++, 0);
            putWord(base, w++, 0);
        }
        for (size_t i = 0; i < cmd->NumHandlesCopy + cmd->NumHandlesMove; ++i) {
            putWord(base, w++, cmd->Handles[i]);
        }
    }
    for (size_t i = 0; i < cmd->NumSend + cmd->NumRecv; ++i) {
        putBufferDescriptor(base, w, cmd->Buffers[i], cmd->BufferSizes[i]);
    }
    // Clears only the padding, so no bytes of an earlier message remain in it; the raw area keeps
    // its old contents until the caller fills it.
    std::memset(base + w * 4, 0, dataOffset - w * 4);
    return base + dataOffset;
}

// Decodes in wire order, checking each counted group against the buffer before reading it. On an
// error r may be partly filled, so its fields count only after a return of 0.
extern "C" Result ipcParse(IpcParsedCommand* r) {
    const Result bad = HZNRESULT(HznError_InvalidReply);
    *r = IpcParsedCommand{};
    const u8* base = static_cast<const u8*>(armGetTls());
    size_t w = 0;
    u32 w0 = getWord(base, w++), w1 = getWord(base, w++);
    r->CommandType = static_cast<IpcCommandType>(w0 & 0xFFFF);
    size_t numX = (w0 >> 16) & 0xF, numA = (w0 >> 20) & 0xF, numB = (w0 >> 24) & 0xF, numW = (w0 >> 28) & 0xF;
    if (numA + numB > IPC_MAX_BUFFERS) {
        return bad;
    }
    if (w1 & 0x80000000u) {
        u32 hd = getWord(base, w++);
        size_t copies = (hd >> 1) & 0xF, moves = (hd >> 5) & 0xF;
        if (copies + moves > IPC_MAX_OBJECTS || w + (hd & 1 ? 2 : 0) + copies + moves > kBufferWords) {
            return bad;
        }
        if (hd & 1) {
            r->HasPid = true;
            r->Pid = getWord(base, w) | (u64(getWord(base, w + 1)) << 32);
            w += 2;
        }
        for (size_t i = 0; i < copies + moves; ++i) {
            r->Handles[i] = getWord(base, w++);
            r->WasHandleCopied[i] = i < copies;
        }
        r->NumHandles = copies + moves;
    }
    // The numX descriptors take two words each and are skipped, not reported.
    w += 2 * numX;
    if (w + 3 * (numA + numB + numW) > kBufferWords) {
        return bad;
    }
    for (size_t i = 0; i < numA + numB; ++i) {
        u32 d0 = getWord(base, w), d1 = getWord(base, w + 1), d2 = getWord(base, w + 2);
        w += 3;
        u64 size = d0 | (u64((d2 >> 24) & 0xF) << 32);
        u64 addr = d1 | (u64((d2 >> 28) & 0xF) << 32) | (u64((d2 >> 2) & 0x7) << 36) |
                   (u64((d2 >> 5) & 0x7FFFF) << 39);
        r->Buffers[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
        r->BufferSizes[i] = size;
        r->BufferIsSend[i] = i < numA;
    }
    r->NumBuffers = numA + numB;
    w += 3 * numW;
    size_t dataOffset = (w * 4 + 15) & ~size_t(15);
    size_t dataWords = w1 & 0x3FF;
    // Seven data words give 12 bytes: the size is in whole words, so it can exceed what was sent
    // by up to three bytes. Fewer than four words give 0 instead of wrapping.
    size_t payload = dataWords >= 4 ? (dataWords - 4) * 4 : 0;
    if (dataOffset > IPC_MESSAGE_BUFFER_SIZE || payload > IPC_MESSAGE_BUFFER_SIZE - dataOffset) {
        return bad;
    }
    r->Raw = const_cast<u8*>(base) + dataOffset;
    r->RawSize = payload;
    return 0;
}
