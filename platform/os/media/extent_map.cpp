/*
 * Builds an image by appending extents and serves reads that may cross several of them. Every
 * append goes through add, which places the extent at the current end, so the list stays sorted
 * and without gaps. readAt relies on that to find its first extent by binary search and then
 * simply step to the next.
 */
#include "os/media/extent_map.h"

#include <algorithm>
#include <cstring>

#include "hzn/types.h"

namespace hzn::os::media {

using format::rangeInside;

void ExtentMap::add(Extent e) {
    if (e.length == 0) {
        return;
    }
    // An extent's start is set here alone, from the running size.
    e.start = size_;
    size_ += e.length;
    extents_.push_back(std::move(e));
}

void ExtentMap::addBytes(std::vector<u8> bytes) {
    Extent e;
    e.length = bytes.size();
    e.bytes = std::move(bytes);
    add(std::move(e));
}

void ExtentMap::addFill(u64 length, u8 value) {
    Extent e;
    e.length = length;
    e.value = value;
    add(std::move(e));
}

void ExtentMap::addReader(u64 length, Reader reader) {
    Extent e;
    e.length = length;
    e.reader = std::move(reader);
    add(std::move(e));
}

void ExtentMap::fillTo(u64 end, u8 value) {
    if (end > size_) {
        addFill(end - size_, value);
    }
}

bool ExtentMap::readAt(u64 off, std::span<u8> dst) {
    if (!rangeInside(off, dst.size(), size_)) {
        return false;
    }
    // The first extent that ends after `off`.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), off,
                               [](u64 o, const Extent& e) { return o < e.start + e.length; });
    // The range check above keeps `it` from passing the last extent. A read of 30 bytes at 90 over
    // extents of 100 and 50 bytes takes 10 from the first and 20 from the second.
    while (!dst.empty()) {
        const Extent& e = *it++;
        const u64 within = off - e.start;
        const size_t n = size_t(std::min<u64>(dst.size(), e.length - within));
        const std::span<u8> part = dst.first(n);
        if (e.reader) {
            if (!e.reader(within, part)) {
                return false;
            }
        } else if (!e.bytes.empty()) {
            std::memcpy(part.data(), e.bytes.data() + within, n);
        } else {
            std::memset(part.data(), e.value, n);
        }
        dst = dst.subspan(n);
        off += n;
    }
    return true;
}

} // namespace hzn::os::media
