// Kernel calls: handles and synchronous requests on the calling thread's message buffer.
#pragma once
#include "hzn/types.h"

#define IPC_MESSAGE_BUFFER_SIZE 0x100

#ifdef __cplusplus
extern "C" {
#endif

/// The calling thread's 0x100-byte IPC message buffer (16-byte aligned).
void* armGetTls(void);

/// Sends the request in the calling thread's message buffer on `session` and waits for the reply,
/// which the service writes into the same buffer.
Result svcSendSyncRequest(Handle session);

/// Closes a handle; closing the last handle of a session ends the session.
Result svcCloseHandle(Handle handle);

#ifdef __cplusplus
}
#endif
