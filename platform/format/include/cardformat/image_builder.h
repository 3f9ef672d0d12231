// Builds card images: in memory (the demo card, test fixtures, fuzz seeds), or as a layout of headers and
// file offsets whose files' bytes come from elsewhere (the storage of card directories). Layout: card header,
// 0xFF filler, certificate at 0x7000, root partition header at 0xF000, then the update, normal and secure
// partitions, each 0x200-aligned; the secure area starts at the secure one.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "cardformat/card_layout.h"

namespace hzn::format {

struct ImageFile {
    std::string name;
    std::vector<std::uint8_t> data;
};

struct BuiltImage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t rootOffset = 0;
    std::uint64_t rootHeaderSize = 0;
    std::uint64_t partitionOffset[3] = {};     ///< Absolute offsets of the update, normal and secure headers.
    std::uint64_t partitionHeaderSize[3] = {}; ///< Their header sizes (0x200-aligned).
};

constexpr std::uint64_t kBuiltRootOffset = 0xF000;

/// The image of a card whose update, normal and secure partitions hold these files. The root header may be
/// placed elsewhere (0x200-aligned, at or after the certificate's end) for compact test images.
BuiltImage buildImage(const std::vector<ImageFile> (&partitions)[3],
                      std::uint64_t rootOffset = kBuiltRootOffset);

/// One entry of a partition header: its name, its data's size and the hash of the data's first bytes.
struct HeaderEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t hashedSize = 0;
    Sha256 hash{};
};

/// Where everything of a built image lies, without the files' bytes: the headers' bytes and each file's
/// absolute offset. Below the root header the image is 0xFF but for the card header and the certificate;
/// between and after the files of a partition it is zero.
struct ImageLayout {
    std::vector<std::uint8_t> cardHeader; ///< At 0.
    std::uint64_t rootOffset = 0;
    std::vector<std::uint8_t> root;
    std::uint64_t partitionOffset[3] = {};
    std::vector<std::uint8_t> partitionHeader[3];
    std::vector<std::uint64_t> fileOffset[3]; ///< Absolute, in the order of the entries.
    std::uint64_t size = 0; ///< The whole image; its data ends here and the secure area starts at
                            ///< partitionOffset[2].
};

/// The layout of a card whose partitions hold files described by these entries.
ImageLayout layoutImage(const std::vector<HeaderEntry> (&partitions)[3],
                        std::uint64_t rootOffset = kBuiltRootOffset);

/// The card header (0x200 bytes, signature included) of an image whose secure area starts at `secureStart`
/// (0x200-aligned), whose data ends at `dataEnd` (0x200-aligned) and whose root partition header `root` lies
/// at `rootOffset`.
std::vector<std::uint8_t> buildCardHeader(std::uint64_t secureStart, std::uint64_t dataEnd,
                                          std::uint64_t rootOffset, std::span<const std::uint8_t> root);

/// The certificate bytes the builder puts at 0x7000, with "CERT" at its offset 0x100 as on real cards.
std::vector<std::uint8_t> builtCertificate();

/// An entry whose hash covers the first min(size, maxHashed) bytes of `data` (which holds at least those).
HeaderEntry hashedEntry(std::string name, std::uint64_t size, std::span<const std::uint8_t> data,
                        std::uint64_t maxHashed);

/// A partition header (HFS0) for these entries, their data placed one after another, 0x200-aligned; the
/// header is padded to a multiple of 0x200. `dataOffsets` receives each entry's data offset.
std::vector<std::uint8_t> buildPartitionHeader(const std::vector<HeaderEntry>& entries,
                                               std::vector<std::uint64_t>& dataOffsets);

} // namespace hzn::format
