// A file's content held as extents: runs of literal bytes and runs of the synthetic pattern (card.h).
// Writes that repeat the pattern, at any alignment, are stored as a reference to it, so a multi-GiB dump of
// a synthetic card takes a handful of extents. Bytes never written read as zero, and long runs of zeros
// written are not held, so a dump of sparse files takes no memory for its holes.
#pragma once
#include <map>
#include <span>
#include <vector>

#include "os/sdcard.h"

namespace hzn::os::media {

class ExtentStore {
  public:
    u64 size() const { return size_; }
    /// Writes src at off, growing the content as needed (a gap before off reads as zero).
    void write(u64 off, std::span<const u8> src);
    /// Reads up to dst.size() bytes at off; returns the count (0 at or past the end).
    u64 read(u64 off, std::span<u8> dst) const;
    void resize(u64 newSize);
    /// The content as extents in order; literal runs and gaps are reported as literal extents.
    std::vector<MemorySdCard::Extent> extents() const;
    /// How many extents are held (for tests of merging).
    size_t storedExtents() const { return segs_.size(); }

  private:
    struct Seg {
        u64 len = 0;
        bool pattern = false;
        u16 seed = 0;
        u64 src = 0;           ///< Pattern: the stream offset of the run's first byte.
        std::vector<u8> bytes; ///< Literal bytes.
    };
    void splitAt(u64 pos);
    void eraseRange(u64 from, u64 to);
    void mergeAt(u64 pos);
    void joinAt(u64 pos);
    static void decompose(std::span<const u8> data, std::vector<std::pair<u64, Seg>>& out);

    u64 size_ = 0;
    std::map<u64, Seg> segs_; ///< By file offset; never overlapping; gaps are zero bytes.
};

} // namespace hzn::os::media
