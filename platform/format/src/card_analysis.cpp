#include "cardformat/card_analysis.h"

#include <algorithm>
#include <cstring>

#include "cardformat/card_partitions.h"

namespace hzn::format {

namespace {

/// Partition headers read in all, the root's included: a card's take a few KiB, and a hostile image's many
/// large headers must not cost unbounded time or memory.
constexpr std::uint64_t kMaxHeaderBytes = 4u << 20;

bool allFF(std::span<const std::uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0xFF; });
}

std::string joined(const std::vector<std::string>& problems) {
    std::string s;
    for (const std::string& p : problems) {
        s += (s.empty() ? "" : "; ") + p;
    }
    return s;
}

// The card header's fields against each other and against the image.
std::vector<std::string> headerProblems(const CardHeader& h, std::uint64_t imageSize, std::uint64_t dataEnd) {
    std::vector<std::string> p;
    const CardSizeCode* code = findCardSizeCode(h.cardSize);
    if (code == nullptr) {
        p.push_back("unknown card size code " + hexString(h.cardSize));
    } else if (dataEnd > code->fullImageSize) {
        p.push_back("valid data end " + hexString(dataEnd) + " lies beyond the full image of a " +
                    code->name + " card (" + hexString(code->fullImageSize) + ")");
    } else if (imageSize > code->capacity) {
        p.push_back("image of " + std::to_string(imageSize) + " bytes is larger than a " + code->name +
                    " card");
    }
    if (dataEnd <= h.secureAreaOffset()) {
        p.push_back("valid data end " + hexString(dataEnd) + " lies before the secure area start " +
                    hexString(h.secureAreaOffset()));
    }
    if (h.rootOffset < kCertOffset + kCertSize || h.rootSize < kHfs0FixedSize ||
        !rangeInside(h.rootOffset, h.rootSize, h.secureAreaOffset())) {
        p.push_back("root partition header (offset " + hexString(h.rootOffset) + ", size " +
                    hexString(h.rootSize) + ") does not lie between the certificate and the secure area");
    }
    return p;
}

constexpr size_t kNone = ~size_t(0);

// For each entry of one partition header, the index of another entry whose data shares a byte with its
// own, or kNone. Empty data holds no byte and overlaps nothing, wherever it lies; two entries of the same
// data overlap. One pass by offset, keeping the entry that reaches furthest so far: an entry that begins
// before that end overlaps it.
std::vector<size_t> overlapping(const std::vector<PartitionEntry>& entries) {
    std::vector<size_t> other(entries.size(), kNone);
    std::vector<size_t> order;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].size != 0) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return entries[x].offset < entries[y].offset; });
    size_t furthest = kNone;
    std::uint64_t reach = 0;
    for (const size_t i : order) {
        // The parser checked that the data lies inside the image or the address space: no overflow.
        const std::uint64_t end = entries[i].offset + entries[i].size;
        if (furthest != kNone && entries[i].offset < reach) {
            other[i] = furthest;
            if (other[furthest] == kNone) {
                other[furthest] = i;
            }
        }
        if (furthest == kNone || end > reach) {
            furthest = i;
            reach = end;
        }
    }
    return other;
}

std::string overlapDetail(const PartitionEntry& e, const std::string& other) {
    return "its data (offset " + hexString(e.offset) + ", size " + hexString(e.size) + ") overlaps that of " +
           other + "; each entry must have bytes of its own";
}

void addRegion(CardAnalysis& a, std::string what, std::uint64_t off, std::uint64_t size,
               const Sha256& expected) {
    if (!rangeInside(off, size, a.imageSize)) {
        a.checks.push_back({what, false,
                            "hashed region (offset " + hexString(off) + ", size " + hexString(size) +
                                ") runs past the end of the image"});
        return;
    }
    a.regions.push_back({std::move(what), off, size, expected});
}

// The files of partition `partition` into `p`, with their checks: a file whose data overlaps another's
// fails; the others are hashed when `hash`.
void addFiles(CardAnalysis& a, const std::string& partition, const std::vector<PartitionEntry>& files,
              bool hash, PartitionInfo& p) {
    const std::vector<size_t> overlap = overlapping(files);
    for (size_t k = 0; k < files.size(); k++) {
        const PartitionEntry& f = files[k];
        p.files.push_back({f.name, f.offset, f.size, f.hashedSize, false});
        const std::string what = partition + "/" + f.name;
        if (f.hashedSize > f.size) {
            a.checks.push_back({what, false, "hashed region larger than the file"});
        } else if (overlap[k] != kNone) {
            p.files.back().overlaps = true;
            a.checks.push_back({what, false, overlapDetail(f, partition + "/" + files[overlap[k]].name)});
        } else if (f.size != 0 && f.hashedSize == 0) {
            // Nothing vouches for a byte of it.
            a.checks.push_back({what, false, "no bytes of it are hashed (hashed size 0)"});
        } else if (hash) {
            addRegion(a, what, f.offset, f.hashedSize, f.hash);
        }
    }
}

} // namespace

