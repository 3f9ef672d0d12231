// The card header, at offset 0 of an image: its fields, and their parser. Every field is outside input and
// is checked against the image before use.
#pragma once
#include <string>

#include "cardformat/byte_source.h"
#include "cardformat/card_layout.h"

namespace hzn::format {

struct CardHeader {
    std::uint32_t secureAreaStart = 0; ///< Media units: storage partition 1 begins here.
    std::uint32_t backupAreaStart = 0;
    std::uint8_t keyIndex = 0;
    std::uint8_t cardSize = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint64_t packageId = 0;
    std::uint32_t validDataEnd = 0; ///< Media units: the last unit the data uses.
    std::uint64_t rootOffset = 0;
    std::uint64_t rootSize = 0;
    Sha256 rootHash{}; ///< SHA-256 of the root partition header's first rootSize bytes.

    std::uint64_t secureAreaOffset() const { return std::uint64_t(secureAreaStart) * kMediaUnit; }
};

/// Parses the card header at offset 0 of the image; false and a message when it is unusable.
bool parseCardHeader(ByteSource& src, CardHeader& out, std::string& err);

} // namespace hzn::format
