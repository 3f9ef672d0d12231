// Synthetic cards: every byte is computed from its offset, so a card of any size needs neither disk nor
// memory.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "os/card.h"
#include "cardformat/byte_source.h"
#include "cardformat/card_layout.h"
#include "os/media/card_image.h"
#include "os/media/card_model.h"
#include "cardformat/image_builder.h"
#include "cardformat/sha256.h"
#include "os/media/tree_fs.h"

namespace hzn::os {

namespace {

// Image offset of the root partition header. It also goes into the card header, so both must use
// this constant.
constexpr u64 kRootOffset = 0xF000;

/// Image bytes that are the pattern of the card's seed at their offset, under the card's headers.
class SyntheticSource : public format::ByteSource {
  public:
    // The headers are built once, here, so a read only computes the pattern and copies what
    // overlaps. Building them takes digests, so this constructor can throw format::DigestError.
    SyntheticSource(const SyntheticCardLayout& layout)
        : seed_(layout.seed), size_(layout.partition0Size + layout.partition1Size),
          headers_(syntheticCardHeaders(layout)) {}
    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override {
        if (!format::rangeInside(off, dst.size(), size_)) {
            return false;
        }
        // The pattern goes down first and the headers over it; the other way round the pattern
        // would wipe out the headers.
        fillSynthetic(seed_, off, dst);
        applySyntheticHeaders(headers_, off, dst);
        return true;
    }

