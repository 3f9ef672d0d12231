/*
 * Keeps open sessions and the factories of named services in two maps under one mutex. connect()
 * runs a factory and passes its object to open(), whose handle leads sendSyncRequest() to that
 * object until close() or closeAll() removes it. The mutex is not recursive, so factories and
 * session objects are called with it unlocked and may call back into the kernel.
 */
#include "os/kernel.h"

#include <cstdio>

namespace hzn::os {

Handle Kernel::open(std::shared_ptr<SessionObject> object) {
    std::lock_guard lock(mutex_);
    if (!object || handles_.size() >= kMaxHandles) {
        return INVALID_HANDLE;
    }
    // Handles are never reused while open and never 0.
    while (next_ == INVALID_HANDLE || handles_.count(next_)) {
        ++next_;
    }
    // Numbers count up from 0x100, so a closed handle's number comes back only after the 32-bit
    // counter wraps.
    Handle h = next_++;
    handles_.emplace(h, std::move(object));
    return h;
}

std::shared_ptr<SessionObject> Kernel::lookup(Handle handle) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second;
}

Result Kernel::sendSyncRequest(Handle handle, MessageBuffer message) {
    // The table is not locked while the object works: its handlers open new sessions.
    std::shared_ptr<SessionObject> object = lookup(handle);
    if (!object) {
        return KERNELRESULT(KernelError_InvalidHandle);
    }
    // The local reference keeps the object alive if another thread closes the handle meanwhile.
    object->handleRequest(message);
    return 0;
}

Result Kernel::close(Handle handle) {
    std::shared_ptr<SessionObject> object;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(handle);
        if (it == handles_.end()) {
            return KERNELRESULT(KernelError_InvalidHandle);
        }
        object = std::move(it->second);
        handles_.erase(it);
    }
    // The object is released here, outside the lock.
    return 0;
}

void Kernel::closeAll() {
    std::map<Handle, std::shared_ptr<SessionObject>> doomed;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the table at once; the sessions are released when doomed goes out of
        // scope, after the lock.
        doomed.swap(handles_);
    }
}

void Kernel::registerService(std::string name, std::function<std::shared_ptr<SessionObject>()> factory) {
    std::lock_guard lock(mutex_);
    services_[std::move(name)] = std::move(factory);
}

Result Kernel::connect(std::string_view name, Handle& out) {
    std::function<std::shared_ptr<SessionObject>()> factory;
    {
        std::lock_guard lock(mutex_);
        auto it = services_.find(name);
        if (it == services_.end()) {
            return HZNRESULT(HznError_NotFound);
        }
        // Copied, so it stays valid outside the lock even if the name is registered again.
        factory = it->second;
    }
    Handle h = open(factory());
    if (h == INVALID_HANDLE) {
        return KERNELRESULT(KernelError_OutOfHandles);
    }
    out = h;
    return 0;
}

size_t Kernel::handleCount() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

std::vector<std::string> Kernel::openHandles() const {
    std::vector<std::pair<Handle, std::shared_ptr<SessionObject>>> open;
    {
        std::lock_guard lock(mutex_);
        // The copied references keep the objects alive while describe() runs unlocked; lines come
        // out in ascending handle order.
        open.assign(handles_.begin(), handles_.end());
    }
    std::vector<std::string> lines;
    for (const auto& [h, object] : open) {
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "leaked handle 0x%08x (", h);
        lines.push_back(prefix + object->describe() + ")");
    }
    return lines;
}

} // namespace hzn::os
