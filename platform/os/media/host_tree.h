// A host directory served as a FileSystem: the SD card's root, or a partition of a card directory.
// Every path is resolved from the directory's descriptor with no link followed, so nothing leads outside
// it (no "..", no absolute names, no links): in one call (openat2 beneath the directory, no links) where
// the kernel can, else, and to tell why a path failed, walked one component at a time with openat and
// O_NOFOLLOW, which also serves paths longer than the host's limit. Links and special files are listed
// as files but cannot be opened.
#pragma once
#include <memory>

#include "os/fs_backend.h"
#include "os/media/space_ledger.h"
#include "hostfiles/unique_fd.h"

namespace hzn::os::media {

/// With a ledger the tree is writable and the ledger's limits apply; without one it is read-only.
std::unique_ptr<FileSystem> makeHostTree(hostfiles::UniqueFd root, std::shared_ptr<SpaceLedger> ledger);

} // namespace hzn::os::media
