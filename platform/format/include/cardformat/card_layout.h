// The layout of a card image: where the card header keeps its fields and how a partition header (HFS0) and
// its entries are laid out. The parser and the image builder both take their offsets from here.
#pragma once
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "hzn/types.h"

namespace hzn::format {

constexpr u64 kMediaUnit = 0x200;

// Card header, at offset 0 of the image.
constexpr u64 kCardHeaderSize = 0x200;
constexpr u64 kSignatureSize = 0x100; ///< RSA-2048 signature over 0x100..0x200 (not checked)
constexpr u64 kHeadMagicAt = 0x100;   ///< "HEAD"
constexpr u64 kSecureAreaStartAt = 0x104;
constexpr u64 kBackupAreaStartAt = 0x108;
constexpr u64 kKeyIndexAt = 0x10C;
constexpr u64 kCardSizeAt = 0x10D;
constexpr u64 kHeaderVersionAt = 0x10E;
constexpr u64 kFlagsAt = 0x10F;
constexpr u64 kPackageIdAt = 0x110;
constexpr u64 kValidDataEndAt = 0x118; ///< 4 bytes; the 4 after them are reserved
constexpr u64 kInfoIvAt = 0x120;
constexpr u64 kRootOffsetAt = 0x130;
constexpr u64 kRootSizeAt = 0x138;
constexpr u64 kRootHashAt = 0x140;
constexpr u64 kInitialDataHashAt = 0x160;

/// The card's initial data and keys, which some dumps keep in front of the image: the header's magic then
/// stands at 0x1100 and every offset moves by this much.
constexpr u64 kKeyAreaSize = 0x1000;

constexpr u64 kCertOffset = 0x7000;
constexpr u64 kCertSize = 0x200;
constexpr u64 kCertMagicAt = 0x100; ///< "CERT", relative to the certificate

// Partition header: magic, entry count, string table size, reserved; then the entries and the string table.
constexpr u64 kHfs0FixedSize = 0x10;
constexpr u64 kHfs0CountAt = 4;
constexpr u64 kHfs0StringTableSizeAt = 8;
constexpr u64 kHfs0EntrySize = 0x40;
// Fields of an entry.
constexpr u64 kEntryDataOffsetAt = 0;
constexpr u64 kEntrySizeAt = 8;
constexpr u64 kEntryNameOffsetAt = 0x10;
constexpr u64 kEntryHashedSizeAt = 0x14;
constexpr u64 kEntryHashAt = 0x20;

constexpr u64 kMaxNameLength = 255;

using Sha256 = std::array<u8, 32>;

inline constexpr char kHeadMagic[4] = {'H', 'E', 'A', 'D'};
inline constexpr char kHfs0Magic[4] = {'H', 'F', 'S', '0'};
inline constexpr char kCertMagic[4] = {'C', 'E', 'R', 'T'};

/// What one untrimmed image of a card of N GB holds, as the field's trimmers and DAT files count it:
/// N x 952 MiB (N x (1024 - 72) MiB).
constexpr u64 fullImageSizeOf(u64 gigabytes) {
    return gigabytes * ((1024 - 72) << 20);
}

/// The card size codes, the capacities they stand for (nominal: 1 GB is taken as 2^30 bytes) and the size
/// of the card's full image.
struct CardSizeCode {
    u8 code;
    u64 capacity;
    const char* name;
    u64 fullImageSize;
};
inline constexpr CardSizeCode kCardSizeCodes[] = {
    {0xFA, 1ull << 30, "1 GB", fullImageSizeOf(1)},    {0xF8, 2ull << 30, "2 GB", fullImageSizeOf(2)},
    {0xF0, 4ull << 30, "4 GB", fullImageSizeOf(4)},    {0xE0, 8ull << 30, "8 GB", fullImageSizeOf(8)},
    {0xE1, 16ull << 30, "16 GB", fullImageSizeOf(16)}, {0xE2, 32ull << 30, "32 GB", fullImageSizeOf(32)},
};
static_assert(fullImageSizeOf(1) == 998244352 && fullImageSizeOf(32) == 31943819264);

/// The most a card image can hold: the full image of the largest card.
inline constexpr u64 kLargestFullImageSize = kCardSizeCodes[std::size(kCardSizeCodes) - 1].fullImageSize;

/// The smallest card whose full image holds an image whose valid data ends at `dataEnd`; null when none
/// does.
inline const CardSizeCode* smallestCardHolding(u64 dataEnd) {
    for (const CardSizeCode& c : kCardSizeCodes) {
        if (dataEnd <= c.fullImageSize) {
            return &c;
        }
    }
    return nullptr;
}

/// The entry of kCardSizeCodes for `code`, or null for an unknown code.
inline const CardSizeCode* findCardSizeCode(u8 code) {
    for (const CardSizeCode& c : kCardSizeCodes) {
        if (c.code == code) {
            return &c;
        }
    }
    return nullptr;
}

inline u32 le32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

inline u64 le64(const u8* p) {
    return u64(le32(p)) | u64(le32(p + 4)) << 32;
}

inline void putLe32(u8* p, u32 v) {
    for (int i = 0; i < 4; i++) {
        p[i] = u8(v >> (8 * i));
    }
}

inline void putLe64(u8* p, u64 v) {
    putLe32(p, u32(v));
    putLe32(p + 4, u32(v >> 32));
}

/// `v` in lower-case hexadecimal with a "0x" prefix, as messages about an image show offsets and sizes.
std::string hexString(u64 v);

inline Sha256 readSha256(const u8* p) {
    Sha256 h;
    std::memcpy(h.data(), p, h.size());
    return h;
}

} // namespace hzn::format
