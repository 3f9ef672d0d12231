// Sessions with system services.
#include "hzn/service.h"

#include "hzn/result.h"
#include "os/syscall.h"

// Opens sessions by service name and closes them. Closing resets every field it tests, so a second
// close does nothing.
extern "C" void serviceClose(Service* s) {
    if (s->type != ServiceType_Uninitialized && s->handle != INVALID_HANDLE) {
        svcCloseHandle(s->handle);
    }
    s->handle = INVALID_HANDLE;
    s->object_id = IPC_INVALID_OBJECT_ID;
    s->type = ServiceType_Uninitialized;
}

extern "C" Result smGetService(Service* out, const char* name) {
    if (!name) {
        return HZNRESULT(HznError_BadInput);
    }
    Handle h = INVALID_HANDLE;
    if (Result rc = hzn::sys::connectToService(name, h)) {
        // out is not written on failure, so the caller must not count on its contents.
        return rc;
    }
    serviceCreate(out, h);
    return 0;
}