  private:
    u16 seed_;
    u64 size_;
    std::vector<SyntheticHeader> headers_;
};

// A card whose storage partitions come from SyntheticSource while its file systems come straight
// from layout.files. The two are independent: the file systems are not parsed from the storage
// bytes. No partition gets a problem or a failed result, so all three open.
class SyntheticCard : public media::CardModel {
  public:
    explicit SyntheticCard(const SyntheticCardLayout& layout)
        : CardModel("synthetic card (" + std::to_string(layout.partition0Size + layout.partition1Size) +
                        " bytes)",
                    std::make_shared<SyntheticSource>(layout), layout.partition0Size) {
        for (u32 p = 0; p < 3; p++) {
            auto tree = std::make_shared<media::Tree>();
            for (const SyntheticFile& f : layout.files[p]) {
                std::string why;
                // A file the tree refuses makes the whole construction throw, with the partition
                // number and the tree's reason.
                if (!tree->addFile(f.path, f.size, syntheticFileSeed(p, f.path), why)) {
                    throw std::invalid_argument("synthetic card, partition " + std::to_string(p) + ": " +
                                                why);
                }
            }
            partitions_[p].fs = media::makeTreeFileSystem(std::move(tree),
                                                          [](u64 seed, u64 off, std::span<u8> dst) -> Result {
                                                              // File content is computed on each read from the
                                                              // file's own seed and the offset, so nothing is
                                                              // stored for it.
                                                              fillSynthetic(u16(seed), off, dst);
                                                              return 0;
                                                          });
        }
    }
};

} // namespace

// Ties the largest size makeSoundSyntheticCard accepts to the limit checked in
// syntheticCardHeaders, where a larger total would yield no headers at all.
static_assert(kSoundSyntheticMaxSize == format::kLargestFullImageSize);

std::vector<SyntheticHeader> syntheticCardHeaders(const SyntheticCardLayout& layout) {
    using namespace format;
    const u64 p0 = layout.partition0Size, p1 = layout.partition1Size;
    const u64 emptyHeader = kMediaUnit; // an HFS0 header without entries, padded to a media unit
    // Past kRootOffset there must be room for the root, update and normal headers, or the size of
    // normal below would wrap around. A layout that does not qualify gets no headers, and its
    // image is then the bare pattern.
    if (p0 % kMediaUnit != 0 || p0 < kRootOffset + 3 * emptyHeader || p1 % kMediaUnit != 0 ||
        p1 < kMediaUnit || p0 + p1 > kLargestFullImageSize) {
        return {};
    }
    std::vector<u64> offsets;
    const std::vector<u8> empty = buildPartitionHeader({}, offsets);
    // The secure partition: one file, the pattern that follows its header.
    const u64 secureHeaderSize = buildPartitionHeader({{"pattern.bin", 0, 0, {}}}, offsets).size();
    const u64 fileSize = p1 - secureHeaderSize;
    // The hashed bytes are generated at the image offset where the file will lie, so they equal
    // what SyntheticSource returns there. A file shorter than a media unit is hashed over its
    // whole length.
    std::vector<u8> firstBytes(std::min<u64>(fileSize, kMediaUnit));
    fillSynthetic(layout.seed, p0 + secureHeaderSize, firstBytes);
    const std::vector<u8> secure =
        buildPartitionHeader({hashedEntry("pattern.bin", fileSize, firstBytes, kMediaUnit)}, offsets);
    // The root: update and normal right behind it, normal running up to the secure area.
    const u64 rootSize =
        buildPartitionHeader({{"update", 0, 0, {}}, {"normal", 0, 0, {}}, {"secure", 0, 0, {}}}, offsets)
            .size();
    // Partition data starts right behind the root header. With a rootSize of 0x200, update lies at
    // 0xF200 and, its header being 0x200 bytes, normal at 0xF400, running up to p0.
    const u64 rootData = kRootOffset + rootSize;
    const std::vector<u8> root =
        buildPartitionHeader({hashedEntry("update", empty.size(), empty, empty.size()),
                              hashedEntry("normal", p0 - rootData - empty.size(), empty, empty.size()),
                              hashedEntry("secure", p1, secure, secure.size())},
                             offsets);
    return {{0, buildCardHeader(p0, p0 + p1, kRootOffset, root)},
            {kCertOffset, builtCertificate()},
            {kRootOffset, root},
            {rootData, empty},
            {rootData + empty.size(), empty},
            {p0, secure}};
}

// Copies into `dst` the part of each header that overlaps the range read. For a 0x200-byte header
// at 0xF000 and a read of 0x200 bytes at 0xF100, `from` is 0xF100 and `to` 0xF200, so header bytes
// 0x100 to 0x1FF land at the start of `dst`.
void applySyntheticHeaders(const std::vector<SyntheticHeader>& headers, u64 off, std::span<u8> dst) {
    const u64 end = off + dst.size();
    for (const SyntheticHeader& h : headers) {
        const u64 from = std::max(off, h.offset);
        const u64 to = std::min(end, h.offset + h.bytes.size());
        if (from < to) {
            std::memcpy(dst.data() + (from - off), h.bytes.data() + (from - h.offset), to - from);
        }
    }
}

std::shared_ptr<Card> makeSyntheticCard(const SyntheticCardLayout& layout) {
    return std::make_shared<SyntheticCard>(layout);
}

// Unlike makeSyntheticCard, this opens the generated image through openImageSource, so its
// partitions come from the headers in it. A refused size gives null and a message in `err`.
std::shared_ptr<Card> makeSoundSyntheticCard(u64 size, u16 seed, std::string& err) {
    if (size < kSoundSyntheticMinSize || size > kSoundSyntheticMaxSize || size % format::kMediaUnit != 0) {
        err = "a synthetic card takes " + std::to_string(kSoundSyntheticMinSize) + " to " +
              std::to_string(kSoundSyntheticMaxSize) + " bytes, a multiple of 512, not " +
              std::to_string(size);
        return nullptr;
    }
    SyntheticCardLayout layout;
    // Partition 0 keeps the layout's default size and partition 1 takes the remainder.
    layout.partition1Size = size - layout.partition0Size;
    layout.seed = seed;
    const std::string description =
        "synthetic card (" + std::to_string(size) + " bytes, seed " + std::to_string(seed) + ")";
    // The source is constructed inside the try because its headers are digested at that point.
    // Other exceptions pass through to the caller.
    try {
        return media::openImageSource(std::make_shared<SyntheticSource>(layout), description, err);
    } catch (const format::DigestError& e) {
        err = description + ": " + e.what(); // its headers carry SHA-256 digests
        return nullptr;
    }
}

} // namespace hzn::os
