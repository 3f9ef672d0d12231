// The layout of a card image: where the card header keeps its fields and how a partition header (HFS0) and
// its entries are laid out. The parser and the image builder both take their offsets from here.
#pragma once
#include <array>
#include <cstring>
#include <span>
#include <string>

#include <cstdint>

namespace hzn::format {

constexpr std::uint64_t kMediaUnit = 0x200;

// Card header, at offset 0 of the image.
constexpr std::uint64_t kCardHeaderSize = 0x200;
constexpr std::uint64_t kSignatureSize = 0x100; ///< RSA-2048 signature over 0x100..0x200 (not checked)
constexpr std::uint64_t kHeadMagicAt = 0x100;   ///< "HEAD"
constexpr std::uint64_t kSecureAreaStartAt = 0x104;
constexpr std::uint64_t kBackupAreaStartAt = 0x108;
constexpr std::uint64_t kKeyIndexAt = 0x10C;
constexpr std::uint64_t kCardSizeAt = 0x10D;
constexpr std::uint64_t kHeaderVersionAt = 0x10E;
constexpr std::uint64_t kFlagsAt = 0x10F;
constexpr std::uint64_t kPackageIdAt = 0x110;
constexpr std::uint64_t kValidDataEndAt = 0x118; ///< 4 bytes; the 4 after them are reserved
constexpr std::uint64_t kInfoIvAt = 0x120;
constexpr std::uint64_t kRootOffsetAt = 0x130;
constexpr std::uint64_t kRootSizeAt = 0x138;
constexpr std::uint64_t kRootHashAt = 0x140;
constexpr std::uint64_t kInitialDataHashAt = 0x160;

/// The card's initial data and keys, which some dumps keep in front of the image: the header's magic then
/// stands at 0x1100 and every offset moves by this much.
constexpr std::uint64_t kKeyAreaSize = 0x1000;

constexpr std::uint64_t kCertOffset = 0x7000;
constexpr std::uint64_t kCertSize = 0x200;
constexpr std::uint64_t kCertMagicAt = 0x100; ///< "CERT", relative to the certificate

// Partition header: magic, entry count, string table size, reserved; then the entries and the string table.
constexpr std::uint64_t kHfs0FixedSize = 0x10;
constexpr std::uint64_t kHfs0CountAt = 4;
constexpr std::uint64_t kHfs0StringTableSizeAt = 8;
constexpr std::uint64_t kHfs0EntrySize = 0x40;
// Fields of an entry.
constexpr std::uint64_t kEntryDataOffsetAt = 0;
constexpr std::uint64_t kEntrySizeAt = 8;
constexpr std::uint64_t kEntryNameOffsetAt = 0x10;
constexpr std::uint64_t kEntryHashedSizeAt = 0x14;
constexpr std::uint64_t kEntryHashAt = 0x20;

constexpr std::uint64_t kMaxNameLength = 255;

using Sha256 = std::array<std::uint8_t, 32>;

inline constexpr char kHeadMagic[4] = {'H', 'E', 'A', 'D'};
inline constexpr char kHfs0Magic[4] = {'H', 'F', 'S', '0'};
inline constexpr char kCertMagic[4] = {'C', 'E', 'R', 'T'};

/// What one untrimmed image of a card of N GB holds, as the field's trimmers and DAT files count it:
/// N x 952 MiB (N x (1024 - 72) MiB).
constexpr std::uint64_t fullImageSizeOf(std::uint64_t gigabytes) {
    return gigabytes * ((1024 - 72) << 20);
}

/// The card size codes, the capacities they stand for (nominal: 1 GB is taken as 2^30 bytes) and the size
/// of the card's full image.
struct CardSizeCode {
    std::uint8_t code;
    std::uint64_t capacity;
    const char* name;
    std::uint64_t fullImageSize;
};
inline constexpr CardSizeCode kCardSizeCodes[] = {
    {0xFA, 1ull << 30, "1 GB", fullImageSizeOf(1)},    {0xF8, 2ull << 30, "2 GB", fullImageSizeOf(2)},
    {0xF0, 4ull << 30, "4 GB", fullImageSizeOf(4)},    {0xE0, 8ull << 30, "8 GB", fullImageSizeOf(8)},
    {0xE1, 16ull << 30, "16 GB", fullImageSizeOf(16)}, {0xE2, 32ull << 30, "32 GB", fullImageSizeOf(32)},
};
static_assert(fullImageSizeOf(1) == 998244352 && fullImageSizeOf(32) == 31943819264);

/// The most a card image can hold: the full image of the largest card.
inline constexpr std::uint64_t kLargestFullImageSize =
    kCardSizeCodes[std::size(kCardSizeCodes) - 1].fullImageSize;

/// The smallest card whose full image holds an image whose valid data ends at `dataEnd`; null when none
/// does.
inline const CardSizeCode* smallestCardHolding(std::uint64_t dataEnd) {
    for (const CardSizeCode& c : kCardSizeCodes) {
        if (dataEnd <= c.fullImageSize) {
            return &c;
        }
    }
    return nullptr;
}

/// The entry of kCardSizeCodes for `code`, or null for an unknown code.
inline const CardSizeCode* findCardSizeCode(std::uint8_t code) {
    for (const CardSizeCode& c : kCardSizeCodes) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline std::uint64_t le64(const std::uint8_t* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = std::uint8_t(v >> (8 * i));
    }
}

inline void putLe64(std::uint8_t* p, std::uint64_t v) {
    putLe32(p, std::uint32_t(v));
    putLe32(p + 4, std::uint32_t(v >> 32));
}

/// `v` in lower-case hexadecimal with a "0x" prefix, as messages about an image show offsets and sizes.
std::string hexString(std::uint64_t v);

inline Sha256 readSha256(const std::uint8_t* p) {
    Sha256 h;
    std::memcpy(h.data(), p, h.size());
    return h;
}

} // namespace hzn::format
