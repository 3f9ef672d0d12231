// The SHA-256 checks of the regions a card's headers hash: from the bytes of a sequential read as they go
// by, or with reads of their own.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cardformat/card_analysis.h"

namespace hzn::format {

/// Checks the hashed regions from chunks of the image that arrive in increasing offset order: each region
/// is hashed as its bytes go by, so hashing needs no reads of its own, and the bytes that several regions
/// name alike are hashed once. Throws DigestError when libcrypto fails.
class RegionHasher {
  public:
    explicit RegionHasher(const std::vector<HashedRegion>& regions);
    ~RegionHasher();
    RegionHasher(const RegionHasher&) = delete;
    RegionHasher& operator=(const RegionHasher&) = delete;

    void feed(std::uint64_t off, std::span<const std::uint8_t> bytes);
    /// Takes region `index`, one added to the regions after the hasher was made (as a header read in the
    /// same pass names it). A region that begins before the end of the bytes fed needs `before`, its bytes
    /// from its offset up to there (or to its end), kept by the caller; without them it is not hashed, and
    /// false.
    bool add(size_t index, std::span<const std::uint8_t> before = {});
    /// Where the bytes fed so far end.
    std::uint64_t fed() const { return fed_; }
    /// One check per region, in the regions' order; a region not (fully) seen fails.
    std::vector<Check> results() const;

  private:
    struct Active;
    /// Whether region x comes after region y by offset and size.
    bool laterFirst(size_t x, size_t y) const;

    const std::vector<HashedRegion>& regions_;
    std::vector<size_t> order_; ///< Region indexes by offset.
    size_t next_ = 0;           ///< Next entry of order_ to activate.
    /// The regions added and not begun: a heap whose top comes first by offset and size.
    std::vector<size_t> later_;
    std::vector<std::unique_ptr<Active>> active_;
    std::vector<std::optional<Sha256>> digest_; ///< Per region, once its bytes went by.
    std::uint64_t fed_ = 0;
};

/// Checks every region with reads of its own (for when the image is not read whole); the bytes that several
/// regions name alike are read and hashed once. Throws DigestError when libcrypto fails.
std::vector<Check> checkRegionsByReading(ByteSource& src, const std::vector<HashedRegion>& regions);

} // namespace hzn::format
