// What a file of card bytes is, told from its first bytes: a card image (with or without the card's key
// area in front of the card header), or one partition alone (its header at offset 0, as a raw dump of the
// secure area has it).
#pragma once
#include <cstdint>
#include <span>

namespace hzn::format {

enum class ImageKind { Card, Partition };

/// The bytes read to tell an image's form from its first bytes: enough for the card header behind a key
/// area.
constexpr std::uint64_t kSniffSize = 0x1200;

/// What the first bytes of a file say it is: a card image (`keyArea` 0 or kKeyAreaSize), a partition
/// image, or nothing known (false).
bool sniffImage(std::span<const std::uint8_t> head, ImageKind& kind, std::uint64_t& keyArea);

} // namespace hzn::format
