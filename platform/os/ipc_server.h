// The service side of the IPC framing: request bytes in the message buffer parsed into their parts, and
// replies written in the same layout (see hzn/ipc.h). Nothing here trusts the bytes: every count and size
// is checked against the buffer, and a malformed request is an error result.
#pragma once
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "hzn/ipc.h"
#include "hzn/result.h"
#include "hzn/types.h"
#include "os/kernel.h"

namespace hzn::os {

constexpr u64 kRequestMagic = 0x49434653; ///< "SFCI"
constexpr u64 kReplyMagic = 0x4F434653;   ///< "SFCO"

struct IpcBuffer {
    u8* data = nullptr;
    u64 size = 0;
};

struct IpcRequest {
    u32 commandType = 0;
    bool hasPid = false;
    u64 pid = 0;
    size_t numCopyHandles = 0, numMoveHandles = 0;
    std::array<Handle, 15> copyHandles{}, moveHandles{};
    size_t numSend = 0, numRecv = 0;
    std::array<IpcBuffer, 15> send{}, recv{}; ///< A and B descriptors
    u64 commandId = 0;
    std::span<const u8> args; ///< The payload behind magic and command id.
};

/// Parses a request: a Request-type message with no X or W descriptors whose data section fits the buffer
/// and begins with the "SFCI" magic and a command id. FsError_InvalidRequest otherwise.
Result parseRequest(std::span<const u8, IPC_MESSAGE_BUFFER_SIZE> message, IpcRequest& out);

/// Largest field bytes a reply can carry when it moves `handles` handles.
size_t maxReplyFields(size_t handles);

/// Writes a reply: magic "SFCO", the result as u64, then `fields`, with `moveHandles` in a handle
/// descriptor. The caller keeps fields within maxReplyFields.
void writeReply(MessageBuffer message, Result result, std::span<const u8> fields,
                std::span<const Handle> moveHandles);

/// One request as a command handler sees it: arguments read in order, reply fields and handles added in
/// order, and what the request log records.
class ServerCall {
  public:
    explicit ServerCall(const IpcRequest& request) : request_(request) {}
    const IpcRequest& request() const { return request_; }

    /// Reads the next little-endian argument; false when the payload is too short. Recorded for the log.
    template <class T> bool arg(T& value) {
        static_assert(std::is_integral_v<T>);
        if (request_.args.size() - argPos_ < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, request_.args.data() + argPos_, sizeof(T));
        argPos_ += sizeof(T);
        loggedArgs.push_back(static_cast<u64>(value));
        return true;
    }
    /// Receive buffer 0 as `size` bytes: FsError_NullBuffer when there is none (or no memory behind a size
    /// above 0), FsError_InvalidSize when it is shorter than `size`.
    Result recvBuffer(u64 size, std::span<u8>& out) const;
    /// Send buffer 0 as `size` bytes, checked as recvBuffer checks.
    Result sendBuffer(u64 size, std::span<const u8>& out) const;
    /// The offset and size arguments of a read and the receive buffer of that size; FsError_InvalidRequest
    /// when the arguments are short, else as recvBuffer.
    Result readArgs(u64& off, std::span<u8>& buffer);
    /// The offset and size arguments of a write and the send buffer of that size, checked as readArgs.
    Result writeArgs(u64& off, std::span<const u8>& data);
    /// Skips padding of the argument layout.
    bool skip(size_t bytes) {
        if (request_.args.size() - argPos_ < bytes) {
            return false;
        }
        argPos_ += bytes;
        return true;
    }

    template <class T> void reply(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const u8* p = reinterpret_cast<const u8*>(&value);
        fields_.insert(fields_.end(), p, p + sizeof(T));
    }
    void replyHandle(Handle h) { handles_.push_back(h); }
    /// The reply's fields are meant for the client also when the result is a failure (short writes).
    void keepFieldsOnFailure() { fieldsOnFailure_ = true; }

    std::span<const u8> fields() const { return fields_; }
    std::span<const Handle> handles() const { return handles_; }
    bool fieldsOnFailure() const { return fieldsOnFailure_; }

    std::vector<u64> loggedArgs;
    std::string loggedPath;
    u64 loggedOpened = 0; ///< the request log's number of the session the reply hands out

  private:
    const IpcRequest& request_;
    size_t argPos_ = 0;
    std::vector<u8> fields_;
    std::vector<Handle> handles_;
    bool fieldsOnFailure_ = false;
};

} // namespace hzn::os
