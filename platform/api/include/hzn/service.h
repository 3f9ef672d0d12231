// Sessions with system services.
#pragma once
#include "hzn/ipc.h"
#include "hzn/svc.h"
#include "hzn/types.h"

typedef enum {
    ServiceType_Uninitialized = 0,
    ServiceType_Normal = 1,
    ServiceType_Domain = 2,
    ServiceType_DomainSubservice = 3,
    ServiceType_Override = 4,
} ServiceType;

typedef struct {
    Handle handle;
    u32 object_id;
    ServiceType type;
} Service;

#ifdef __cplusplus
extern "C" {
#endif

/// Sets up `s` as a plain session on handle `h`.
static inline void serviceCreate(Service* s, Handle h) {
    s->handle = h;
    s->type = ServiceType_Normal;
    s->object_id = IPC_INVALID_OBJECT_ID;
}

static inline bool serviceIsActive(const Service* s) {
    return s->type != ServiceType_Uninitialized;
}

/// Sends the request prepared in the calling thread's message buffer on the session.
static inline Result serviceIpcDispatch(Service* s) {
    return svcSendSyncRequest(s->handle);
}

/// Closes the session and resets the record.
void serviceClose(Service* s);

/// Opens a session with the named service (for example "fsp-srv").
Result smGetService(Service* out, const char* name);

#ifdef __cplusplus
}
#endif
