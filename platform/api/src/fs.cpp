// Client of the file-system service "fsp-srv".
#include "hzn/fs.h"

#include <cstring>

#include "hzn/internal/fs_request.h"
#include "hzn/result.h"
#include "hzn/internal/library_state.h"

using hzn::api::FsRequest;

namespace hzn::api {

// Turns file-system operations into synchronous requests on service sessions. A wrapper builds an
// FsRequest from a command, arguments and buffers; call sends it through the thread's message
// buffer and keeps the reply, from which the wrapper takes a field or a session handle.
// fsInitialize must have connected the shared session before the SD card or the device operator
// can be opened; file and directory sessions are then opened on a file system. A session handed
// out stays open until its matching close function is called.
Result FsRequest::call(Service* s) {
    if (!s || !serviceIsActive(s) || s->handle == INVALID_HANDLE) {
        return HZNRESULT(HznError_NotInitialized);
    }
    // The payload is 8 bytes of magic, 8 of command id, then the arguments packed without padding:
    // fsFsCreateFile adds a u64 and a u32, so it needs 16 + 12 = 28 bytes.
    u8* raw = static_cast<u8*>(ipcPrepareHeader(&cmd_, 16 + argsSize_));
    if (!raw) {
        return HZNRESULT(HznError_BadInput);
    }
    const u64 magic = 0x49434653; // "SFCI"
    std::memcpy(raw, &magic, 8);
    std::memcpy(raw + 8, &command_, 8);
    std::memcpy(raw + 16, args_.data(), argsSize_);
    if (Result rc = serviceIpcDispatch(s)) {
        return rc;
    }
    IpcParsedCommand parsed;
    if (Result rc = ipcParse(&parsed)) {
        return rc;
    }
    // A reply opens with 16 bytes, the result in the second eight; a 24-byte reply thus leaves 8
    // bytes of fields, enough for one u64.
    if (parsed.RawSize < 16) {
        return HZNRESULT(HznError_InvalidReply);
    }
    u64 result;
    std::memcpy(&result, static_cast<u8*>(parsed.Raw) + 8, 8);
    // The fields are kept before the result is returned, so a caller can still read them when the
    // service reports failure, as fsFileWrite does.
    replySize_ = parsed.RawSize - 16;
    std::memcpy(reply_.data(), static_cast<u8*>(parsed.Raw) + 16, replySize_);
    for (size_t i = 0; i < parsed.NumHandles; ++i) {
        // Copied handles are passed over; the first moved one is kept for handle().
        if (!parsed.WasHandleCopied[i]) {
            hasHandle_ = true;
            handle_ = parsed.Handles[i];
            break;
        }
    }
    return static_cast<Result>(result);
}

} // namespace hzn::api

namespace {

Service g_fsSrv{};
// Number of fsInitialize calls not yet matched by fsExit; the session is closed when it falls back
// to zero.
int g_fsRefs = 0;

/// Sends `req` and, on success, sets up `out` as the session the reply carries.
Result openSession(FsRequest& req, Service* on, Service* out) {
    if (Result rc = req.call(on)) {
        return rc;
    }
    Handle h;
    if (Result rc = req.handle(h)) {
        return rc;
    }
    // The record is written only here, so a failed open leaves the caller's copy as it was.
    serviceCreate(out, h);
    return 0;
}

/// Sends `req` and, on success, sets `out` to the count in the reply's first field: how much of the
/// receive buffer the service filled, which can be no more than the `room` it had.
Result countReply(FsRequest& req, Service* on, u64 room, u64* out) {
    if (Result rc = req.call(on)) {
        return rc;
    }
    u64 count;
    if (Result rc = req.field(0, count)) {
        return rc;
    }
    if (count > room) {
        return HZNRESULT(HznError_InvalidReply);
    }
    *out = count;
    return 0;
}

FsRequest pathRequest(u64 command, const char* path) {
    FsRequest req(command);
    if (path) {
        // The size counts the terminator, so "/a" goes out as 3 bytes; a null path adds no buffer
        // at all.
        req.send(path, std::strlen(path) + 1);
    }
    return req;
}

} // namespace

void hzn::api::resetFsClient() {
    g_fsSrv = Service{};
    g_fsRefs = 0;
}

