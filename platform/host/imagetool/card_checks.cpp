/*
 * Checks a card image in two stages: what its headers say, then whether the SHA-256 hashes in them
 * match the bytes. analyzeCard does the first, turning structural faults into failed checks and
 * collecting the regions still to be hashed. Such a list then goes either to RegionHasher, which
 * is fed the image in chunks while something else reads it, or to checkRegionsByReading, which
 * reads each region itself. Both give one check per region, in the list's order. paddingIsBlank
 * stands apart and tests the bytes from a given offset to the end of the image.
 */
#include "host/imagetool/card_checks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "os/media/sha256.h"

namespace hzn::host::imagetool {

namespace media = os::media;
using media::hexString;

namespace {

// Bytes read at a time (1 MiB) when hashing regions or scanning padding, so that memory use does
// not grow with the image.
constexpr size_t kPiece = 1 << 20;
/// Partition headers read in all, the root's included: a card's take a few KiB, and a hostile image's many
/// large headers must not cost unbounded time or memory.
constexpr u64 kMaxHeaderBytes = 4u << 20;

// Whether the partition header of root entry `e` fits what is left of the header budget, which it then
// takes; else false and why. An unreadable header passes: its parsing says what is wrong with it.
bool withinBudget(media::ByteSource& src, const media::PartitionEntry& e, u64& budget, std::string& why) {
    u8 fixed[media::kHfs0FixedSize];
    if (e.size < sizeof fixed || !src.readAt(e.offset, fixed)) {
        return true;
    }
    // The count is widened to 64 bits before the multiplication, so even the largest 32-bit count
    // cannot wrap to a small size that would slip under the budget.
    const u64 size = media::kHfs0FixedSize +
                     u64(media::le32(fixed + media::kHfs0CountAt)) * media::kHfs0EntrySize +
                     media::le32(fixed + media::kHfs0StringTableSizeAt);
    // A refused header takes nothing from the budget, so a smaller one after it can still be read.
    if (size > budget) {
        why = "partition header of " + std::to_string(size) +
              " bytes not read: the partition headers exceed " + std::to_string(kMaxHeaderBytes) +
              " bytes in all";
        return false;
    }
    budget -= size;
    return true;
}

bool allFF(std::span<const u8> b) {
    return std::all_of(b.begin(), b.end(), [](u8 v) { return v == 0xFF; });
}

std::string joined(const std::vector<std::string>& problems) {
    std::string s;
    for (const std::string& p : problems) {
        s += (s.empty() ? "" : "; ") + p;
    }
    return s;
}

// The card header's fields against each other and against the image.
std::vector<std::string> headerProblems(const media::CardHeader& h, u64 imageSize, u64 dataEnd) {
    std::vector<std::string> p;
    const media::CardSizeCode* code = media::findCardSizeCode(h.cardSize);
    if (code == nullptr) {
        p.push_back("unknown card size code " + hexString(h.cardSize));
    } else if (dataEnd > code->capacity) {
        p.push_back("valid data end " + hexString(dataEnd) + " lies beyond the capacity of a " + code->name +
                    " card");
    } else if (imageSize > code->capacity) {
        p.push_back("image of " + std::to_string(imageSize) + " bytes is larger than a " + code->name +
                    " card");
    }
    // Equality counts as a problem as well: the secure area would then hold no valid data.
    if (dataEnd <= h.secureAreaOffset()) {
        p.push_back("valid data end " + hexString(dataEnd) + " lies before the secure area start " +
                    hexString(h.secureAreaOffset()));
    }
    if (h.rootOffset < media::kCertOffset + media::kCertSize || h.rootSize < media::kHfs0FixedSize ||
        !media::rangeInside(h.rootOffset, h.rootSize, h.secureAreaOffset())) {
        p.push_back("root partition header (offset " + hexString(h.rootOffset) + ", size " +
                    hexString(h.rootSize) + ") does not lie between the certificate and the secure area");
    }
    return p;
}

void addRegion(CardAnalysis& a, std::string what, u64 off, u64 size, const media::Sha256& expected) {
    // A region that does not fit becomes a failed check at once and never enters the list, so the
    // offset plus size of a listed region stays within the image and cannot wrap when it is
    // hashed.
    if (!media::rangeInside(off, size, a.imageSize)) {
        a.checks.push_back({what, false,
                            "hashed region (offset " + hexString(off) + ", size " + hexString(size) +
                                ") runs past the end of the image"});
        return;
    }
    a.regions.push_back({std::move(what), off, size, expected});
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

const char* certificateStateName(CertificateState s) {
    switch (s) {
    case CertificateState::Present:
        return "present";
    case CertificateState::Blanked:
        return "blanked";
    case CertificateState::Other:
        break;
    }
    return "other";
}

// Returns false only when reading fails, with the reason in err. A malformed image still gives
// true, its faults being failed checks in the analysis.
bool analyzeCard(media::ByteSource& src, CardAnalysis& a, std::string& err) {
    a = CardAnalysis{};
    a.imageSize = src.size();
    media::CardHeader h;
    std::string why;
    if (!media::parseCardHeader(src, h, why)) {
        // A failed parse may mean bad contents or a failed read. Reading the same bytes again
        // tells them apart: if that fails too, it is an error and not a finding. An image shorter
        // than a header needs no probe, being malformed in any case.
        if (src.size() >= media::kCardHeaderSize) {
            std::vector<u8> probe(media::kCardHeaderSize);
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
    a.dataEnd =
        h.validDataEnd >= (~u64(0) / media::kMediaUnit) ? ~u64(0) : (h.validDataEnd + 1) * media::kMediaUnit;
    a.state = a.imageSize < a.dataEnd    ? SizeState::Incomplete
              : a.imageSize == a.dataEnd ? SizeState::Trimmed
                                         : SizeState::Untrimmed;
    // In an image too short to hold the certificate, the state keeps the default it got from the
    // reset above.
    if (media::rangeInside(media::kCertOffset, media::kCertSize, a.imageSize)) {
        std::vector<u8> cert(media::kCertSize);
        if (!src.readAt(media::kCertOffset, cert)) {
            err = "cannot read the certificate";
            return false;
        }
        a.certificate =
            allFF(cert) ? CertificateState::Blanked
            : std::memcmp(cert.data() + media::kCertMagicAt, media::kCertMagic, sizeof media::kCertMagic) == 0
                ? CertificateState::Present
                : CertificateState::Other;
    }

    std::vector<std::string> problems = headerProblems(h, a.imageSize, a.dataEnd);
    // The header's check takes its place first but is settled last, since the partition walk below
    // can still add problems. It is kept by index because later push_backs may move the vector's
    // elements.
    const size_t headerCheck = a.checks.size();
    a.checks.push_back({"header", true, ""});
    if (a.state == SizeState::Incomplete) {
        a.checks.push_back({"size", false,
                            "image ends at " + std::to_string(a.imageSize) +
                                " bytes, before the valid data end (" + std::to_string(a.dataEnd) +
                                " bytes): incomplete"});
    }

    if (!media::rangeInside(h.rootOffset, h.rootSize, a.imageSize)) {
        a.checks.push_back({"root", false, "root partition header lies outside the image"});
    } else {
        media::PartitionHeader root;
        // The range check above guarantees that the root offset is not past the image's end, so
        // this subtraction cannot wrap.
        if (!media::parsePartitionHeader(src, h.rootOffset, a.imageSize - h.rootOffset, h.rootSize, false,
                                         root, why)) {
            a.checks.push_back({"root", false, why});
        } else {
            addRegion(a, "root", h.rootOffset, h.rootSize, h.rootHash);
            // The root header counts against the budget first: one of 512 bytes leaves 4193792 of
            // 4194304. The min stops the subtraction from wrapping when the root alone is larger,
            // which leaves 0.
            u64 budget = kMaxHeaderBytes - std::min(kMaxHeaderBytes, h.rootSize);
            bool secureSeen = false;
            for (const media::PartitionEntry& e : root.entries) {
                PartitionInfo p{e.name, e.offset, e.size, 0, e.hashedSize, {}, ""};
                if (e.name == "secure") {
                    secureSeen = true;
                    if (e.offset != h.secureAreaOffset()) {
                        problems.push_back("the secure partition starts at " + hexString(e.offset) +
                                           ", not at the secure area start " +
                                           hexString(h.secureAreaOffset()));
                    }
                }
                media::PartitionHeader ph;
                // The budget is asked first, so an oversized header is never parsed. Whichever of
                // the two calls fails has put its reason in why.
                if (!withinBudget(src, e, budget, why) ||
                    !media::parsePartitionHeader(src, e.offset, e.size, e.size, true, ph, why)) {
                    // The partition is still listed, with its problem, a header size of 0 and no
                    // files, and the walk goes on to the next one.
                    p.problem = why;
                    a.checks.push_back({e.name, false, why});
                } else {
                    p.headerSize = ph.headerSize;
                    // Hashing past the partition's end would take in bytes that are not its own,
                    // so the mismatch is reported and no region is added.
                    if (e.hashedSize > e.size) {
                        a.checks.push_back({e.name, false, "hashed region larger than the partition"});
                    } else {
                        addRegion(a, e.name, e.offset, e.hashedSize, e.hash);
                    }
                    for (const media::PartitionEntry& f : ph.entries) {
                        p.files.push_back({f.name, f.offset, f.size, f.hashedSize});
                        const std::string what = e.name + "/" + f.name;
                        if (f.hashedSize > f.size) {
                            a.checks.push_back({what, false, "hashed region larger than the file"});
                        } else {
                            addRegion(a, what, f.offset, f.hashedSize, f.hash);
                        }
                    }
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

// ---- Region hashing ----

struct RegionHasher::Active {
    // A region whose hashing has begun but not ended, with its own running SHA-256, so that
    // overlapping regions can be hashed from the same chunks.
    explicit Active(size_t r) : region(r) {}
    size_t region;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Prepares the order in which feed starts the regions. The order and the verdicts hold indexes
// into the region list, which itself is not reordered.
RegionHasher::RegionHasher(const std::vector<HashedRegion>& regions)
    : regions_(regions), order_(regions.size()), verdict_(regions.size()) {
    std::iota(order_.begin(), order_.end(), size_t(0));
    // Empty regions need no bytes (one may lie at the very end of the image, where no chunk begins).
    const media::Sha256 empty = media::sha256({});
    std::erase_if(order_, [&](size_t i) {
        if (regions_[i].size == 0) {
            verdict_[i] = regions_[i].expected == empty;
            return true;
        }
        return false;
    });
    // feed stops at the first region that starts beyond its chunk, which is right only when the
    // regions are sorted by offset.
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t x, size_t y) { return regions_[x].offset < regions_[y].offset; });
}

// Defined here because Active is complete only in this file, and destroying the active regions
// needs the whole type.
RegionHasher::~RegionHasher() = default;

// Chunks must come in ascending order without gaps or overlaps, since a digest depends on the
// order of its bytes. Example: for a region at 100 of size 50 and chunks of 64 bytes, the first
// chunk does nothing, the second (64 to 128) starts the region and gives it 28 bytes from index
// 36, and the third gives it the last 22 and settles the verdict.
void RegionHasher::feed(u64 off, std::span<const u8> bytes) {
    const u64 end = off + bytes.size();
    while (next_ < order_.size() && regions_[order_[next_]].offset < end) {
        auto a = std::make_unique<Active>(order_[next_++]);
        EVP_DigestInit_ex(a->ctx.get(), EVP_sha256(), nullptr);
        active_.push_back(std::move(a));
    }
    for (size_t i = 0; i < active_.size();) {
        Active* a = active_[i].get();
        const HashedRegion& r = regions_[a->region];
        const u64 from = std::max(off, r.offset);
        const u64 to = std::min(end, r.offset + r.size);
        // Without this test, a chunk holding none of the region's bytes would make the unsigned
        // length wrap.
        if (from < to) {
            EVP_DigestUpdate(a->ctx.get(), bytes.data() + (from - off), to - from);
        }
        if (r.offset + r.size <= end) {
            u8 md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_DigestFinal_ex(a->ctx.get(), md, &len);
            verdict_[a->region] = len == r.expected.size() && std::memcmp(md, r.expected.data(), len) == 0;
            // Erasing moves the next active region to index i, so i advances only when nothing was
            // erased.
            active_.erase(active_.begin() + long(i));
        } else {
            i++;
        }
    }
}

std::vector<Check> RegionHasher::results() const {
    std::vector<Check> out;
    for (size_t i = 0; i < regions_.size(); i++) {
        // A verdict has three states: matched, differed, or never set because the chunks did not
        // reach the region's end. The last also counts as failed, with its own message.
        const bool ok = verdict_[i].value_or(false);
        out.push_back({regions_[i].what, ok,
                       ok            ? ""
                       : verdict_[i] ? "SHA-256 differs from the header's"
                                     : "hashed region was not read"});
    }
    return out;
}

// Regions may come in any order here, as each is read on its own; bytes shared by two regions are
// read twice. An empty region reads nothing and is compared with the hash of no bytes.
std::vector<Check> checkRegionsByReading(media::ByteSource& src, const std::vector<HashedRegion>& regions) {
    std::vector<Check> out;
    std::vector<u8> buf;
    for (const HashedRegion& r : regions) {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        bool read = true;
        for (u64 off = 0; off < r.size && read; off += kPiece) {
            // The last piece is cut to what remains: a region of 2.5 MiB is read as 1, 1 and 0.5
            // MiB.
            buf.resize(size_t(std::min<u64>(kPiece, r.size - off)));
            read = src.readAt(r.offset + off, buf);
            EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
        }
        u8 md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx.get(), md, &len);
        // After a failed read the digest has taken a buffer of no meaning, so the read flag must
        // be tested along with the hash.
        const bool ok = read && len == r.expected.size() && std::memcmp(md, r.expected.data(), len) == 0;
        out.push_back({r.what, ok, ok ? "" : read ? "SHA-256 differs from the header's" : "cannot be read"});
    }
    return out;
}

// Gives true when each byte from the offset on is 0xFF, false at the first piece with another
// byte, and nothing when a read fails. An offset at or past the image's end gives true, there
// being no padding to test.
std::optional<bool> paddingIsBlank(media::ByteSource& src, u64 from,
                                   const std::function<void(u64)>& progress) {
    std::vector<u8> buf;
    for (u64 off = from; off < src.size(); off += kPiece) {
        buf.resize(size_t(std::min<u64>(kPiece, src.size() - off)));
        if (!src.readAt(off, buf)) {
            return std::nullopt;
        }
        // Progress counts bytes read, not bytes found blank, so the piece that ends the scan with
        // false is included and those after it are not.
        if (progress) {
            progress(buf.size());
        }
        if (!allFF(buf)) {
            return false;
        }
    }
    return true;
}

} // namespace hzn::host::imagetool
