// What the standard file functions need from the device layer.
#pragma once
#include <string>

#include "hzn/fs.h"

namespace hzn::api {

/// Finds the device of a path and the path within its file system: "name:rest" goes to device `name`
/// with `rest` unchanged; a path without ":" lies on the default device, a relative one below the current
/// directory. Null and errno set when the path names no mounted device or holds a second ":".
FsFileSystem* fsdevResolve(const char* path, std::string& fsPath);

/// The errno value for a failed file-system request.
int errnoFromResult(Result rc);

} // namespace hzn::api
