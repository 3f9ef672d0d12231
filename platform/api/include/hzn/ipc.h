// IPC request framing.
//
// Message layout (32-bit words, little-endian), as the services expect it:
//   word 0: bits 0-15 command type, 16-19 number of X descriptors, 20-23 number of A (send buffer)
//           descriptors, 24-27 number of B (receive buffer) descriptors, 28-31 number of W descriptors
//   word 1: bits 0-9 size of the data section in words, bit 31 a handle descriptor follows
//   [handle descriptor: bit 0 process id follows, bits 1-4 copy handles, 5-8 move handles;
//    then the process id (2 words), then the copy handles, then the move handles]
//   A, B descriptors, 3 words each: size bits 0-31; address bits 0-31; word 2: bits 0-1 flags,
//           2-4 address bits 36-38, 5-23 address bits 39-57, 24-27 size bits 32-35, 28-31 address bits 32-35
//   data section: begins at the first 16-byte boundary of the message buffer behind the words above;
//           its size in words counts the payload plus 4 words of alignment allowance.
#pragma once
#include "hzn/types.h"

#define IPC_MAX_BUFFERS 8
#define IPC_MAX_OBJECTS 8
#define IPC_INVALID_OBJECT_ID UINT32_MAX

typedef enum {
    IpcCommandType_Invalid = 0,
    IpcCommandType_LegacyRequest = 1,
    IpcCommandType_Close = 2,
    IpcCommandType_LegacyControl = 3,
    IpcCommandType_Request = 4,
    IpcCommandType_Control = 5,
} IpcCommandType;

typedef struct {
    size_t NumSend; ///< A descriptors.
    size_t NumRecv; ///< B descriptors.
    const void* Buffers[IPC_MAX_BUFFERS];
    size_t BufferSizes[IPC_MAX_BUFFERS];

    bool SendPid;
    size_t NumHandlesCopy;
    size_t NumHandlesMove;
    Handle Handles[IPC_MAX_OBJECTS];
} IpcCommand;

typedef struct {
    IpcCommandType CommandType;
    bool HasPid;
    u64 Pid;
    size_t NumHandles;
    Handle Handles[IPC_MAX_OBJECTS];
    bool WasHandleCopied[IPC_MAX_OBJECTS];
    size_t NumBuffers; ///< A and B descriptors, A first.
    void* Buffers[IPC_MAX_BUFFERS];
    size_t BufferSizes[IPC_MAX_BUFFERS];
    bool BufferIsSend[IPC_MAX_BUFFERS];
    void* Raw;      ///< The data section (the payload), 16-byte aligned.
    size_t RawSize; ///< Bytes of payload available behind Raw.
} IpcParsedCommand;

#ifdef __cplusplus
extern "C" {
#endif

/// A command record with no buffers, handles or process id.
void ipcInitialize(IpcCommand* cmd);
void ipcAddSendBuffer(IpcCommand* cmd, const void* buffer, size_t size);
void ipcAddRecvBuffer(IpcCommand* cmd, void* buffer, size_t size);
void ipcSendPid(IpcCommand* cmd);
void ipcSendHandleCopy(IpcCommand* cmd, Handle h);
void ipcSendHandleMove(IpcCommand* cmd, Handle h);

/// Writes the header of `cmd` into the calling thread's message buffer and returns where the payload of
/// `sizeof_raw` bytes goes.
void* ipcPrepareHeader(IpcCommand* cmd, size_t sizeof_raw);

/// Parses the message in the calling thread's message buffer (after a reply arrived). Fails on a message
/// whose sizes do not fit the buffer.
Result ipcParse(IpcParsedCommand* r);

#ifdef __cplusplus
}
#endif
