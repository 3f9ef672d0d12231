// What a card image holds and what it claims about itself: the card header's fields checked against each
// other and the image's size, the partitions and their files, and every region whose SHA-256 the headers
// carry (the root partition header, each partition header, each file's hashed region).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "cardformat/card_header.h"
#include "cardformat/image_kind.h"
#include "cardformat/partition_header.h"

namespace hzn::format {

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
    Sha256 expected{};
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

/// The certificate at 0x7000: a card's own ("CERT" at its offset 0x100), blanked (all 0xFF), or other bytes.
/// (A usable card header puts the secure area past the certificate, so the image holds it.)
enum class CertificateState { Present, Blanked, Other };

struct CardAnalysis {
    ImageKind kind = ImageKind::Card;
    std::uint64_t keyArea = 0;        ///< Bytes in front of the card header in the file (0 or kKeyAreaSize).
    std::optional<CardHeader> header; ///< Unset when the image has no usable card header (and for a
                                      ///< partition image, which has none).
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
bool analyzeCard(ByteSource& src, CardAnalysis& out, std::string& err);

/// The same for a partition image: one partition named "partition" at offset 0 with its files, checked as
/// the card's partitions are (check "partition" for its header, "partition/FILE" for each file).
bool analyzePartition(ByteSource& src, CardAnalysis& out, std::string& err);

} // namespace hzn::format
