/*
 * Converts between the message buffer and the parts of a request or reply. parseRequest walks the
 * header word by word, through handle descriptor, send buffers and receive buffers, and then finds
 * the aligned data section; writeReply builds its reply from the result, fields and handles.
 * ServerCall's methods take arguments in order and match them with the client's first send or
 * receive buffer.
 */
#include "os/ipc_server.h"

#include <algorithm>

namespace hzn::os {
namespace {

constexpr size_t kWords = IPC_MESSAGE_BUFFER_SIZE / 4;

class WordReader {
  public:
    explicit WordReader(std::span<const u8, IPC_MESSAGE_BUFFER_SIZE> m) : m_(m) {}
    // Fails at the end of the buffer instead of reading past it, which bounds the header however
    // large its counts are.
    bool next(u32& w) {
        if (pos_ >= kWords) {
            return false;
        }
        std::memcpy(&w, m_.data() + pos_ * 4, 4);
        ++pos_;
        return true;
    }
    size_t pos() const { return pos_; }

  private:
    std::span<const u8, IPC_MESSAGE_BUFFER_SIZE> m_;
    size_t pos_ = 0;
};

bool readBufferDescriptor(WordReader& r, IpcBuffer& out) {
    u32 w0, w1, w2;
    if (!r.next(w0) || !r.next(w1) || !r.next(w2)) {
        return false;
    }
    u64 size = w0 | (u64((w2 >> 24) & 0xF) << 32);
    // The address is pieced together from w1 and three fields of w2: bits 28-31 give address bits
    // 32-35, bits 2-4 give 36-38, and bits 5-23 give 39-57.
    u64 addr =
        w1 | (u64((w2 >> 28) & 0xF) << 32) | (u64((w2 >> 2) & 0x7) << 36) | (u64((w2 >> 5) & 0x7FFFF) << 39);
    // A null address is accepted only for an empty buffer.
    if (addr == 0 && size != 0) {
        return false;
    }
    out.data = reinterpret_cast<u8*>(static_cast<uintptr_t>(addr));
    out.size = size;
    return true;
}

void putWord(MessageBuffer m, size_t index, u32 w) {
    std::memcpy(m.data() + index * 4, &w, 4);
}

} // namespace

Result parseRequest(std::span<const u8, IPC_MESSAGE_BUFFER_SIZE> message, IpcRequest& out) {
    const Result bad = FSRESULT(FsError_InvalidRequest);
    out = IpcRequest{};
    WordReader r(message);
    u32 w0, w1;
    if (!r.next(w0) || !r.next(w1)) {
        return bad;
    }
    out.commandType = w0 & 0xFFFF;
    // Four-bit counts are at most 15, the length of the descriptor arrays they index later.
    size_t numX = (w0 >> 16) & 0xF, numA = (w0 >> 20) & 0xF, numB = (w0 >> 24) & 0xF, numW = (w0 >> 28) & 0xF;
    if (out.commandType != IpcCommandType_Request || numX != 0 || numW != 0) {
        return bad;
    }
    // Bits 10-30 carry nothing in this layout; a request that sets them is not ours.
    if (w1 & 0x7FFFFC00u) {
        return bad;
    }
    size_t dataWords = w1 & 0x3FF;
    if (w1 & 0x80000000u) {
        u32 hd;
        if (!r.next(hd)) {
            return bad;
        }
        out.hasPid = hd & 1;
        out.numCopyHandles = (hd >> 1) & 0xF;
        out.numMoveHandles = (hd >> 5) & 0xF;
        if (hd >> 9) {
            return bad;
        }
        if (out.hasPid) {
            u32 lo, hi;
            if (!r.next(lo) || !r.next(hi)) {
                return bad;
            }
            out.pid = lo | (u64(hi) << 32);
        }
        for (size_t i = 0; i < out.numCopyHandles; ++i) {
            if (!r.next(out.copyHandles[i])) {
                return bad;
            }
        }
        for (size_t i = 0; i < out.numMoveHandles; ++i) {
            if (!r.next(out.moveHandles[i])) {
                return bad;
            }
        }
    }
    out.numSend = numA;
    out.numRecv = numB;
    for (size_t i = 0; i < numA; ++i) {
        if (!readBufferDescriptor(r, out.send[i])) {
            return bad;
        }
    }
    for (size_t i = 0; i < numB; ++i) {
        if (!readBufferDescriptor(r, out.recv[i])) {
            return bad;
        }
    }

    // The data section: at the first 16-byte boundary, its size counting 4 words of allowance.
    size_t dataOffset = (r.pos() * 4 + 15) & ~size_t(15);
    // Guards the subtraction below, which would wrap for smaller counts.
    if (dataWords < 4) {
        return bad;
    }
    // A count of 10 words gives 24 bytes: 16 for magic and command id, 8 for arguments.
    size_t payload = (dataWords - 4) * 4;
    // The offset is tested first so that the subtraction for the remaining space cannot wrap.
    if (dataOffset > IPC_MESSAGE_BUFFER_SIZE || payload > IPC_MESSAGE_BUFFER_SIZE - dataOffset ||
        payload < 16) {
        return bad;
    }
    u64 magic, cmd;
    std::memcpy(&magic, message.data() + dataOffset, 8);
    std::memcpy(&cmd, message.data() + dataOffset + 8, 8);
    if (magic != kRequestMagic) {
        return bad;
    }
    out.commandId = cmd;
    out.args = message.subspan(dataOffset + 16, payload - 16);
    return 0;
}

// Must agree with the layout in writeReply. Two handles need 12 + 8 = 20 header bytes, so the data
// starts at 32 and 48 bytes of the buffer are not available for fields.
size_t maxReplyFields(size_t handles) {
    size_t headerBytes = handles ? 12 + 4 * handles : 8;
    size_t dataOffset = (headerBytes + 15) & ~size_t(15);
    return IPC_MESSAGE_BUFFER_SIZE - dataOffset - 16;
}

void writeReply(MessageBuffer message, Result result, std::span<const u8> fields,
                std::span<const Handle> moveHandles) {
    size_t handles = std::min<size_t>(moveHandles.size(), 15);
    size_t fieldBytes = std::min(fields.size(), maxReplyFields(handles));
    // Padded to whole words, since the header counts words: 5 field bytes become 8, the payload 24
    // and the count 24 / 4 + 4 = 10.
    size_t payload = 16 + ((fieldBytes + 3) & ~size_t(3));
    // Clears the request, so padding and unused bytes of the reply are zero.
    std::fill(message.begin(), message.end(), 0);
    size_t w = 0;
    putWord(message, w++, 0);
    putWord(message, w++, u32(payload / 4 + 4) | (handles ? 0x80000000u : 0));
    if (handles) {
        putWord(message, w++, u32(handles) << 5);
        for (size_t i = 0; i < handles; ++i) {
            putWord(message, w++, moveHandles[i]);
        }
    }
    size_t dataOffset = (w * 4 + 15) & ~size_t(15);
    u64 res = result;
    std::memcpy(message.data() + dataOffset, &kReplyMagic, 8);
    std::memcpy(message.data() + dataOffset + 8, &res, 8);
    if (fieldBytes) {
        std::memcpy(message.data() + dataOffset + 16, fields.data(), fieldBytes);
    }
}

namespace {

// A missing buffer fails even for size 0, while a null one is accepted then. On success the
// callers build a span of the requested size, even if the client's buffer is larger.
Result checkedBuffer(size_t count, const IpcBuffer& first, u64 size, u8*& data) {
    if (count < 1 || (size && !first.data)) {
        return FSRESULT(FsError_NullBuffer);
    }
    if (first.size < size) {
        return FSRESULT(FsError_InvalidSize);
    }
    data = first.data;
    return 0;
}

} // namespace

Result ServerCall::recvBuffer(u64 size, std::span<u8>& out) const {
    u8* data = nullptr;
    if (Result rc = checkedBuffer(request_.numRecv, request_.recv[0], size, data)) {
        return rc;
    }
    out = std::span<u8>(data, size);
    return 0;
}

Result ServerCall::sendBuffer(u64 size, std::span<const u8>& out) const {
    u8* data = nullptr;
    if (Result rc = checkedBuffer(request_.numSend, request_.send[0], size, data)) {
        return rc;
    }
    out = std::span<const u8>(data, size);
    return 0;
}

// The offset comes before the size in the payload, and both are logged even if the buffer check
// then fails.
Result ServerCall::readArgs(u64& off, std::span<u8>& buffer) {
    u64 size;
    if (!arg(off) || !arg(size)) {
        return FSRESULT(FsError_InvalidRequest);
    }
    return recvBuffer(size, buffer);
}

Result ServerCall::writeArgs(u64& off, std::span<const u8>& data) {
    u64 size;
    if (!arg(off) || !arg(size)) {
        return FSRESULT(FsError_InvalidRequest);
    }
    return sendBuffer(size, data);
}

} // namespace hzn::os
