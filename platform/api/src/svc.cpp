// Kernel calls on the calling thread's message buffer.
#include "hzn/svc.h"

#include "os/syscall.h"

namespace {
// Each thread has its own message buffer, so a request must be prepared, sent and its reply parsed
// on one thread.
alignas(16) thread_local u8 t_messageBuffer[IPC_MESSAGE_BUFFER_SIZE];
}

extern "C" void* armGetTls(void) {
    return t_messageBuffer;
}

extern "C" Result svcSendSyncRequest(Handle session) {
    return hzn::sys::sendSyncRequest(session, t_messageBuffer);
}

extern "C" Result svcCloseHandle(Handle handle) {
    return hzn::sys::closeHandle(handle);
}
