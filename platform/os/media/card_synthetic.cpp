// Synthetic cards: every byte is computed from its offset, so a card of any size needs neither disk nor
// memory.
#include <stdexcept>

#include "os/card.h"
#include "os/media/byte_source.h"
#include "os/media/tree_fs.h"

namespace hzn::os {

namespace {

class SyntheticCard : public Card {
  public:
    explicit SyntheticCard(const SyntheticCardSpec& spec) : spec_(spec) {
        for (u32 p = 0; p < 3; p++) {
            auto tree = std::make_shared<media::Tree>();
            for (const SyntheticFile& f : spec.files[p]) {
                std::string why;
                if (!tree->addFile(f.path, f.size, syntheticFileSeed(p, f.path), why)) {
                    throw std::invalid_argument("synthetic card, partition " + std::to_string(p) + ": " +
                                                why);
                }
            }
            fs_[p] = media::makeTreeFileSystem(std::move(tree),
                                               [](u64 seed, u64 off, std::span<u8> dst) -> Result {
                                                   fillSynthetic(u16(seed), off, dst);
                                                   return 0;
                                               });
        }
    }

    std::string describe() const override {
        return "synthetic card (" + std::to_string(spec_.partition0Size + spec_.partition1Size) + " bytes)";
    }

    u64 storageSize(u32 partition) const override {
        return partition == 0 ? spec_.partition0Size : partition == 1 ? spec_.partition1Size : 0;
    }

    Result readStorage(u32 partition, u64 off, std::span<u8> dst) override {
        if (partition > 1) {
            return FSRESULT(FsError_PartitionNotFound);
        }
        if (!media::rangeInside(off, dst.size(), storageSize(partition))) {
            return FSRESULT(FsError_OutOfRange);
        }
        fillSynthetic(spec_.seed, (partition == 0 ? 0 : spec_.partition0Size) + off, dst);
        return 0;
    }

    Result openFileSystem(u32 partition, std::shared_ptr<FileSystem>& out) override {
        if (partition > 2) {
            return FSRESULT(FsError_PartitionNotFound);
        }
        out = fs_[partition];
        return 0;
    }

  private:
    SyntheticCardSpec spec_;
    std::shared_ptr<FileSystem> fs_[3];
};

} // namespace

std::shared_ptr<Card> makeSyntheticCard(const SyntheticCardSpec& spec) {
    return std::make_shared<SyntheticCard>(spec);
}

} // namespace hzn::os
