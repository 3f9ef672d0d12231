// An image made of extents laid end to end: bytes held in memory, runs of one byte value, and ranges read on
// demand from elsewhere (a host file), so that an image of multi-GB files costs neither disk nor memory.
#pragma once
#include <functional>
#include <span>
#include <vector>

#include "hzn/types.h"
#include "cardformat/byte_source.h"

namespace hzn::os::media {

class ExtentMap : public format::ByteSource {
  public:
    /// Fills dst from `off`, an offset inside the extent; false when the bytes cannot be had.
    using Reader = std::function<bool(u64 off, std::span<u8> dst)>;

    /// Append an extent at the current end; empty ones are left out.
    void addBytes(std::vector<u8> bytes);
    void addFill(u64 length, u8 value);
    void addReader(u64 length, Reader reader);
    /// Appends `value` bytes up to `end` (nothing when the map already reaches it).
    void fillTo(u64 end, u8 value);

    u64 size() const override { return size_; }
    /// False when the range is not inside the map or a reader fails.
    bool readAt(u64 off, std::span<u8> dst) override;

  private:
    struct Extent {
        u64 start = 0, length = 0;
        std::vector<u8> bytes; ///< Held bytes (length of them), or empty for a fill or a reader.
        u8 value = 0;          ///< A fill's byte, when there is neither bytes nor reader.
        Reader reader;
    };
    void add(Extent e);

    std::vector<Extent> extents_; ///< In offset order, without gaps.
    u64 size_ = 0;
};

} // namespace hzn::os::media
