/*
 * Turns a stream that only moves forward into reads at given offsets. readAt() checks the range,
 * reads and drops up to the offset, then fills the caller's span; both go through fill(), which
 * keeps pos_ equal to the bytes taken so far.
 */
#include "images/sort/forward_source.h"

#include <algorithm>

namespace cardimages {

namespace {

/// What one read of the bytes skipped drops at most.
constexpr size_t kDrop = 256 << 10;

} // namespace

bool ForwardSource::fill(std::span<std::uint8_t> dst) {
    while (!dst.empty()) {
        const std::optional<size_t> n = in_.read(dst);
        if (!n || *n > dst.size()) {
            error_ = n ? "the stream gave more bytes than asked for" : in_.error();
            return false;
        }
        // Zero bytes mean the stream's end: dst is not empty here, so a short read just loops
        // again.
        if (*n == 0) {
            error_ =
                "it ends after " + std::to_string(pos_) + " bytes, before its " + std::to_string(in_.size());
            return false;
        }
        pos_ += *n;
        dst = dst.subspan(*n);
    }
    return true;
}

bool ForwardSource::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!hzn::format::rangeInside(off, dst.size(), size())) {
        error_ = "bytes past its " + std::to_string(size()) + " asked for";
        return false;
    }
    if (off < pos_) {
        error_ = "offset " + std::to_string(off) + " asked for behind the " + std::to_string(pos_) +
                 " bytes read, of an image read only once, in order";
        return false;
    }
    // From position 0 to offset 600 KiB this drops 256, 256 and 88 KiB; at the offset itself it
    // drops nothing.
    while (pos_ < off) {
        drop_.resize(kDrop);
        if (!fill(std::span(drop_).first(size_t(std::min<std::uint64_t>(kDrop, off - pos_))))) {
            return false;
        }
    }
    return fill(dst);
}

bool ForwardSource::ended(std::string& why) {
    std::uint8_t past = 0;
    // Asks for one byte past the end, and only at full size; the optional equals 0 only if that
    // read worked and gave nothing.
    const std::optional<size_t> n = pos_ == size() ? in_.read({&past, 1}) : std::nullopt;
    if (n == size_t(0)) {
        return true;
    }
    why = pos_ != size() ? "not every byte of it was read"
          : n            ? "it holds more bytes than its archive states"
                         : in_.error();
    return false;
}

} // namespace cardimages