extern "C" {

Result fsInitialize(void) {
    if (g_fsRefs > 0) {
        ++g_fsRefs;
        return 0;
    }
    // A failed connection leaves the count at zero, so the next fsInitialize tries again.
    if (Result rc = smGetService(&g_fsSrv, "fsp-srv")) {
        return rc;
    }
    g_fsRefs = 1;
    return 0;
}

void fsExit(void) {
    // An fsExit beyond the last matching fsInitialize does nothing: the first test keeps the count
    // from going below zero.
    if (g_fsRefs > 0 && --g_fsRefs == 0) {
        serviceClose(&g_fsSrv);
    }
}

Service* fsGetServiceSession(void) {
    return &g_fsSrv;
}

Result fsOpenSdCardFileSystem(FsFileSystem* out) {
    FsRequest req(FsProxyCmd_OpenSdCardFileSystem);
    return openSession(req, &g_fsSrv, &out->s);
}

Result fsOpenDeviceOperator(FsDeviceOperator* out) {
    FsRequest req(FsProxyCmd_OpenDeviceOperator);
    return openSession(req, &g_fsSrv, &out->s);
}

void fsDeviceOperatorClose(FsDeviceOperator* d) {
    serviceClose(&d->s);
}

Result fsStorageRead(FsStorage* s, u64 off, void* buf, size_t len) {
    FsRequest req(FsStorageCmd_Read);
    req.arg<u64>(off).arg<u64>(len).recv(buf, len);
    return req.call(&s->s);
}

void fsStorageClose(FsStorage* s) {
    serviceClose(&s->s);
}

Result fsFsCreateFile(FsFileSystem* fs, const char* path, u64 size, u32 option) {
    FsRequest req = pathRequest(FsFileSystemCmd_CreateFile, path);
    req.arg<u64>(size).arg<u32>(option);
    return req.call(&fs->s);
}

Result fsFsDeleteFile(FsFileSystem* fs, const char* path) {
    FsRequest req = pathRequest(FsFileSystemCmd_DeleteFile, path);
    return req.call(&fs->s);
}

Result fsFsCreateDirectory(FsFileSystem* fs, const char* path) {
    FsRequest req = pathRequest(FsFileSystemCmd_CreateDirectory, path);
    return req.call(&fs->s);
}

Result fsFsGetEntryType(FsFileSystem* fs, const char* path, FsDirEntryType* out) {
    FsRequest req = pathRequest(FsFileSystemCmd_GetEntryType, path);
    if (Result rc = req.call(&fs->s)) {
        return rc;
    }
    u32 type;
    if (Result rc = req.field(0, type)) {
        return rc;
    }
    *out = static_cast<FsDirEntryType>(type);
    return 0;
}

Result fsFsOpenFile(FsFileSystem* fs, const char* path, u32 mode, FsFile* out) {
    FsRequest req = pathRequest(FsFileSystemCmd_OpenFile, path);
    req.arg<u32>(mode);
    return openSession(req, &fs->s, &out->s);
}

Result fsFsOpenDirectory(FsFileSystem* fs, const char* path, u32 mode, FsDir* out) {
    FsRequest req = pathRequest(FsFileSystemCmd_OpenDirectory, path);
    req.arg<u32>(mode);
    return openSession(req, &fs->s, &out->s);
}

Result fsFsGetFreeSpace(FsFileSystem* fs, const char* path, u64* out) {
    FsRequest req = pathRequest(FsFileSystemCmd_GetFreeSpaceSize, path);
    if (Result rc = req.call(&fs->s)) {
        return rc;
    }
    return req.field(0, *out);
}

void fsFsClose(FsFileSystem* fs) {
    serviceClose(&fs->s);
}

Result fsFileRead(FsFile* f, u64 off, void* buf, u64 len, u64* out) {
    FsRequest req(FsFileCmd_Read);
    req.arg<u64>(off).arg<u64>(len).recv(buf, len);
    // Fewer bytes than asked for still count as success, so callers must look at the count and not
    // only at the result.
    return countReply(req, &f->s, len, out);
}

Result fsFileWrite(FsFile* f, u64 off, const void* buf, u64 len, u64* out_written) {
    FsRequest req(FsFileCmd_Write);
    req.arg<u64>(off).arg<u64>(len).send(buf, len);
    Result rc = req.call(&f->s);
    u64 written = 0;
    // The count is read even when rc is a failure. It falls back to 0 when the reply has no such
    // field or claims more than len.
    if (req.field(0, written) != 0 || written > len) {
        written = 0;
    }
    if (out_written) {
        *out_written = written;
    }
    return rc;
}

Result fsFileFlush(FsFile* f) {
    return FsRequest(FsFileCmd_Flush).call(&f->s);
}

Result fsFileGetSize(FsFile* f, u64* out) {
    FsRequest req(FsFileCmd_GetSize);
    if (Result rc = req.call(&f->s)) {
        return rc;
    }
    return req.field(0, *out);
}

Result fsFileSetSize(FsFile* f, u64 size) {
    FsRequest req(FsFileCmd_SetSize);
    req.arg<u64>(size);
    return req.call(&f->s);
}

void fsFileClose(FsFile* f) {
    serviceClose(&f->s);
}

Result fsDirRead(FsDir* d, u64* total_entries, size_t max_entries, FsDirectoryEntry* buf) {
    FsRequest req(FsDirCmd_Read);
    req.recv(buf, max_entries * sizeof(FsDirectoryEntry));
    // The room is given in entries, not bytes, to match the reply's count: with max_entries 8, a
    // reply of 9 is refused.
    return countReply(req, &d->s, max_entries, total_entries);
}

Result fsDirGetEntryCount(FsDir* d, u64* count) {
    FsRequest req(FsDirCmd_GetEntryCount);
    if (Result rc = req.call(&d->s)) {
        return rc;
    }
    return req.field(0, *count);
}

void fsDirClose(FsDir* d) {
    serviceClose(&d->s);
}

} // extern "C"
