/*
 * Reports a card's partitions: joins their mount problems into the description, and hands out each
 * file system or the result that mounting it gave.
 */
#include "os/media/card_model.h"

namespace hzn::os::media {

std::string CardModel::describe() const {
    std::string d = description_;
    for (const CardPartition& p : partitions_) {
        if (!p.problem.empty()) {
            d += "; " + p.problem;
        }
    }
    return d;
}

Result CardModel::openFileSystem(u32 partition, std::shared_ptr<FileSystem>& out) {
    if (partition > 2) {
        return FSRESULT(FsError_PartitionNotFound);
    }
    const CardPartition& p = partitions_[partition];
    // On failure `out` is left untouched.
    if (R_FAILED(p.result)) {
        return p.result;
    }
    out = p.fs;
    return 0;
}

} // namespace hzn::os::media
