/*
 * Puts names to an image's size state and kind, and tests whether the bytes from an offset to the
 * end are all 0xFF, reading up to 1 MiB at a time and stopping at the first piece that holds
 * anything else.
 */
#include "images/card/card_checks.h"

#include <algorithm>
#include <vector>

namespace cardimages {

namespace {

constexpr size_t kPiece = 1 << 20;

bool allFF(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0xFF; });
}

} // namespace

const char* sizeStateName(SizeState s) {
    switch (s) {
    case SizeState::Trimmed:
        return "trimmed";
    case SizeState::Untrimmed:
        return "untrimmed";
    case SizeState::Incomplete:
        break;
    }
    return "incomplete";
}

const char* imageKindName(ImageKind k) {
    return k == ImageKind::Partition ? "partition image" : "card image";
}

std::optional<bool> paddingIsBlank(hzn::format::ByteSource& src, std::uint64_t from,
                                   const std::function<void(std::uint64_t)>& progress) {
    std::vector<std::uint8_t> buf;
    // When `from` is at or past the end, nothing is read and the padding counts as blank.
    for (std::uint64_t off = from; off < src.size(); off += kPiece) {
        buf.resize(size_t(std::min<std::uint64_t>(kPiece, src.size() - off)));
        if (!src.readAt(off, buf)) {
            return std::nullopt;
        }
        // Told before the test, so the piece that ends the check is counted too.
        if (progress) {
            progress(buf.size());
        }
        if (!allFF(buf)) {
            return false;
        }
    }
    return true;
}

} // namespace cardimages
