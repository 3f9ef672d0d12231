// One request to a file-system service session: payload "SFCI" magic, command id and arguments, buffers
// as A/B descriptors; the reply's result and fields are kept after the call.
#pragma once
#include <array>
#include <cstring>
#include <type_traits>

#include "hzn/ipc.h"
#include "hzn/result.h"
#include "hzn/service.h"

namespace hzn::api {

class FsRequest {
  public:
    explicit FsRequest(u64 command) : command_(command) { ipcInitialize(&cmd_); }

    template <class T> FsRequest& arg(T value) {
        static_assert(std::is_integral_v<T>);
        std::memcpy(args_.data() + argsSize_, &value, sizeof(T));
        argsSize_ += sizeof(T);
        return *this;
    }
    FsRequest& send(const void* buffer, size_t size) {
        ipcAddSendBuffer(&cmd_, buffer, size);
        return *this;
    }
    FsRequest& recv(void* buffer, size_t size) {
        ipcAddRecvBuffer(&cmd_, buffer, size);
        return *this;
    }

    /// Sends the request on `s` and returns the reply's result (or the failure to send or to parse it).
    Result call(Service* s);

    /// Reads a reply field at `offset` behind the result; HznError_InvalidReply when the reply is shorter.
    template <class T> Result field(size_t offset, T& out) const {
        if (offset + sizeof(T) > replySize_) {
            return HZNRESULT(HznError_InvalidReply);
        }
        std::memcpy(&out, reply_.data() + offset, sizeof(T));
        return 0;
    }
    /// The first handle the reply moved to us; HznError_InvalidReply when it carries none.
    Result handle(Handle& out) const {
        if (!hasHandle_) {
            return HZNRESULT(HznError_InvalidReply);
        }
        out = handle_;
        return 0;
    }

  private:
    u64 command_;
    IpcCommand cmd_;
    std::array<u8, 32> args_{};
    size_t argsSize_ = 0;
    std::array<u8, IPC_MESSAGE_BUFFER_SIZE> reply_{};
    size_t replySize_ = 0;
    bool hasHandle_ = false;
    Handle handle_ = INVALID_HANDLE;
};

} // namespace hzn::api
