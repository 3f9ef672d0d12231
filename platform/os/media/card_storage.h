// The storage partitions of a card image: partition 0 is the image up to the secure area, partition 1 the
// secure area to the end of the image.
#pragma once
#include <memory>
#include <span>

#include "hzn/result.h"
#include "hzn/types.h"
#include "cardformat/byte_source.h"

namespace hzn::os::media {

class CardStorage {
  public:
    CardStorage(std::shared_ptr<format::ByteSource> src, u64 secureStart)
        : src_(std::move(src)), secureStart_(secureStart) {}

    /// Bytes in storage partition `partition`; 0 for a partition the card does not have.
    u64 size(u32 partition) const {
        return partition == 0 ? secureStart_ : partition == 1 ? src_->size() - secureStart_ : 0;
    }

    /// Reads `dst` from `off` in the partition: FsError_PartitionNotFound, FsError_OutOfRange for a range
    /// outside it, FsError_DataCorrupted when the image cannot be read.
    Result read(u32 partition, u64 off, std::span<u8> dst) const;

  private:
    std::shared_ptr<format::ByteSource> src_;
    u64 secureStart_;
};

} // namespace hzn::os::media
