// The kernel: a table of u32 handles, each naming one session with a service object, and synchronous
// dispatch of the calling thread's message buffer to the object behind a handle.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/result.h"
#include "hzn/svc.h"
#include "hzn/types.h"

namespace hzn::os {

using MessageBuffer = std::span<u8, IPC_MESSAGE_BUFFER_SIZE>;

/// The server end of a session. The kernel hands it the request bytes; it overwrites them with its reply.
class SessionObject {
  public:
    virtual ~SessionObject() = default;
    /// What the session is, for the report of handles still open ("fsp-srv IStorage ...").
    virtual std::string describe() const = 0;
    virtual void handleRequest(MessageBuffer message) = 0;
};

class Kernel {
  public:
    /// Opened sessions beyond this many fail with KernelError_OutOfHandles.
    static constexpr size_t kMaxHandles = 4096;

    /// Opens a session with `object`: a new handle, never 0, or 0 when the table is full. Tests bind their
    /// own objects this way to see the raw bytes of a request.
    Handle open(std::shared_ptr<SessionObject> object);
    /// Passes the message to the session's object; KernelError_InvalidHandle for an unknown handle.
    Result sendSyncRequest(Handle handle, MessageBuffer message);
    /// Closes the handle; the object goes away when nothing else holds it.
    Result close(Handle handle);
    std::shared_ptr<SessionObject> lookup(Handle handle) const;
    /// Closes every handle.
    void closeAll();

    /// Named services that clients connect to by name ("fsp-srv"): each connection is a new session.
    void registerService(std::string name, std::function<std::shared_ptr<SessionObject>()> factory);
    /// HznError_NotFound for an unknown name, KernelError_OutOfHandles when the table is full.
    Result connect(std::string_view name, Handle& out);

    size_t handleCount() const;
    /// One line per open handle: "leaked handle 0x00000101 (fsp-srv IStorage ...)".
    std::vector<std::string> openHandles() const;

  private:
    mutable std::mutex mutex_;
    std::map<Handle, std::shared_ptr<SessionObject>> handles_;
    std::map<std::string, std::function<std::shared_ptr<SessionObject>()>, std::less<>> services_;
    Handle next_ = 0x100;
};

} // namespace hzn::os
