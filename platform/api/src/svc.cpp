// Kernel calls: they reach the kernel of the running system.
#include "hzn/svc.h"

#include "hzn/result.h"
#include "os/kernel.h"
#include "os/system.h"

namespace {
alignas(16) thread_local u8 t_messageBuffer[IPC_MESSAGE_BUFFER_SIZE];
}

extern "C" void* armGetTls(void) {
    return t_messageBuffer;
}

extern "C" Result svcSendSyncRequest(Handle session) {
    if (!hzn::os::System::exists())
        return KERNELRESULT(KernelError_InvalidHandle);
    return hzn::os::System::current().kernel().sendSyncRequest(session,
                                                               hzn::os::MessageBuffer(t_messageBuffer));
}

extern "C" Result svcCloseHandle(Handle handle) {
    if (!hzn::os::System::exists())
        return KERNELRESULT(KernelError_InvalidHandle);
    return hzn::os::System::current().kernel().close(handle);
}
