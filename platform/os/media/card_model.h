// What the card models share: storage partitions that are byte ranges of a card image, three file-system
// partitions that each either mount or say why they cannot, the update partition's information, and a
// description that names every partition that cannot be mounted.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os/card.h"
#include "cardformat/byte_source.h"
#include "os/media/card_storage.h"

namespace hzn::os::media {

/// What the card answers to the update-partition information request. An image does not tell (the
/// update partition's metadata is encrypted), so image files answer 0.
struct UpdateInfo {
    u32 titleVersion = 0;
    u64 titleId = 0;
};

/// An entry of a card directory's partition that its storage image leaves out, and why ("a directory").
struct LeftOut {
    std::string path; ///< "normal/sub": partition and name, as the directory has it (outside input)
    std::string why;
};

/// A file-system partition of a card: its file system, or the result mounting it gives and why.
struct CardPartition {
    Result result = 0;
    std::string problem;
    std::shared_ptr<FileSystem> fs;
};

class CardModel : public Card {
  public:
    std::string describe() const override;
    u64 storageSize(u32 partition) const override { return storage_.size(partition); }
    Result readStorage(u32 partition, u64 off, std::span<u8> dst) override {
        return storage_.read(partition, off, dst);
    }
    Result openFileSystem(u32 partition, std::shared_ptr<FileSystem>& out) override;
    u32 updateTitleVersion() const override { return update_.titleVersion; }
    u64 updateTitleId() const override { return update_.titleId; }

    /// Why file-system partition `partition` cannot be mounted ("" when it can, or for no such partition).
    std::string problem(u32 partition) const { return partition < 3 ? partitions_[partition].problem : ""; }
    /// What the storage image leaves out of the file systems (card directories: subdirectories and other
    /// entries that are not readable files).
    const std::vector<LeftOut>& leftOut() const { return leftOut_; }

  protected:
    /// Storage partition 0 is `image` up to `secureStart`, partition 1 the rest.
    CardModel(std::string description, std::shared_ptr<format::ByteSource> image, u64 secureStart,
              UpdateInfo update = {})
        : description_(std::move(description)), storage_(std::move(image), secureStart), update_(update) {}

    /// Filled by the model's constructor.
    CardPartition partitions_[3];
    std::vector<LeftOut> leftOut_;

  private:
    std::string description_;
    CardStorage storage_;
    UpdateInfo update_;
};

} // namespace hzn::os::media
