// Synthetic cards: every byte is computed from its offset, so a card of any size needs neither disk nor
// memory.
#include <stdexcept>

#include "os/card.h"
#include "os/media/byte_source.h"
#include "os/media/card_model.h"
#include "os/media/tree_fs.h"

namespace hzn::os {

namespace {

/// Image bytes that are the pattern of the card's seed at their offset.
class SyntheticSource : public media::ByteSource {
  public:
    SyntheticSource(u16 seed, u64 size) : seed_(seed), size_(size) {}
    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override {
        if (!media::rangeInside(off, dst.size(), size_)) {
            return false;
        }
        fillSynthetic(seed_, off, dst);
        return true;
    }

  private:
    u16 seed_;
    u64 size_;
};

class SyntheticCard : public media::CardModel {
  public:
    explicit SyntheticCard(const SyntheticCardSpec& spec)
        : CardModel("synthetic card (" + std::to_string(spec.partition0Size + spec.partition1Size) +
                        " bytes)",
                    std::make_shared<SyntheticSource>(spec.seed, spec.partition0Size + spec.partition1Size),
                    spec.partition0Size) {
        for (u32 p = 0; p < 3; p++) {
            auto tree = std::make_shared<media::Tree>();
            for (const SyntheticFile& f : spec.files[p]) {
                std::string why;
                if (!tree->addFile(f.path, f.size, syntheticFileSeed(p, f.path), why)) {
                    throw std::invalid_argument("synthetic card, partition " + std::to_string(p) + ": " +
                                                why);
                }
            }
            partitions_[p].fs = media::makeTreeFileSystem(std::move(tree),
                                                          [](u64 seed, u64 off, std::span<u8> dst) -> Result {
                                                              fillSynthetic(u16(seed), off, dst);
                                                              return 0;
                                                          });
        }
    }
};

} // namespace

std::shared_ptr<Card> makeSyntheticCard(const SyntheticCardSpec& spec) {
    return std::make_shared<SyntheticCard>(spec);
}

} // namespace hzn::os
