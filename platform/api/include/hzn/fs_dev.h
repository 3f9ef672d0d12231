// The device layer: file-system sessions mounted under device names, used through the standard file
// functions with paths of the form "name:/path". Paths without a device name lie on the default device.
#pragma once
#include "hzn/fs.h"

#define FSDEV_MAX_DEVICES 8

#ifdef __cplusplus
extern "C" {
#endif

/// Mounts `fs` as device `name` and returns its index, or -1. Takes ownership of `fs` either way: on -1
/// the session is closed already. Refused when a mounted device's name is a prefix of `name` (the same name
/// included) or when the device table is full.
int fsdevMountDevice(const char* name, FsFileSystem fs);

/// Unmounts the device and closes its session: 0, or -1 when no such device is mounted.
int fsdevUnmountDevice(const char* name);

/// Opens the SD card file system and mounts it as "sdmc", the default device.
Result fsdevMountSdmc(void);

/// Unmounts every mounted device.
void fsdevUnmountAll(void);

/// Sets the current directory ("sdmc:/switch" or "/switch"); 0 or -1.
int fsdevChdir(const char* path);

/// The current directory as a device path ("sdmc:/...").
const char* fsdevGetCwd(void);

#ifdef __cplusplus
}
#endif
