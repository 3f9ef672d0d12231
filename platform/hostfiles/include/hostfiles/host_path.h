// Opening a host path that the user gave (an image, a card directory, the SD card's root).
#pragma once
#include <string>

#include "hzn/types.h"
#include "hostfiles/unique_fd.h"

namespace hzn::hostfiles {

/// Opens `path` with `flags`, walking it one component at a time (from "/" or the current directory) so
/// that paths longer than PATH_MAX work. Links in the user's own path are followed. With `createDirs`,
/// missing directories are created, the last component included. False and a message on failure.
bool openHostPath(const std::string& path, int flags, bool createDirs, UniqueFd& out, std::string& err);

/// Opens the regular file `path` for reading (as openHostPath does); `size` receives its size. False and a
/// message when it cannot be opened or is not a regular file.
bool openRegularFile(const std::string& path, UniqueFd& out, u64& size, std::string& err);

} // namespace hzn::hostfiles
