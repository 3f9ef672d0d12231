// What a card image holds and what it claims about itself: the card header's fields checked against each
// other and the image's size, the partitions and their files, and every region whose SHA-256 the headers
// carry (the root partition header, each partition header, each file's hashed region).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardformat/card_header.h"
#include "cardformat/partition_header.h"

namespace cardimages {

/// One verdict: `what` names the header ("header"), the image's size ("size"), the part files ("parts"),
/// the root partition header ("root"), a partition ("secure") or a file ("secure/program.dat").
struct Check {
    std::string what;
    bool ok = false;
    std::string detail; ///< Why it failed ("" when it passed).
};

/// A region of the image that one of the headers hashes.
struct HashedRegion {
    std::string what;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    hzn::format::Sha256 expected{};
};

struct FileInfo {
    std::string name;
    std::uint64_t offset = 0, size = 0;
    std::uint32_t hashedSize = 0;
    bool overlaps = false; ///< Its data shares bytes with another file's.
};

struct PartitionInfo {
    std::string name;
    std::uint64_t offset = 0, size = 0;
    std::uint64_t headerSize = 0;
    std::uint32_t hashedSize = 0;
    std::vector<FileInfo> files;
    std::string problem;   ///< Why its header cannot be read ("" when it can).
    bool overlaps = false; ///< Its data shares bytes with another partition's.
};

enum class SizeState { Trimmed, Untrimmed, Incomplete };

const char* sizeStateName(SizeState s);

/// The certificate at 0x7000: a card's own ("CERT" at its offset 0x100), blanked (all 0xFF), or other bytes.
/// (A usable card header puts the secure area past the certificate, so the image holds it.)
enum class CertificateState { Present, Blanked, Other };

/// "present", "blanked", "other" (form_names.h).
const char* certificateStateName(CertificateState s);

/// What an image holds: a card (card header, root and partitions), or one partition alone (its header at
/// offset 0, as a raw dump of the secure area has it).
enum class ImageKind { Card, Partition };

/// "card image", "partition image": the names output shows.
const char* imageKindName(ImageKind k);

struct CardAnalysis {
    ImageKind kind = ImageKind::Card;
    std::uint64_t keyArea = 0; ///< Bytes in front of the card header in the file (0 or kKeyAreaSize).
    std::optional<hzn::format::CardHeader> header; ///< Unset when the image has no usable card header (and
                                                   ///< for a partition image, which has none).
    std::uint64_t imageSize = 0;
    std::uint64_t dataEnd = 0; ///< (valid data end + 1) media units, in bytes.
    SizeState state = SizeState::Incomplete;
    CertificateState certificate = CertificateState::Other;
    std::vector<PartitionInfo> partitions; ///< In the root header's order.
    std::vector<Check> checks;             ///< Header, size and structure; the hashes are checked later.
    std::vector<HashedRegion> regions;     ///< Regions to hash, in the order of the checks they make.
};

/// Reads the headers (a few small reads) and fills `out`. Returns false only when the image cannot be read
/// at all; a card that is not sound is described by failed checks.
bool analyzeCard(hzn::format::ByteSource& src, CardAnalysis& out, std::string& err);

/// The same for a partition image: one partition named "partition" at offset 0 with its files, checked as
/// the card's partitions are (check "partition" for its header, "partition/FILE" for each file).
bool analyzePartition(hzn::format::ByteSource& src, CardAnalysis& out, std::string& err);

/// Checks the hashed regions from chunks of the image that arrive in increasing offset order: each region
/// is hashed as its bytes go by, so hashing needs no reads of its own, and the bytes that several regions
/// name alike are hashed once.
class RegionHasher {
  public:
    explicit RegionHasher(const std::vector<HashedRegion>& regions);
    ~RegionHasher();
    RegionHasher(const RegionHasher&) = delete;
    RegionHasher& operator=(const RegionHasher&) = delete;

    void feed(std::uint64_t off, std::span<const std::uint8_t> bytes);
    /// One check per region, in the regions' order; a region not (fully) seen fails.
    std::vector<Check> results() const;

  private:
    struct Active;
    const std::vector<HashedRegion>& regions_;
    std::vector<size_t> order_; ///< Region indexes by offset.
    size_t next_ = 0;           ///< Next entry of order_ to activate.
    std::vector<std::unique_ptr<Active>> active_;
    std::vector<std::optional<hzn::format::Sha256>> digest_; ///< Per region, once its bytes went by.
};

/// Checks every region with reads of its own (for when the image is not read whole); the bytes that several
/// regions name alike are read and hashed once.
std::vector<Check> checkRegionsByReading(hzn::format::ByteSource& src,
                                         const std::vector<HashedRegion>& regions);

/// Whether every byte of [from, src.size()) is 0xFF; `progress` is told of every chunk read. Unset on a
/// read error.
std::optional<bool> paddingIsBlank(hzn::format::ByteSource& src, std::uint64_t from,
                                   const std::function<void(std::uint64_t)>& progress);

} // namespace cardimages
