// Writes to a host file that reach the host at page-aligned offsets wherever the bytes allow.
#pragma once
#include <array>
#include <span>

#include "hzn/types.h"

namespace hzn::os::media {

/// The page size the host's writes are aligned to.
constexpr u64 kHostPage = 4096;

/// Holds back the part of a write that lies past its last page boundary and sends it with the next write
/// that continues it, in one gathered write starting at that boundary (a write that crosses no boundary
/// and continues nothing held goes out at once). A write into a page cache runs
/// 20 to 40% slower in the kernel when it starts inside a page, so a file whose writes all start
/// 2560 bytes past a boundary (an image whose secure area is not page-aligned) would otherwise pay that
/// on every write. The held bytes go out at flush(), or first thing at a write that does not continue
/// them; holding() tells the owner to flush before anything else looks at the file.
class AlignedWriter {
  public:
    explicit AlignedWriter(int fd) : fd_(fd) {}

    /// Writes `src` at `off`; `written` counts the bytes taken, held ones included. 0, or the errno value
    /// of the failure: then `written` counts only what landed of `src`, and held bytes are dropped.
    int write(u64 off, std::span<const u8> src, u64& written);
    /// Sends the held bytes. 0, or the errno value of the failure; held bytes are dropped either way.
    int flush();
    bool holding() const { return heldLen_ > 0; }
    /// Where the held bytes end; 0 when none are held.
    u64 heldEnd() const { return heldLen_ > 0 ? heldOff_ + heldLen_ : 0; }

  private:
    int fd_;
    std::array<u8, kHostPage> held_;
    u64 heldOff_ = 0;
    u64 heldLen_ = 0; ///< The held bytes lie inside one page and never end on its boundary.
};

} // namespace hzn::os::media
