// The card format's SHA-256 and the checks of the regions a card's headers hash: a digest given in pieces
// is the digest of the whole, and hashing the regions as a sequential read goes by gives the verdicts that
// reading each region does, in chunks of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "cardformat/card_analysis.h"
#include "cardformat/image_builder.h"
#include "cardformat/region_hasher.h"
#include "cardformat/sha256.h"

using namespace hzn::format;

namespace {

std::string hex(const Sha256& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<std::uint8_t> pattern(size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = std::uint8_t(seed + i * 31 + (i >> 7));
    }
    return v;
}

Sha256 streamed(std::span<const std::uint8_t> bytes, const std::vector<size_t>& pieces) {
    Sha256Stream s;
    size_t at = 0;
    for (const size_t n : pieces) {
        s.update(bytes.subspan(at, n));
        at += n;
    }
    s.update(bytes.subspan(at));
    return s.finish();
}

TEST(Sha256Stream, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(hex(sha256(abc)), kAbc);
    EXPECT_EQ(hex(streamed(abc, {1, 0, 1})), kAbc);
    EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Pieces that end inside, at and across SHA-256's 64-byte blocks, and empty ones.
    const std::vector<std::uint8_t> data = pattern(1000, 5);
    const Sha256 whole = sha256(data);
    const std::vector<std::vector<size_t>> splits = {
        {}, {0, 0, 1000}, {1, 62, 1, 64, 65}, {63, 2, 127, 0, 129}, {999}, std::vector<size_t>(1000, 1)};
    for (const std::vector<size_t>& pieces : splits) {
        EXPECT_EQ(streamed(data, pieces), whole) << pieces.size() << " pieces";
    }
}

// A built card with files in every partition, one of them empty.
BuiltImage card() {
    std::vector<ImageFile> parts[3];
    parts[0] = {{"u", pattern(700, 1)}};
    parts[1] = {{"a", pattern(0x200, 2)}, {"empty", {}}, {"b", pattern(3000, 3)}};
    parts[2] = {{"s", pattern(20000, 4)}, {"t", pattern(1, 5)}};
    return buildImage(parts, 0x7200);
}

std::vector<Check> fedInChunks(ByteSource& src, const std::vector<HashedRegion>& regions, size_t chunk) {
    RegionHasher hasher(regions);
    std::vector<std::uint8_t> buf;
    for (std::uint64_t off = 0; off < src.size(); off += chunk) {
        buf.resize(size_t(std::min<std::uint64_t>(chunk, src.size() - off)));
        EXPECT_TRUE(src.readAt(off, buf));
        hasher.feed(off, buf);
    }
    return hasher.results();
}

TEST(RegionHasher, ChunksOfAnySizeAgreeWithReadingEachRegion) {
    for (const bool damaged : {false, true}) {
        BuiltImage img = card();
        if (damaged) {
            // One byte of file "s": its check fails, and only its.
            img.bytes[img.partitionOffset[2] + img.partitionHeaderSize[2] + 5] ^= 1;
        }
        MemorySource src(std::make_shared<const std::vector<std::uint8_t>>(img.bytes));
        CardAnalysis a;
        std::string err;
        ASSERT_TRUE(analyzeCard(src, a, err)) << err;
        // The root, the three partitions and the six files (the empty one's region is empty).
        ASSERT_EQ(a.regions.size(), 10u);
        const std::vector<Check> read = checkRegionsByReading(src, a.regions);
        ASSERT_EQ(read.size(), a.regions.size());
        for (const Check& c : read) {
            EXPECT_EQ(c.ok, !(damaged && c.what == "secure/s")) << c.what << ": " << c.detail;
        }
        for (const size_t chunk : {size_t(1), size_t(0x1FF), size_t(0x200), size_t(4096), size_t(1) << 20}) {
            const std::vector<Check> fed = fedInChunks(src, a.regions, chunk);
            ASSERT_EQ(fed.size(), read.size());
            for (size_t k = 0; k < fed.size(); k++) {
                EXPECT_EQ(fed[k].what, read[k].what);
                EXPECT_EQ(fed[k].ok, read[k].ok) << fed[k].what << " in chunks of " << chunk;
            }
        }
    }
}

// Regions named after the hasher was made (as headers read in the same pass name them) are hashed as
// those known from the start are: from the bytes still to come, or, when they began earlier, from their
// bytes given with them; without those they fail, unread.
TEST(RegionHasher, RegionsAddedLateAreHashedFromTheBytesGivenWithThem) {
    BuiltImage img = card();
    MemorySource src(std::make_shared<const std::vector<std::uint8_t>>(img.bytes));
    CardAnalysis a;
    std::string err;
    ASSERT_TRUE(analyzeCard(src, a, err)) << err;
    const std::vector<Check> read = checkRegionsByReading(src, a.regions);
    const std::uint64_t secureFiles = img.partitionOffset[2] + img.partitionHeaderSize[2];
    struct Case {
        const char* name;
        std::uint64_t addAt; ///< where the feed is when the regions but the root are added
        bool withBytes;      ///< whether those that began are given their bytes
    };
    for (const Case c : {Case{"BeforeAnyByte", 0, false}, Case{"InsideAFile", secureFiles + 100, true},
                         Case{"PastEveryRegion", img.bytes.size(), true},
                         Case{"InsideAFileWithoutItsBytes", secureFiles + 100, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<HashedRegion> regions(a.regions.begin(), a.regions.begin() + 1);
        RegionHasher hasher(regions);
        const auto feed = [&](std::uint64_t from, std::uint64_t to) {
            std::vector<std::uint8_t> buf;
            for (std::uint64_t off = from; off < to; off += buf.size()) {
                buf.resize(size_t(std::min<std::uint64_t>(0x1000, to - off)));
                ASSERT_TRUE(src.readAt(off, buf));
                hasher.feed(off, buf);
            }
        };
        feed(0, c.addAt);
        std::vector<bool> taken(a.regions.size(), true);
        for (size_t i = 1; i < a.regions.size(); i++) {
            regions.push_back(a.regions[i]);
            const HashedRegion& r = a.regions[i];
            const std::uint64_t seen =
                r.offset < c.addAt ? std::min(c.addAt, r.offset + r.size) - r.offset : 0;
            std::vector<std::uint8_t> before(size_t(c.withBytes ? seen : 0));
            ASSERT_TRUE(src.readAt(r.offset, before));
            taken[i] = hasher.add(i, before);
            EXPECT_EQ(taken[i], c.withBytes || r.size == 0 || r.offset >= c.addAt) << r.what;
        }
        feed(c.addAt, img.bytes.size());
        const std::vector<Check> fed = hasher.results();
        ASSERT_EQ(fed.size(), read.size());
        for (size_t k = 0; k < fed.size(); k++) {
            EXPECT_EQ(fed[k].what, read[k].what);
            EXPECT_EQ(fed[k].ok, read[k].ok && taken[k]) << fed[k].what << ": " << fed[k].detail;
        }
    }
}

} // namespace
