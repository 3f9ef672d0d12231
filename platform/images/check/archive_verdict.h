// check's verdict stage for an image inside an archive: from the cache, keyed by the archive's identity and
// the members' names, or from one pass over the decompressed members (verifyStream), with the archive's own
// checksum of each member compared with its bytes as the check `archive`.
#pragma once
#include "images/check/check_verdict.h"

namespace cardimages {

/// The identity of the archive file `archive` (as a part file's): false and why when it cannot be told.
bool archiveIdentity(const std::string& archive, PartIdentity& id, std::string& err);

/// Verifies the archived image `item.archived` (or says why `item.unreadable`), as checkOne does a file.
ImageOutcome checkArchived(const CheckItem& item, const CheckContext& ctx);

} // namespace cardimages
