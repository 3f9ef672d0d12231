// Opening a host path that the user gave (an image, a card directory, the SD card's root), and a path
// beneath a directory descriptor in one call.
#pragma once
#include <sys/types.h>

#include <string>

#include <cstdint>
#include "hostfiles/unique_fd.h"

namespace hzn::hostfiles {

/// Opens `path` with `flags`, walking it one component at a time (from "/" or the current directory) so
/// that paths longer than PATH_MAX work. Links in the user's own path are followed. With `createDirs`,
/// missing directories are created, the last component included. False and a message on failure.
bool openHostPath(const std::string& path, int flags, bool createDirs, UniqueFd& out, std::string& err);

/// Opens the regular file `path` for reading (as openHostPath does); `size` receives its size. False and a
/// message when it cannot be opened or is not a regular file.
bool openRegularFile(const std::string& path, UniqueFd& out, std::uint64_t& size, std::string& err);

/// Opens the relative path `path` beneath the directory `dir` in one call (openat2): no component may be a
/// link, and none may lead outside `dir` (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS). `mode` only with O_CREAT.
/// The descriptor, or -1 and errno; ENOSYS where the kernel has no openat2, and from then on without asking
/// it again. Callers that must say why a path failed, or run where openat2 is missing, walk the path then.
int openBeneath(int dir, const char* path, int flags, mode_t mode = 0);

/// Whether openBeneath may use openat2 (true until the kernel lacks it): tests turn it off to run the
/// callers' walk in its place.
void setOneCallOpen(bool on);

} // namespace hzn::hostfiles
