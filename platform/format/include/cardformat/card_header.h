// The card header, at offset 0 of an image: its fields, and their parser. Every field is outside input and
// is checked against the image before use.
#pragma once
#include <string>

#include "cardformat/byte_source.h"
#include "cardformat/card_layout.h"

namespace hzn::format {

struct CardHeader {
    u32 secureAreaStart = 0; ///< Media units: storage partition 1 begins here.
    u32 backupAreaStart = 0;
    u8 keyIndex = 0;
    u8 cardSize = 0;
    u8 version = 0;
    u8 flags = 0;
    u64 packageId = 0;
    u32 validDataEnd = 0; ///< Media units: the last unit the data uses.
    u64 rootOffset = 0;
    u64 rootSize = 0;
    Sha256 rootHash{}; ///< SHA-256 of the root partition header's first rootSize bytes.

    u64 secureAreaOffset() const { return u64(secureAreaStart) * kMediaUnit; }
};

/// Parses the card header at offset 0 of the image; false and a message when it is unusable.
bool parseCardHeader(ByteSource& src, CardHeader& out, std::string& err);

} // namespace hzn::format
