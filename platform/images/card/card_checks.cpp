#include "images/card/card_checks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "cardformat/sha256.h"

namespace cardimages {

using hzn::format::hexString;

namespace {

constexpr size_t kPiece = 1 << 20;
/// Partition headers read in all, the root's included: a card's take a few KiB, and a hostile image's many
/// large headers must not cost unbounded time or memory.
constexpr std::uint64_t kMaxHeaderBytes = 4u << 20;

// Whether the partition header of root entry `e` fits what is left of the header budget, which it then
// takes; else false and why. An unreadable header passes: its parsing says what is wrong with it.
bool withinBudget(hzn::format::ByteSource& src, const hzn::format::PartitionEntry& e, std::uint64_t& budget,
                  std::string& why) {
    std::uint8_t fixed[hzn::format::kHfs0FixedSize];
    if (e.size < sizeof fixed || !src.readAt(e.offset, fixed)) {
        return true;
    }
    const std::uint64_t size =
        hzn::format::kHfs0FixedSize +
        std::uint64_t(hzn::format::le32(fixed + hzn::format::kHfs0CountAt)) * hzn::format::kHfs0EntrySize +
        hzn::format::le32(fixed + hzn::format::kHfs0StringTableSizeAt);
    if (size > budget) {
        why = "partition header of " + std::to_string(size) +
              " bytes not read: the partition headers exceed " + std::to_string(kMaxHeaderBytes) +
              " bytes in all";
        return false;
    }
    budget -= size;
    return true;
}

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
std::vector<std::string> headerProblems(const hzn::format::CardHeader& h, std::uint64_t imageSize,
                                        std::uint64_t dataEnd) {
    std::vector<std::string> p;
    const hzn::format::CardSizeCode* code = hzn::format::findCardSizeCode(h.cardSize);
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
    if (h.rootOffset < hzn::format::kCertOffset + hzn::format::kCertSize ||
        h.rootSize < hzn::format::kHfs0FixedSize ||
        !hzn::format::rangeInside(h.rootOffset, h.rootSize, h.secureAreaOffset())) {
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
std::vector<size_t> overlapping(const std::vector<hzn::format::PartitionEntry>& entries) {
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

std::string overlapDetail(const hzn::format::PartitionEntry& e, const std::string& other) {
    return "its data (offset " + hexString(e.offset) + ", size " + hexString(e.size) + ") overlaps that of " +
           other + "; each entry must have bytes of its own";
}

void addRegion(CardAnalysis& a, std::string what, std::uint64_t off, std::uint64_t size,
               const hzn::format::Sha256& expected) {
    if (!hzn::format::rangeInside(off, size, a.imageSize)) {
        a.checks.push_back({what, false,
                            "hashed region (offset " + hexString(off) + ", size " + hexString(size) +
                                ") runs past the end of the image"});
        return;
    }
    a.regions.push_back({std::move(what), off, size, expected});
}

// The files of partition `partition` into `p`, with their checks: a file whose data overlaps another's
// fails; the others are hashed when `hash`.
void addFiles(CardAnalysis& a, const std::string& partition,
              const std::vector<hzn::format::PartitionEntry>& files, bool hash, PartitionInfo& p) {
    const std::vector<size_t> overlap = overlapping(files);
    for (size_t k = 0; k < files.size(); k++) {
        const hzn::format::PartitionEntry& f = files[k];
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

bool analyzeCard(hzn::format::ByteSource& src, CardAnalysis& a, std::string& err) {
    a = CardAnalysis{};
    a.imageSize = src.size();
    hzn::format::CardHeader h;
    std::string why;
    if (!hzn::format::parseCardHeader(src, h, why)) {
        if (src.size() >= hzn::format::kCardHeaderSize) {
            std::vector<std::uint8_t> probe(hzn::format::kCardHeaderSize);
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
    a.dataEnd = (std::uint64_t(h.validDataEnd) + 1) * hzn::format::kMediaUnit;
    a.state = a.imageSize < a.dataEnd    ? SizeState::Incomplete
              : a.imageSize == a.dataEnd ? SizeState::Trimmed
                                         : SizeState::Untrimmed;
    if (hzn::format::rangeInside(hzn::format::kCertOffset, hzn::format::kCertSize, a.imageSize)) {
        std::vector<std::uint8_t> cert(hzn::format::kCertSize);
        if (!src.readAt(hzn::format::kCertOffset, cert)) {
            err = "cannot read the certificate";
            return false;
        }
        a.certificate = allFF(cert) ? CertificateState::Blanked
                        : std::memcmp(cert.data() + hzn::format::kCertMagicAt, hzn::format::kCertMagic,
                                      sizeof hzn::format::kCertMagic) == 0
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

    if (!hzn::format::rangeInside(h.rootOffset, h.rootSize, a.imageSize)) {
        a.checks.push_back({"root", false, "root partition header lies outside the image"});
    } else if (h.rootSize > kMaxHeaderBytes) {
        // What is kept of each partition grows with their count: the budget bounds the memory too.
        a.checks.push_back({"root", false,
                            "root partition header of " + std::to_string(h.rootSize) +
                                " bytes not read: the partition headers may take " +
                                std::to_string(kMaxHeaderBytes) + " bytes in all"});
    } else {
        hzn::format::PartitionHeader root;
        if (!hzn::format::parsePartitionHeader(src, h.rootOffset, a.imageSize - h.rootOffset, h.rootSize,
                                               false, root, why)) {
            a.checks.push_back({"root", false, why});
        } else {
            addRegion(a, "root", h.rootOffset, h.rootSize, h.rootHash);
            std::uint64_t budget = kMaxHeaderBytes - h.rootSize;
            bool secureSeen = false;
            const std::vector<size_t> overlap = overlapping(root.entries);
            for (size_t i = 0; i < root.entries.size(); i++) {
                const hzn::format::PartitionEntry& e = root.entries[i];
                PartitionInfo p{e.name, e.offset, e.size, 0, e.hashedSize, {}, "", false};
                if (e.name == "secure") {
                    secureSeen = true;
                    if (e.offset != h.secureAreaOffset()) {
                        problems.push_back("the secure partition starts at " + hexString(e.offset) +
                                           ", not at the secure area start " +
                                           hexString(h.secureAreaOffset()));
                    }
                }
                // A partition that shares bytes with another fails, and neither its header nor its files
                // are hashed: bytes named many times would be hashed as often.
                const bool shared = overlap[i] != kNone;
                p.overlaps = shared;
                if (shared) {
                    a.checks.push_back({e.name, false, overlapDetail(e, root.entries[overlap[i]].name)});
                }
                hzn::format::PartitionHeader ph;
                if (!withinBudget(src, e, budget, why) ||
                    !hzn::format::parsePartitionHeader(src, e.offset, e.size, e.size, true, ph, why)) {
                    p.problem = why;
                    a.checks.push_back({e.name, false, why});
                } else {
                    p.headerSize = ph.headerSize;
                    // The files' hashes are the header's: they vouch for nothing unless the root's hash
                    // covers the whole header.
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
    }
    if (!problems.empty()) {
        a.checks[headerCheck] = {"header", false, joined(problems)};
    }
    return true;
}

bool analyzePartition(hzn::format::ByteSource& src, CardAnalysis& a, std::string& err) {
    a = CardAnalysis{};
    a.kind = ImageKind::Partition;
    a.imageSize = src.size();
    PartitionInfo p{"partition", 0, a.imageSize, 0, 0, {}, "", false};
    hzn::format::PartitionHeader ph;
    std::string why;
    // The one header takes the budget the card's partition headers share.
    if (!hzn::format::parsePartitionHeader(src, 0, a.imageSize, kMaxHeaderBytes, true, ph, why)) {
        if (a.imageSize >= hzn::format::kHfs0FixedSize) {
            std::uint8_t probe[hzn::format::kHfs0FixedSize];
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

// ---- Region hashing ----

namespace {

using Ctx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

Ctx newSha256() {
    Ctx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    return ctx;
}

hzn::format::Sha256 finish(EVP_MD_CTX* ctx) {
    hzn::format::Sha256 md{};
    unsigned int len = 0;
    std::uint8_t out[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(ctx, out, &len);
    std::memcpy(md.data(), out, std::min<size_t>(len, md.size()));
    return md;
}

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

Check hashCheck(const HashedRegion& r, std::optional<hzn::format::Sha256> got, const char* unread) {
    const bool ok = got && *got == r.expected;
    return {r.what, ok, ok ? "" : got ? "SHA-256 differs from the header's" : unread};
}

} // namespace

struct RegionHasher::Active {
    size_t first = 0, last = 0; ///< The entries of order_ that name these bytes.
    Ctx ctx = newSha256();
};

RegionHasher::RegionHasher(const std::vector<HashedRegion>& regions)
    : regions_(regions), order_(bySpan(regions)), digest_(regions.size()) {
    // Empty regions need no bytes (one may lie at the very end of the image, where no chunk begins).
    const hzn::format::Sha256 empty = hzn::format::sha256({});
    std::erase_if(order_, [&](size_t i) {
        if (regions_[i].size == 0) {
            digest_[i] = empty;
            return true;
        }
        return false;
    });
}

RegionHasher::~RegionHasher() = default;

void RegionHasher::feed(std::uint64_t off, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = off + bytes.size();
    while (next_ < order_.size() && regions_[order_[next_]].offset < end) {
        auto a = std::make_unique<Active>();
        a->first = next_;
        while (next_ + 1 < order_.size() &&
               sameSpan(regions_[order_[next_ + 1]], regions_[order_[a->first]])) {
            next_++;
        }
        a->last = next_++;
        active_.push_back(std::move(a));
    }
    // The regions still open move down over those finished, in one pass: a chunk may end many of them.
    size_t kept = 0;
    for (size_t i = 0; i < active_.size(); i++) {
        Active* a = active_[i].get();
        const HashedRegion& r = regions_[order_[a->first]];
        const std::uint64_t from = std::max(off, r.offset);
        const std::uint64_t to = std::min(end, r.offset + r.size);
        if (from < to) {
            EVP_DigestUpdate(a->ctx.get(), bytes.data() + (from - off), to - from);
        }
        if (r.offset + r.size <= end) {
            const hzn::format::Sha256 md = finish(a->ctx.get());
            for (size_t k = a->first; k <= a->last; k++) {
                digest_[order_[k]] = md;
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
        out.push_back(hashCheck(regions_[i], digest_[i], "hashed region was not read"));
    }
    return out;
}

std::vector<Check> checkRegionsByReading(hzn::format::ByteSource& src,
                                         const std::vector<HashedRegion>& regions) {
    std::vector<std::optional<hzn::format::Sha256>> digest(regions.size());
    const std::vector<size_t> order = bySpan(regions);
    std::vector<std::uint8_t> buf;
    for (size_t k = 0; k < order.size(); k++) {
        const HashedRegion& r = regions[order[k]];
        if (k > 0 && sameSpan(r, regions[order[k - 1]])) {
            digest[order[k]] = digest[order[k - 1]];
            continue;
        }
        Ctx ctx = newSha256();
        bool read = true;
        for (std::uint64_t off = 0; off < r.size && read; off += kPiece) {
            buf.resize(size_t(std::min<std::uint64_t>(kPiece, r.size - off)));
            read = src.readAt(r.offset + off, buf);
            EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
        }
        if (read) {
            digest[order[k]] = finish(ctx.get());
        }
    }
    std::vector<Check> out;
    for (size_t i = 0; i < regions.size(); i++) {
        out.push_back(hashCheck(regions[i], digest[i], "cannot be read"));
    }
    return out;
}

std::optional<bool> paddingIsBlank(hzn::format::ByteSource& src, std::uint64_t from,
                                   const std::function<void(std::uint64_t)>& progress) {
    std::vector<std::uint8_t> buf;
    for (std::uint64_t off = from; off < src.size(); off += kPiece) {
        buf.resize(size_t(std::min<std::uint64_t>(kPiece, src.size() - off)));
        if (!src.readAt(off, buf)) {
            return std::nullopt;
        }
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
