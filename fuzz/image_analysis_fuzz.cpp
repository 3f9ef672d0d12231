// Fuzz target: the bytes are an image file in any form (a card, a card behind its key area, a partition
// image). Its form is told from its first bytes and it is analysed as the image commands analyse it: every
// region to hash and every file lies inside the card, and hashing the regions as one sequential read goes
// by gives the verdicts that reading each region does.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "cardformat/card_analysis.h"
#include "cardformat/region_hasher.h"
#include "cardformat/source_views.h"

using namespace hzn;
using namespace hzn::format;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    format::MemorySource file(bytes);
    ImageKind kind;
    std::uint64_t keyArea = 0;
    const bool known = sniffImage(std::span(data, std::min<size_t>(size, kSniffSize)), kind, keyArea);
    check(known || (kind == ImageKind::Card && keyArea == 0));
    OffsetSource past(file, keyArea);
    format::ByteSource& card = keyArea != 0 ? static_cast<format::ByteSource&>(past) : file;
    CardAnalysis a;
    std::string err;
    // Bytes in memory always read: the analysis never fails, whatever they hold.
    check(kind == ImageKind::Partition ? analyzePartition(card, a, err) : analyzeCard(card, a, err));
    check(a.kind == kind && a.imageSize == card.size() && !a.checks.empty());
    for (const HashedRegion& r : a.regions) {
        check(format::rangeInside(r.offset, r.size, card.size()));
    }
    for (const PartitionInfo& p : a.partitions) {
        for (const FileInfo& f : p.files) {
            check(p.problem.empty() && format::rangeInside(f.offset, f.size, card.size()));
        }
    }
    const std::vector<Check> read = checkRegionsByReading(card, a.regions);
    RegionHasher hasher(a.regions);
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t off = 0; off < card.size(); off += 4096) {
        chunk.resize(size_t(std::min<std::uint64_t>(4096, card.size() - off)));
        check(card.readAt(off, chunk));
        hasher.feed(off, chunk);
    }
    const std::vector<Check> fed = hasher.results();
    check(read.size() == fed.size() && read.size() == a.regions.size());
    for (size_t i = 0; i < read.size(); i++) {
        check(read[i].what == fed[i].what && read[i].ok == fed[i].ok);
    }
    return 0;
}
