#include "cardformat/region_hasher.h"

#include <algorithm>
#include <numeric>

#include "cardformat/sha256.h"

namespace hzn::format {

namespace {

constexpr size_t kPiece = 1 << 20;

bool sameSpan(const HashedRegion& x, const HashedRegion& y) {
    return x.offset == y.offset && x.size == y.size;
}

// The indexes of `regions` by offset and size, so that the regions of the same bytes are neighbours: each is
// hashed once however many entries name it.
std::vector<size_t> bySpan(const std::vector<HashedRegion>& regions) {
    std::vector<size_t> order(regions.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return std::pair(regions[x].offset, regions[x].size) < std::pair(regions[y].offset, regions[y].size);
    });
    return order;
}

Check hashCheck(const HashedRegion& r, std::optional<Sha256> got, const char* unread) {
    const bool ok = got && *got == r.expected;
    return {r.what, ok, ok ? "" : got ? "SHA-256 differs from the header's" : unread};
}

} // namespace

struct RegionHasher::Active {
    std::vector<size_t> ids; ///< The regions that name these bytes.
    Sha256Stream sha;
};

RegionHasher::RegionHasher(const std::vector<HashedRegion>& regions)
    : regions_(regions), order_(bySpan(regions)), digest_(regions.size()) {
    // Empty regions need no bytes (one may lie at the very end of the image, where no chunk begins).
    const Sha256 empty = sha256({});
    std::erase_if(order_, [&](size_t i) {
        if (regions_[i].size == 0) {
            digest_[i] = empty;
            return true;
        }
        return false;
    });
}

RegionHasher::~RegionHasher() = default;

bool RegionHasher::laterFirst(size_t x, size_t y) const {
    return std::pair(regions_[x].offset, regions_[x].size) > std::pair(regions_[y].offset, regions_[y].size);
}

bool RegionHasher::add(size_t index, std::span<const std::uint8_t> before) {
    digest_.resize(regions_.size());
    const HashedRegion& r = regions_[index];
    if (r.size == 0) {
        digest_[index] = sha256({});
        return true;
    }
    if (r.offset >= fed_) {
        // A heap by offset and size beside the regions known from the start: each added in log time.
        later_.push_back(index);
        std::push_heap(later_.begin(), later_.end(), [this](size_t x, size_t y) { return laterFirst(x, y); });
        return true;
    }
    const std::uint64_t seen = std::min(fed_, r.offset + r.size) - r.offset;
    if (before.size() != seen) {
        return false;
    }
    // Begun already: hashed on its own, from the bytes given.
    auto a = std::make_unique<Active>();
    a->ids.push_back(index);
    a->sha.update(before);
    if (r.offset + r.size <= fed_) {
        digest_[index] = a->sha.finish();
    } else {
        active_.push_back(std::move(a));
    }
    return true;
}

void RegionHasher::feed(std::uint64_t off, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = off + bytes.size();
    fed_ = std::max(fed_, end);
    // The regions that begin in these bytes, by offset and size from the regions known from the start and
    // those added; the regions of the same bytes share one digest.
    const size_t fresh = active_.size();
    const auto later = [this](size_t x, size_t y) { return laterFirst(x, y); };
    for (;;) {
        const bool fromStart =
            next_ < order_.size() && (later_.empty() || !laterFirst(order_[next_], later_[0]));
        const size_t i = fromStart ? order_[next_] : later_.empty() ? regions_.size() : later_[0];
        if (i == regions_.size() || regions_[i].offset >= end) {
            break;
        }
        if (fromStart) {
            next_++;
        } else {
            std::pop_heap(later_.begin(), later_.end(), later);
            later_.pop_back();
        }
        if (active_.size() > fresh && sameSpan(regions_[active_.back()->ids[0]], regions_[i])) {
            active_.back()->ids.push_back(i);
        } else {
            active_.push_back(std::make_unique<Active>());
            active_.back()->ids.push_back(i);
        }
    }
    // The regions still open move down over those finished, in one pass: a chunk may end many of them.
    size_t kept = 0;
    for (size_t i = 0; i < active_.size(); i++) {
        Active* a = active_[i].get();
        const HashedRegion& r = regions_[a->ids[0]];
        const std::uint64_t from = std::max(off, r.offset);
        const std::uint64_t to = std::min(end, r.offset + r.size);
        if (from < to) {
            a->sha.update(bytes.subspan(size_t(from - off), size_t(to - from)));
        }
        if (r.offset + r.size <= end) {
            const Sha256 md = a->sha.finish();
            for (const size_t k : a->ids) {
                digest_[k] = md;
            }
        } else {
            if (kept != i) {
                active_[kept] = std::move(active_[i]);
            }
            kept++;
        }
    }
    active_.resize(kept);
}

std::vector<Check> RegionHasher::results() const {
    std::vector<Check> out;
    for (size_t i = 0; i < regions_.size(); i++) {
        out.push_back(hashCheck(regions_[i], i < digest_.size() ? digest_[i] : std::nullopt,
                                "hashed region was not read"));
    }
    return out;
}

std::vector<Check> checkRegionsByReading(ByteSource& src, const std::vector<HashedRegion>& regions) {
    std::vector<std::optional<Sha256>> digest(regions.size());
    const std::vector<size_t> order = bySpan(regions);
    std::vector<std::uint8_t> buf;
    for (size_t k = 0; k < order.size(); k++) {
        const HashedRegion& r = regions[order[k]];
        if (k > 0 && sameSpan(r, regions[order[k - 1]])) {
            digest[order[k]] = digest[order[k - 1]];
            continue;
        }
        Sha256Stream sha;
        bool read = true;
        for (std::uint64_t off = 0; off < r.size && read; off += kPiece) {
            buf.resize(size_t(std::min<std::uint64_t>(kPiece, r.size - off)));
            read = src.readAt(r.offset + off, buf);
            if (read) {
                sha.update(buf);
            }
        }
        if (read) {
            digest[order[k]] = sha.finish();
        }
    }
    std::vector<Check> out;
    for (size_t i = 0; i < regions.size(); i++) {
        out.push_back(hashCheck(regions[i], digest[i], "cannot be read"));
    }
    return out;
}

} // namespace hzn::format
