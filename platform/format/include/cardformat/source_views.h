// Byte sources that show a range of another: the card of an image with a key area in front, a file of a
// partition. They read only their source, so they are as safe for reads from several threads at once as
// it is.
#pragma once
#include <optional>

#include "cardformat/byte_source.h"

namespace hzn::format {

/// The bytes of another source from `offset` on: the card of an image with a key area in front.
class OffsetSource : public ByteSource {
  public:
    OffsetSource(ByteSource& base, std::uint64_t offset) : base_(base), offset_(offset) {}
    std::uint64_t size() const override { return base_.size() > offset_ ? base_.size() - offset_ : 0; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

  private:
    ByteSource& base_;
    std::uint64_t offset_;
};

/// `size` bytes of `source` from `offset`: a file of a partition.
class SliceView : public ByteSource {
  public:
    SliceView(ByteSource& source, std::uint64_t offset, std::uint64_t size)
        : source_(source), offset_(offset), size_(size) {}

    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;
    /// The source's offset of the slice's bytes [off, off + len); nothing when they are not all in the slice.
    std::optional<std::uint64_t> sourceOffset(std::uint64_t off, std::uint64_t len) const;

  private:
    ByteSource& source_;
    std::uint64_t offset_, size_;
};

} // namespace hzn::format
