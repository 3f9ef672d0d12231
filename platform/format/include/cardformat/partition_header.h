// Partition headers (HFS0): the root header and the partitions' headers, and their parser. Every field is
// outside input: counts, offsets, sizes and names are checked against the header and the image before use.
#pragma once
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "cardformat/card_layout.h"

namespace hzn::format {

/// Largest partition header read (entries and string table); real ones are a few KiB.
constexpr std::uint64_t kMaxPartitionHeaderSize = 16u << 20;

struct PartitionEntry {
    std::string name;
    std::uint64_t offset; ///< Absolute offset of the entry's data in the image.
    std::uint64_t size;
    std::uint32_t hashedSize = 0; ///< The entry's hash covers the first hashedSize bytes of its data.
    Sha256 hash{};
};

struct PartitionHeader {
    std::uint64_t headerSize = 0; ///< 0x10 + 0x40 * entries + string table: where the data region begins.
    std::vector<PartitionEntry> entries;
};

/// Parses the partition header at `start`. The header must lie in [start, start + regionSize), which must
/// lie inside the image, and take at most `maxHeaderSize` bytes. With `entriesInside`, every entry's data
/// must lie in that region too; without (the root header, whose entries are partitions that the caller
/// checks one by one), entries need only not overflow. False and a message when anything is out of bounds
/// or a name is invalid.
bool parsePartitionHeader(ByteSource& src, std::uint64_t start, std::uint64_t regionSize,
                          std::uint64_t maxHeaderSize, bool entriesInside, PartitionHeader& out,
                          std::string& err);

/// Whether `name` may name a file of a card partition: 1 to 255 bytes, no "/" or NUL, not "." or "..".
bool validEntryName(const std::string& name, std::string& why);

} // namespace hzn::format
