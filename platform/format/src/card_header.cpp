// Card header parsing.
#include "cardformat/card_header.h"

#include <cstring>

namespace hzn::format {

// Decodes the fixed card header at offset 0 and accepts it only when the magic matches and the
// secure area begins after the certificate and no later than the image's end. Fields are gathered
// in a local copy, so a caller's header stays unchanged on failure and `err` says why. The root
// header's range and the card size code pass through unchecked; analyzeCard judges those.
bool parseCardHeader(ByteSource& src, CardHeader& out, std::string& err) {
    if (src.size() < kCardHeaderSize) {
        err = "image too small for a card header (" + std::to_string(src.size()) + " bytes)";
        return false;
    }
    std::uint8_t h[kCardHeaderSize];
    if (!src.readAt(0, h)) {
        err = "cannot read the card header";
        return false;
    }
    if (std::memcmp(h + kHeadMagicAt, kHeadMagic, 4) != 0) {
        err = "no card header (magic \"HEAD\" missing at 0x100)";
        return false;
    }
    CardHeader c;
    c.secureAreaStart = le32(h + kSecureAreaStartAt);
    c.backupAreaStart = le32(h + kBackupAreaStartAt);
    c.keyIndex = h[kKeyIndexAt];
    c.cardSize = h[kCardSizeAt];
    c.version = h[kHeaderVersionAt];
    c.flags = h[kFlagsAt];
    c.packageId = le64(h + kPackageIdAt);
    c.validDataEnd = le32(h + kValidDataEndAt);
    c.rootOffset = le64(h + kRootOffsetAt);
    c.rootSize = le64(h + kRootSizeAt);
    c.rootHash = readSha256(h + kRootHashAt);
    const std::uint64_t secure = c.secureAreaOffset();
    // A start exactly at the image's end passes, so an image cut off there still parses and can be
    // reported as incomplete.
    if (secure > src.size()) {
        err = "secure area start " + hexString(secure) + " lies beyond the end of the image (" +
              hexString(src.size()) + " bytes)";
        return false;
    }
    if (secure < kCertOffset + kCertSize) {
        err = "secure area start " + hexString(secure) + " lies before the end of the card certificate";
        return false;
    }
    out = c;
    return true;
}

} // namespace hzn::format
