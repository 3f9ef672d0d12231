/*
 * Classifies an image from its leading bytes: first as a card, with its header magic at either of
 * two places, then as a bare HFS0 partition.
 */
#include "cardformat/image_kind.h"

#include <cstring>

#include "cardformat/card_layout.h"

namespace hzn::format {

namespace {

bool magicAt(std::span<const std::uint8_t> head, std::uint64_t at, const char (&magic)[4]) {
    // The length test comes first, so a head too short to hold the magic counts as no match.
    return head.size() >= at + sizeof magic && std::memcmp(head.data() + at, magic, sizeof magic) == 0;
}

} // namespace

bool sniffImage(std::span<const std::uint8_t> head, ImageKind& kind, std::uint64_t& keyArea) {
    kind = ImageKind::Card;
    keyArea = 0;
    if (magicAt(head, kHeadMagicAt, kHeadMagic)) {
        return true;
    }
    if (magicAt(head, kKeyAreaSize + kHeadMagicAt, kHeadMagic)) {
        keyArea = kKeyAreaSize;
        return true;
    }
    if (magicAt(head, 0, kHfs0Magic)) {
        kind = ImageKind::Partition;
        return true;
    }
    return false;
}

} // namespace hzn::format
