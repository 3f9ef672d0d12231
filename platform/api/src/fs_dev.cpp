// The device layer: file-system sessions mounted under device names.
#include "hzn/fs_dev.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "fs_dev_internal.h"
#include "hzn/path.h"
#include "hzn/result.h"
#include "hzn/internal/library_state.h"

namespace {

// Keeps a fixed table of file-system sessions under device names and turns device paths into a
// session plus a path on it. splitPath picks the device from the path itself, the default device
// or the current directory, and findDevice looks it up in the table. Mounting hands the session
// over to the table, and unmounting closes it. The default index and the current directory refer
// to table entries, so unmounting has to bring them back in step.
struct Device {
    bool used = false;
    std::string name;
    FsFileSystem fs{};
};

std::array<Device, FSDEV_MAX_DEVICES> g_devices;
// Index into g_devices, or -1 when no device is the default.
int g_default = -1;
// The current directory: a device and an absolute, normalised path on it.
std::string g_cwdDevice = "sdmc";
std::string g_cwdPath = "/";
// Backs the pointer fsdevGetCwd returns, so that text holds only until the next call.
std::string g_cwdText;

Device* findDevice(std::string_view name) {
    for (auto& d : g_devices) {
        if (d.used && d.name == name) {
            return &d;
        }
    }
    return nullptr;
}

void resetCwd() {
    g_cwdDevice = "sdmc";
    g_cwdPath = "/";
}

/// Lexical normalisation of an absolute path: "/" and single "/" between components, no "." or "..";
/// false when ".." leads above the root or the path is not absolute.
bool normalise(const std::string& path, std::string& out) {
    std::string components;
    if (!hzn::path::normalise(path, components)) {
        return false;
    }
    out = "/" + components;
    return true;
}

/// Splits a device path into device and path within it.
bool splitPath(const char* path, std::string& device, std::string& fsPath) {
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    const char* colon = std::strchr(path, ':');
    if (colon) {
        if (std::strchr(colon + 1, ':')) {
            errno = EINVAL;
            return false;
        }
        // "sdmc:/a" gives device "sdmc" and path "/a"; whether such a device is mounted is left to
        // the caller's findDevice.
        device.assign(path, colon - path);
        fsPath.assign(colon + 1);
        return true;
    }
    if (path[0] == '/') {
        if (g_default < 0) {
            errno = ENODEV;
            return false;
        }
        device = g_devices[g_default].name;
        fsPath = path;
        return true;
    }
    device = g_cwdDevice;
    // The root already ends in its slash: "a" becomes "/a" below "/", and "/x/a" below "/x".
    fsPath = g_cwdPath == "/" ? "/" + std::string(path) : g_cwdPath + "/" + path;
    return true;
}

} // namespace

namespace hzn::api {

FsFileSystem* fsdevResolve(const char* path, std::string& fsPath) {
    std::string device;
    if (!splitPath(path, device, fsPath)) {
        return nullptr;
    }
    Device* d = findDevice(device);
    if (!d) {
        errno = ENODEV;
        return nullptr;
    }
    // This points into g_devices, so it is good only while the device stays mounted.
    return &d->fs;
}

void resetDevices() {
    g_devices.fill(Device{});
    g_default = -1;
    resetCwd();
}

int errnoFromResult(Result rc) {
    if (R_MODULE(rc) != Module_Fs) {
        return EIO;
    }
    // Result 0x202, for instance, holds module 2 and description 1, and so comes out as ENOENT.
    switch (R_DESCRIPTION(rc)) {
    case FsError_PathNotFound:
        return ENOENT;
    case FsError_PathAlreadyExists:
        return EEXIST;
    case FsError_UsableSpaceNotEnough:
        return ENOSPC;
    case FsError_FileTooLarge:
        return EFBIG;
    case FsError_InvalidPath:
        return EINVAL;
    case FsError_TooLongPath:
        return ENAMETOOLONG;
    case FsError_NotADirectory:
        return ENOTDIR;
    case FsError_NotAFile:
        return EISDIR;
    case FsError_ReadOnly:
        return EROFS;
    case FsError_PermissionDenied:
    case FsError_InvalidOpenMode:
        return EACCES;
    default:
        return EIO;
    }
}

} // namespace hzn::api

extern "C" {

int fsdevMountDevice(const char* name, FsFileSystem fs) {
    auto refuse = [&] {
        // The session passes to this function even when the mount fails: a refusal closes it, and
        // the caller must not close it again.
        fsFsClose(&fs);
        return -1;
    };
    if (!name || !*name || std::strchr(name, ':') || std::strchr(name, '/')) {
        return refuse();
    }
    size_t len = std::strlen(name);
    for (const auto& d : g_devices) {
        if (d.used && d.name.size() <= len && std::memcmp(d.name.data(), name, d.name.size()) == 0) {
            return refuse();
        }
    }
    for (size_t i = 0; i < g_devices.size(); ++i) {
        if (!g_devices[i].used) {
            g_devices[i] = Device{true, name, fs};
            return static_cast<int>(i);
        }
    }
    return refuse();
}

int fsdevUnmountDevice(const char* name) {
    Device* d = name ? findDevice(name) : nullptr;
    if (!d) {
        return -1;
    }
    fsFsClose(&d->fs);
    if (g_default == d - g_devices.data()) {
        g_default = -1;
    }
    // This has to run before the slot is cleared, which wipes d->name. The fallback is "sdmc:/"
    // even when no "sdmc" is mounted; relative paths then fail with ENODEV.
    if (g_cwdDevice == d->name) {
        resetCwd();
    }
    *d = Device{};
    return 0;
}

Result fsdevMountSdmc(void) {
    if (Device* d = findDevice("sdmc")) {
        // An SD card that is mounted already just becomes the default again; the current directory
        // stays.
        g_default = static_cast<int>(d - g_devices.data());
        return 0;
    }
    FsFileSystem fs;
    if (Result rc = fsOpenSdCardFileSystem(&fs)) {
        return rc;
    }
    int index = fsdevMountDevice("sdmc", fs);
    if (index < 0) {
        // fsdevMountDevice has closed the session by now, so nothing is left to release.
        return HZNRESULT(HznError_OutOfMemory);
    }
    g_default = index;
    resetCwd();
    return 0;
}

void fsdevUnmountAll(void) {
    for (auto& d : g_devices) {
        if (d.used) {
            fsFsClose(&d.fs);
            d = Device{};
        }
    }
    g_default = -1;
    resetCwd();
}

int fsdevChdir(const char* path) {
    std::string device, fsPath, normal;
    if (!splitPath(path, device, fsPath)) {
        return -1;
    }
    Device* d = findDevice(device);
    if (!d) {
        errno = ENODEV;
        return -1;
    }
    // From "/games", "../x" arrives as "/games/../x" and becomes "/x". A ".." at the root ends in
    // ENOENT, and so does "sdmc:x", whose path is not absolute.
    if (!normalise(fsPath, normal)) {
        errno = ENOENT;
        return -1;
    }
    FsDirEntryType type;
    if (Result rc = fsFsGetEntryType(&d->fs, normal.c_str(), &type)) {
        errno = hzn::api::errnoFromResult(rc);
        return -1;
    }
    if (type != FsDirEntryType_Dir) {
        errno = ENOTDIR;
        return -1;
    }
    // Set only after all checks have passed, so a failed call leaves the current directory alone.
    g_cwdDevice = device;
    g_cwdPath = normal;
    return 0;
}

const char* fsdevGetCwd(void) {
    g_cwdText = g_cwdDevice + ":" + g_cwdPath;
    return g_cwdText.c_str();
}

} // extern "C"
