// Write limits of the SD card.
#include "os/media/space_ledger.h"

#include <algorithm>
#include <limits>

namespace hzn::os::media {

// Decides how far a file may grow under the card's options. Free space is a configured base less
// the space used since it was set, and a negative base means unlimited. Writes can be cut short,
// while resizes are accepted or refused whole.
s64 SpaceLedger::available() {
    if (options_.freeBytes != baseFree_) {
        // The free space was (re)set: it counts from now.
        baseFree_ = options_.freeBytes;
        used_ = 0;
    }
    if (baseFree_ < 0) {
        return -1;
    }
    return std::max<s64>(0, baseFree_ - used_);
}

Result SpaceLedger::limitWrite(u64 size, u64 off, u64 len, u64& allowed) {
    allowed = 0;
    // The first test rules out wraparound, so the sum in the second is exact.
    if (len > std::numeric_limits<u64>::max() - off || off + len > u64(std::numeric_limits<s64>::max())) {
        return FSRESULT(FsError_InvalidOffset);
    }
    u64 cap = std::numeric_limits<u64>::max();
    Result why = 0;
    if (options_.fat32) {
        cap = kFat32MaxFileSize;
        why = FSRESULT(FsError_FileTooLarge);
    }
    // The tighter limit sets both cap and error; on a tie the FAT32 error stays.
    if (s64 avail = available(); avail >= 0 && size + u64(avail) < cap) {
        cap = size + u64(avail);
        why = FSRESULT(FsError_UsableSpaceNotEnough);
    }
    cap = std::max(cap, size); // rewriting existing bytes never needs more room
    if (off + len <= cap) {
        allowed = len;
        return 0;
    }
    // With cap 150, writing 20 bytes at 140 allows 10.
    allowed = off >= cap ? 0 : cap - off;
    return why;
}

Result SpaceLedger::limitResize(u64 size, u64 newSize) {
    if (newSize <= size) {
        return 0;
    }
    if (newSize > u64(std::numeric_limits<s64>::max())) {
        return FSRESULT(FsError_InvalidSize);
    }
    if (options_.fat32 && newSize > kFat32MaxFileSize) {
        return FSRESULT(FsError_FileTooLarge);
    }
    if (s64 avail = available(); avail >= 0 && newSize - size > u64(avail)) {
        return FSRESULT(FsError_UsableSpaceNotEnough);
    }
    return 0;
}

} // namespace hzn::os::media
