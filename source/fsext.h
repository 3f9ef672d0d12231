// Game card requests to the file-system service that the system library does not offer.
// Each sends one request and writes its out-parameters only when the result is 0.
#pragma once
#include <hzn.h>

/// Service command 30: a storage session on partition `partition` of the card `handle`.
Result fsOpenGameCardStorage(FsStorage* out, u32 handle, u32 partition);
/// Service command 31: a file-system session on partition `partition` of the card `handle`.
Result fsMountGameCard(FsFileSystem* out, u32 handle, u32 partition);
/// Device operator command 200.
Result fsDeviceOperatorIsGameCardInserted(FsDeviceOperator* d, bool* out);
/// Device operator command 202.
Result fsDeviceOperatorGetGameCardHandle(FsDeviceOperator* d, u32* out);
/// Device operator command 203; either out-pointer may be null.
Result fsDeviceOperatorUpdatePartitionInfo(FsDeviceOperator* d, u32 handle, u32* out_title_version,
                                           u64* out_title_id);
/// Storage command 4: the storage's size in bytes.
Result fsStorageGetSize(FsStorage* s, u64* out);