bool analyzeCard(ByteSource& src, CardAnalysis& a, std::string& err) {
    a = CardAnalysis{};
    a.imageSize = src.size();
    CardHeader h;
    std::string why;
    if (!parseCardHeader(src, h, why)) {
        if (src.size() >= kCardHeaderSize) {
            std::vector<std::uint8_t> probe(kCardHeaderSize);
            if (!src.readAt(0, probe)) {
                err = "cannot read the card header";
                return false;
            }
        }
        a.checks.push_back({"header", false, why});
        return true;
    }
    a.header = h;
    // Valid data end counts media units from 0: the data ends after unit validDataEnd.
    a.dataEnd = (std::uint64_t(h.validDataEnd) + 1) * kMediaUnit;
    a.state = a.imageSize < a.dataEnd    ? SizeState::Incomplete
              : a.imageSize == a.dataEnd ? SizeState::Trimmed
                                         : SizeState::Untrimmed;
    if (rangeInside(kCertOffset, kCertSize, a.imageSize)) {
        std::vector<std::uint8_t> cert(kCertSize);
        if (!src.readAt(kCertOffset, cert)) {
            err = "cannot read the certificate";
            return false;
        }
        a.certificate = allFF(cert) ? CertificateState::Blanked
                        : std::memcmp(cert.data() + kCertMagicAt, kCertMagic, sizeof kCertMagic) == 0
                            ? CertificateState::Present
                            : CertificateState::Other;
    }

    std::vector<std::string> problems = headerProblems(h, a.imageSize, a.dataEnd);
    const size_t headerCheck = a.checks.size();
    a.checks.push_back({"header", true, ""});
    if (a.state == SizeState::Incomplete) {
        a.checks.push_back({"size", false,
                            "image ends at " + std::to_string(a.imageSize) +
                                " bytes, before the valid data end (" + std::to_string(a.dataEnd) +
                                " bytes): incomplete"});
    }

    CardPartitions walk(src, h, kMaxHeaderBytes);
    if (walk.state() == CardPartitions::RootState::Outside) {
        a.checks.push_back({"root", false, "root partition header lies outside the image"});
    } else if (walk.state() != CardPartitions::RootState::Read) {
        a.checks.push_back({"root", false, walk.problem()});
    } else {
        addRegion(a, "root", h.rootOffset, h.rootSize, h.rootHash);
        bool secureSeen = false;
        const std::vector<PartitionEntry>& entries = walk.entries();
        const std::vector<size_t> overlap = overlapping(entries);
        for (size_t i = 0; i < entries.size(); i++) {
            const PartitionEntry& e = entries[i];
            PartitionInfo p{e.name, e.offset, e.size, 0, e.hashedSize, {}, "", false};
            if (e.name == "secure") {
                secureSeen = true;
                if (e.offset != h.secureAreaOffset()) {
                    problems.push_back("the secure partition starts at " + hexString(e.offset) +
                                       ", not at the secure area start " + hexString(h.secureAreaOffset()));
                }
            }
            // A partition that shares bytes with another fails, and neither its header nor its files are
            // hashed: bytes named many times would be hashed as often.
            const bool shared = overlap[i] != kNone;
            p.overlaps = shared;
            if (shared) {
                a.checks.push_back({e.name, false, overlapDetail(e, entries[overlap[i]].name)});
            }
            PartitionHeader ph;
            if (!walk.readPartition(e, ph, why)) {
                p.problem = why;
                a.checks.push_back({e.name, false, why});
            } else {
                p.headerSize = ph.headerSize;
                // The files' hashes are the header's: they vouch for nothing unless the root's hash covers
                // the whole header.
                const bool covered = e.hashedSize >= ph.headerSize;
                if (e.hashedSize > e.size) {
                    a.checks.push_back({e.name, false, "hashed region larger than the partition"});
                } else if (!covered) {
                    a.checks.push_back({e.name, false,
                                        "partition header of " + std::to_string(ph.headerSize) +
                                            " bytes not covered by the root's hash (hashed size " +
                                            std::to_string(e.hashedSize) + ")"});
                } else if (!shared) {
                    addRegion(a, e.name, e.offset, e.hashedSize, e.hash);
                }
                addFiles(a, e.name, ph.entries, !shared && covered && e.hashedSize <= e.size, p);
            }
            a.partitions.push_back(std::move(p));
        }
        if (!secureSeen) {
            problems.push_back("no secure partition");
        }
    }
    if (!problems.empty()) {
        a.checks[headerCheck] = {"header", false, joined(problems)};
    }
    return true;
}

bool analyzePartition(ByteSource& src, CardAnalysis& a, std::string& err) {
    a = CardAnalysis{};
    a.kind = ImageKind::Partition;
    a.imageSize = src.size();
    PartitionInfo p{"partition", 0, a.imageSize, 0, 0, {}, "", false};
    PartitionHeader ph;
    std::string why;
    // The one header takes the budget the card's partition headers share.
    if (!parsePartitionHeader(src, 0, a.imageSize, kMaxHeaderBytes, true, ph, why)) {
        if (a.imageSize >= kHfs0FixedSize) {
            std::uint8_t probe[kHfs0FixedSize];
            if (!src.readAt(0, probe)) {
                err = "cannot read the partition header";
                return false;
            }
        }
        p.problem = why;
        a.checks.push_back({p.name, false, why});
    } else {
        p.headerSize = ph.headerSize;
        a.checks.push_back({p.name, true, ""});
        addFiles(a, p.name, ph.entries, true, p);
    }
    a.partitions.push_back(std::move(p));
    return true;
}

} // namespace hzn::format
