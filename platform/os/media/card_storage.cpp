/*
 * Turns a partition-relative read into an image read once the range is known to fit the partition.
 */
#include "os/media/card_storage.h"

namespace hzn::os::media {

using format::rangeInside;

Result CardStorage::read(u32 partition, u64 off, std::span<u8> dst) const {
    if (partition > 1) {
        return FSRESULT(FsError_PartitionNotFound);
    }
    if (!rangeInside(off, dst.size(), size(partition))) {
        return FSRESULT(FsError_OutOfRange);
    }
    // Offset 0 of partition 1 is image offset secureStart_.
    const u64 base = partition == 0 ? 0 : secureStart_;
    return src_->readAt(base + off, dst) ? 0 : FSRESULT(FsError_DataCorrupted);
}

} // namespace hzn::os::media
