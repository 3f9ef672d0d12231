/*
 * Views that shift reads into another source. Offsets are checked against the view's own size
 * before they are moved to the underlying position.
 */
#include "cardformat/source_views.h"

namespace hzn::format {

bool OffsetSource::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!rangeInside(off, dst.size(), size())) {
        return false;
    }
    return base_.readAt(off + offset_, dst);
}

bool SliceView::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    // The second test keeps offset_ + off from wrapping round to a low position in the source.
    if (!rangeInside(off, dst.size(), size_) || off > ~std::uint64_t(0) - offset_) {
        return false;
    }
    return source_.readAt(offset_ + off, dst);
}

std::optional<std::uint64_t> SliceView::sourceOffset(std::uint64_t off, std::uint64_t len) const {
    if (!rangeInside(off, len, size_) || off > ~std::uint64_t(0) - offset_) {
        return std::nullopt;
    }
    return offset_ + off;
}

} // namespace hzn::format
