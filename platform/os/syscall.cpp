// The system calls, served by the running system.
#include "os/syscall.h"

#include "hzn/result.h"
#include "os/kernel.h"
#include "os/system.h"

namespace hzn::sys {

using os::System;

Result sendSyncRequest(Handle session, void* message) {
    if (!System::exists()) {
        return KERNELRESULT(KernelError_InvalidHandle);
    }
    return System::current().kernel().sendSyncRequest(
        session, os::MessageBuffer(static_cast<u8*>(message), IPC_MESSAGE_BUFFER_SIZE));
}

Result closeHandle(Handle handle) {
    if (!System::exists()) {
        return KERNELRESULT(KernelError_InvalidHandle);
    }
    return System::current().kernel().close(handle);
}

Result connectToService(const char* name, Handle& out) {
    if (!name) {
        return HZNRESULT(HznError_BadInput);
    }
    if (!System::exists()) {
        return HZNRESULT(HznError_NotInitialized);
    }
    return System::current().kernel().connect(name, out);
}

void presentFrame(const os::Screen& frame) {
    if (System::exists()) {
        System::current().display().present(frame);
    }
}

void waitForVsync() {
    if (System::exists()) {
        System::current().display().waitForVsync();
    }
}

ControllerSample sampleController() {
    os::Controller& controller = System::current().controller();
    controller.scan();
    return {controller.keysHeld(), controller.keysDown()};
}

bool appletMainLoop() {
    System& sys = System::current();
    if (sys.applet().quitRequested()) {
        return false;
    }
    const os::InputSource* source = sys.controller().source();
    return !(source && source->exhausted());
}

} // namespace hzn::sys
