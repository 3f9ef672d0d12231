// Parser of the card header and of partition headers (HFS0). Every field is outside input: counts,
// offsets, sizes and names are checked against the header and the image before use.
#pragma once
#include <string>
#include <vector>

#include "os/media/byte_source.h"
#include "os/media/card_layout.h"

namespace hzn::os::media {

/// Largest partition header read (entries and string table); real ones are a few KiB.
constexpr u64 kMaxPartitionHeaderSize = 16u << 20;

struct CardHeader {
    u32 secureAreaStart = 0; ///< Media units: storage partition 1 begins here.
    u32 backupAreaStart = 0;
    u8 keyIndex = 0;
    u8 cardSize = 0;
    u8 version = 0;
    u8 flags = 0;
    u64 packageId = 0;
    u64 validDataEnd = 0; ///< Media units.
    u64 rootOffset = 0;
    u64 rootSize = 0;
    Sha256 rootHash{}; ///< SHA-256 of the root partition header's first rootSize bytes.

    u64 secureAreaOffset() const { return u64(secureAreaStart) * kMediaUnit; }
};

/// Parses the card header at offset 0 of the image; false and a message when it is unusable.
bool parseCardHeader(ByteSource& src, CardHeader& out, std::string& err);

struct PartitionEntry {
    std::string name;
    u64 offset; ///< Absolute offset of the entry's data in the image.
    u64 size;
    u32 hashedSize = 0; ///< The entry's hash covers the first hashedSize bytes of its data.
    Sha256 hash{};
};

struct PartitionHeader {
    u64 headerSize = 0; ///< 0x10 + 0x40 * entries + string table: where the data region begins.
    std::vector<PartitionEntry> entries;
};

/// Parses the partition header at `start`. The header must lie in [start, start + regionSize), which must
/// lie inside the image, and take at most `maxHeaderSize` bytes. With `entriesInside`, every entry's data
/// must lie in that region too; without (the root header, whose entries are partitions that the caller
/// checks one by one), entries need only not overflow. False and a message when anything is out of bounds
/// or a name is invalid.
bool parsePartitionHeader(ByteSource& src, u64 start, u64 regionSize, u64 maxHeaderSize, bool entriesInside,
                          PartitionHeader& out, std::string& err);

/// Whether `name` may name a file of a card partition: 1 to 255 bytes, no "/" or NUL, not "." or "..".
bool validEntryName(const std::string& name, std::string& why);

std::string hexString(u64 v);

} // namespace hzn::os::media
