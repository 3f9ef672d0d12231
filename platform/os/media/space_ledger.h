// The SD card's limits on writes: the FAT32 file size limit and the free space.
#pragma once
#include "hzn/result.h"
#include "os/sdcard.h"

namespace hzn::os::media {

constexpr u64 kFat32MaxFileSize = 0xFFFFFFFFull;

/// Tracks how much files have grown since options().freeBytes was last set, so that writes beyond the free
/// space are short. Shrinking a file gives its bytes back.
class SpaceLedger {
  public:
    SdCardOptions& options() { return options_; }
    /// Bytes files may still grow by, or -1 when no free space is set.
    s64 available();
    void grew(s64 delta) { used_ += delta; }
    /// How many of `len` bytes written at `off` of a file of `size` bytes may land; when fewer than `len`,
    /// the failure that stops the rest (FsError_FileTooLarge or FsError_UsableSpaceNotEnough).
    Result limitWrite(u64 size, u64 off, u64 len, u64& allowed);
    /// Whether a file of `size` bytes may be resized to `newSize`.
    Result limitResize(u64 size, u64 newSize);

  private:
    SdCardOptions options_;
    s64 baseFree_ = -1;
    s64 used_ = 0;
};

} // namespace hzn::os::media
