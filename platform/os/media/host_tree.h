// A host directory served as a FileSystem: the SD card's root, or a partition of a card directory.
// Every path is walked from the directory's descriptor one component at a time with openat and
// O_NOFOLLOW, so nothing leads outside it (no "..", no absolute names, no links) and long paths work
// wherever the directory lies. Links and special files are listed as files but cannot be opened.
#pragma once
#include <memory>

#include "os/fs_backend.h"
#include "os/media/space_ledger.h"
#include "hostfiles/unique_fd.h"

namespace hzn::os::media {

/// With a ledger the tree is writable and the ledger's limits apply; without one it is read-only.
std::unique_ptr<FileSystem> makeHostTree(hostfiles::UniqueFd root, std::shared_ptr<SpaceLedger> ledger);

} // namespace hzn::os::media
