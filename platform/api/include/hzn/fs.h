// Client of the file-system service "fsp-srv".
#pragma once
#include "hzn/service.h"
#include "hzn/types.h"

#define FS_MAX_PATH 0x301 ///< Room for an entry name in a directory entry, terminating zero included.

typedef struct {
    Service s;
} FsFileSystem;
typedef struct {
    Service s;
} FsFile;
typedef struct {
    Service s;
} FsDir;
typedef struct {
    Service s;
} FsStorage;
typedef struct {
    Service s;
} FsDeviceOperator;

typedef enum {
    FsDirEntryType_Dir = 0,
    FsDirEntryType_File = 1,
} FsDirEntryType;

typedef enum {
    FsOpenMode_Read = 1 << 0,
    FsOpenMode_Write = 1 << 1,
    FsOpenMode_Append = 1 << 2, ///< Writes past the end grow the file.
} FsOpenMode;

typedef enum {
    FsDirOpenMode_ReadDirs = 1 << 0,
    FsDirOpenMode_ReadFiles = 1 << 1,
} FsDirOpenMode;

/// One directory entry as IDirectory::Read returns it.
typedef struct {
    char name[FS_MAX_PATH];
    u8 pad[3];
    s8 type; ///< FsDirEntryType
    u8 pad2[3];
    u64 fileSize;
} FsDirectoryEntry;

/// Command ids of the service's interfaces.
enum {
    FsProxyCmd_SetCurrentProcess = 1,
    FsProxyCmd_OpenSdCardFileSystem = 18,
    FsProxyCmd_OpenGameCardStorage = 30,
    FsProxyCmd_OpenGameCardFileSystem = 31,
    FsProxyCmd_OpenDeviceOperator = 400,

    FsDeviceOperatorCmd_IsGameCardInserted = 200,
    FsDeviceOperatorCmd_GetGameCardHandle = 202,
    FsDeviceOperatorCmd_GetGameCardUpdatePartitionInfo = 203,

    FsStorageCmd_Read = 0,
    FsStorageCmd_GetSize = 4,

    FsFileSystemCmd_CreateFile = 0,
    FsFileSystemCmd_DeleteFile = 1,
    FsFileSystemCmd_CreateDirectory = 2,
    FsFileSystemCmd_GetEntryType = 7,
    FsFileSystemCmd_OpenFile = 8,
    FsFileSystemCmd_OpenDirectory = 9,
    FsFileSystemCmd_GetFreeSpaceSize = 11,

    FsFileCmd_Read = 0,
    FsFileCmd_Write = 1,
    FsFileCmd_Flush = 2,
    FsFileCmd_SetSize = 3,
    FsFileCmd_GetSize = 4,

    FsDirCmd_Read = 0,
    FsDirCmd_GetEntryCount = 1,
};

#ifdef __cplusplus
extern "C" {
#endif

/// Connects to "fsp-srv" (done by the runtime before main) and disconnects (after main).
Result fsInitialize(void);
void fsExit(void);
Service* fsGetServiceSession(void);

Result fsOpenSdCardFileSystem(FsFileSystem* out);
Result fsOpenDeviceOperator(FsDeviceOperator* out);
void fsDeviceOperatorClose(FsDeviceOperator* d);

/// Reads `len` bytes at `off`; 0 means all of them are in `buf`.
Result fsStorageRead(FsStorage* s, u64 off, void* buf, size_t len);
void fsStorageClose(FsStorage* s);

/// Paths are absolute within the file system ("/dir/name"); repeated "/" act as one.
Result fsFsCreateFile(FsFileSystem* fs, const char* path, u64 size, u32 option);
Result fsFsDeleteFile(FsFileSystem* fs, const char* path);
Result fsFsCreateDirectory(FsFileSystem* fs, const char* path);
Result fsFsGetEntryType(FsFileSystem* fs, const char* path, FsDirEntryType* out);
Result fsFsOpenFile(FsFileSystem* fs, const char* path, u32 mode, FsFile* out);
Result fsFsOpenDirectory(FsFileSystem* fs, const char* path, u32 mode, FsDir* out);
Result fsFsGetFreeSpace(FsFileSystem* fs, const char* path, u64* out);
void fsFsClose(FsFileSystem* fs);

/// Reads up to `len` bytes at `off`; `*out` is the count read (0 at the end).
Result fsFileRead(FsFile* f, u64 off, void* buf, u64 len, u64* out);
/// Writes `len` bytes at `off`. `*out_written` is the count that was written, also when the result
/// reports that the rest did not fit (a full SD card, the FAT32 size limit).
Result fsFileWrite(FsFile* f, u64 off, const void* buf, u64 len, u64* out_written);
Result fsFileFlush(FsFile* f);
Result fsFileGetSize(FsFile* f, u64* out);
Result fsFileSetSize(FsFile* f, u64 size);
void fsFileClose(FsFile* f);

/// Reads up to `max_entries` entries; `*total_entries` is the count read (0 at the end).
Result fsDirRead(FsDir* d, u64* total_entries, size_t max_entries, FsDirectoryEntry* buf);
Result fsDirGetEntryCount(FsDir* d, u64* count);
void fsDirClose(FsDir* d);

#ifdef __cplusplus
}
#endif
