// Result codes of the system library and the services it talks to.
#pragma once
#include "hzn/types.h"

enum {
    Module_Kernel = 1,
    Module_Fs = 2,
    Module_Hzn = 345, ///< The system library's own failures.
};

// Kernel.
#define KERNELRESULT(desc) MAKERESULT(Module_Kernel, desc)
enum {
    KernelError_InvalidHandle = 114,
    KernelError_SessionClosed = 123,
    KernelError_OutOfHandles = 105,
};

// File-system service (module 2).
enum {
    FsError_PathNotFound = 1,             ///< 0x202
    FsError_PathAlreadyExists = 2,        ///< 0x402
    FsError_UsableSpaceNotEnough = 30,    ///< 0x3c02
    FsError_GameCardNotInserted = 2520,   ///< 0x13b002
    FsError_InvalidGameCardHandle = 2954, ///< 0x171402
    FsError_PartitionNotFound = 1001,
    FsError_InvalidPartitionHeader = 4501,
    FsError_OutOfRange = 3005,
    FsError_InvalidOffset = 6061,
    FsError_InvalidSize = 6062,
    FsError_NullBuffer = 6063,
    FsError_InvalidPath = 6001,
    FsError_TooLongPath = 6003,
    FsError_FileExtensionWithoutOpenModeAllowAppend = 6065,
    FsError_PermissionDenied = 6400,
    FsError_InvalidOpenMode = 6072,
    FsError_UnsupportedOperation = 6300,
    FsError_InvalidCommand = 6301, ///< Unknown command id on an interface.
    FsError_InvalidRequest = 6302, ///< Malformed request bytes.
    FsError_FileTooLarge = 6303,   ///< FAT32: a file cannot grow past 4294967295 bytes.
    FsError_DataCorrupted = 4000,  ///< A card read failed (fault or damaged card).
    FsError_NotADirectory = 6304,
    FsError_NotAFile = 6305,
    FsError_HostIo = 6306, ///< The host refused an SD card operation.
    FsError_ReadOnly = 6307,
};
#define FSRESULT(desc) MAKERESULT(Module_Fs, desc)

// The system library's own failures (module 345).
enum {
    HznError_BadInput = 2,
    HznError_OutOfMemory = 7,
    HznError_NotInitialized = 26,
    HznError_InvalidReply = 9, ///< A reply that lacks what the request must return.
    HznError_NotFound = 40,
};
#define HZNRESULT(desc) MAKERESULT(Module_Hzn, desc)
