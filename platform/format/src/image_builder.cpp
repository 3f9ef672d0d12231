// In-memory construction of card images.
#include "cardformat/image_builder.h"

#include <algorithm>
#include <cstring>

#include "cardformat/card_layout.h"
#include "cardformat/sha256.h"

namespace hzn::format {

namespace {

// Builds a whole card image in memory from three lists of files. Work runs from the inside out
// because each header holds hashes of what it names: file entries first, then partition headers,
// the root header over those, and the card header over the root. layoutImage settles every offset
// from sizes and hashes alone, and buildImage then copies headers and file bytes to those places.
// The put helpers do no bounds checks, so each buffer must have its full size before anything is
// written.
std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

void put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
    putLe32(b.data() + at, v);
}

void put64(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint64_t v) {
    putLe64(b.data() + at, v);
}

void putBytes(std::vector<std::uint8_t>& b, std::uint64_t at, const std::vector<std::uint8_t>& src) {
    if (!src.empty()) {
        std::memcpy(b.data() + at, src.data(), src.size());
    }
}

// The smallest card whose full image holds `bytes`; the loaders refuse larger cards before they build one.
std::uint8_t cardSizeCode(std::uint64_t bytes) {
    const CardSizeCode* c = smallestCardHolding(bytes);
    // When no card is large enough, the last code of the table stands in instead of an error.
    return c ? c->code : kCardSizeCodes[std::size(kCardSizeCodes) - 1].code;
}

} // namespace

// `data` may hold just the beginning of an entry of `size` bytes. The hash covers the shortest of
// `size`, `data` and `maxHashed`, and that length is stored with it: 0x1000 bytes with a limit of
// 0x200 give a hashed size of 0x200. An empty entry gets size 0 and the hash of no bytes.
HeaderEntry hashedEntry(std::string name, std::uint64_t size, std::span<const std::uint8_t> data,
                        std::uint64_t maxHashed) {
    const std::uint64_t hashed = std::min<std::uint64_t>({size, data.size(), maxHashed});
    return {std::move(name), size, std::uint32_t(hashed), sha256(data.first(hashed))};
}

// Both `secureStart` and `dataEnd` must be multiples of kMediaUnit, since the divisions drop any
// remainder, and `dataEnd` must not be 0. `root` must be final: its size and hash are recorded
// here.
std::vector<std::uint8_t> buildCardHeader(std::uint64_t secureStart, std::uint64_t dataEnd,
                                          std::uint64_t rootOffset, std::span<const std::uint8_t> root) {
    std::vector<std::uint8_t> b(kCardHeaderSize, 0);
    for (std::uint64_t i = 0; i < kSignatureSize; i++) {
        b[i] = std::uint8_t(i * 13 + 7); // stands in for the signature, which nothing checks
    }
    std::memcpy(b.data() + kHeadMagicAt, kHeadMagic, 4);
    put32(b, kSecureAreaStartAt, std::uint32_t(secureStart / kMediaUnit));
    put32(b, kBackupAreaStartAt, 0xFFFFFFFF);
    b[kCardSizeAt] = cardSizeCode(dataEnd);
    put64(b, kPackageIdAt, 0x0123456789ABCDEFull);
    // Stored as the index of the last unit, not a count: an end of 0x10000 is 0x80 units and is
    // written as 0x7F. analyzeCard adds the 1 back.
    put32(b, kValidDataEndAt, std::uint32_t(dataEnd / kMediaUnit - 1));
    put64(b, kRootOffsetAt, rootOffset);
    put64(b, kRootSizeAt, root.size());
    const Sha256 rootHash = sha256(root);
    std::memcpy(b.data() + kRootHashAt, rootHash.data(), rootHash.size());
    return b;
}

std::vector<std::uint8_t> builtCertificate() {
    std::vector<std::uint8_t> cert(kCertSize);
    for (size_t i = 0; i < cert.size(); i++) {
        cert[i] = std::uint8_t(i * 37 + 11);
    }
    // Written after the fill, which would otherwise overwrite it; with the magic in place
    // analyzeCard reports the certificate as present.
    std::memcpy(cert.data() + kCertMagicAt, kCertMagic, sizeof kCertMagic);
    return cert;
}

// Offsets put in `dataOffsets` count from the end of this header, not from the partition or image,
// so callers add the header's size and its position.
std::vector<std::uint8_t> buildPartitionHeader(const std::vector<HeaderEntry>& entries,
                                               std::vector<std::uint64_t>& dataOffsets) {
    std::vector<std::uint8_t> strings;
    std::vector<std::uint32_t> nameOffsets;
    for (const HeaderEntry& e : entries) {
        // Taken before the name is appended, so it points at the name's first byte: "a" and "bc"
        // get 0 and 2, each name ending in a NUL.
        nameOffsets.push_back(std::uint32_t(strings.size()));
        strings.insert(strings.end(), e.name.begin(), e.name.end());
        strings.push_back(0);
    }
    const std::uint64_t tableStart = kHfs0FixedSize + entries.size() * kHfs0EntrySize;
    // Pad the string table so that the data region begins 0x200-aligned.
    strings.resize(alignUp(tableStart + strings.size(), kMediaUnit) - tableStart, 0);
    // The padding counts as string table, so a reader adding up the header's parts lands on the
    // data region. Three entries put the table at 0xD0; 21 bytes of names end at 0xE5, and padding
    // to 0x200 makes the table 0x130 bytes.
    std::vector<std::uint8_t> h(tableStart + strings.size(), 0);
    std::memcpy(h.data(), kHfs0Magic, 4);
    put32(h, kHfs0CountAt, std::uint32_t(entries.size()));
    put32(h, kHfs0StringTableSizeAt, std::uint32_t(strings.size()));
    dataOffsets.clear();
    std::uint64_t off = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const std::uint64_t e = kHfs0FixedSize + i * kHfs0EntrySize;
        put64(h, e + kEntryDataOffsetAt, off);
        put64(h, e + kEntrySizeAt, entries[i].size);
        put32(h, e + kEntryNameOffsetAt, nameOffsets[i]);
        put32(h, e + kEntryHashedSizeAt, entries[i].hashedSize);
        std::memcpy(h.data() + e + kEntryHashAt, entries[i].hash.data(), entries[i].hash.size());
        dataOffsets.push_back(off);
        // Each file starts on a fresh unit: after 0x201 bytes at 0 the next begins at 0x400. An
        // empty file takes no room and shares its offset with the next.
        off = alignUp(off + entries[i].size, kMediaUnit);
    }
    putBytes(h, tableStart, strings);
    return h;
}

ImageLayout layoutImage(const std::vector<HeaderEntry> (&partitions)[3], std::uint64_t rootOffset) {
    // Lay out each partition (header, then files), then the root whose entries are the partitions; each
    // root entry's hash covers its partition header.
    ImageLayout l;
    std::uint64_t partitionSizes[3];
    std::vector<std::uint64_t> relative[3];
    for (int p = 0; p < 3; p++) {
        l.partitionHeader[p] = buildPartitionHeader(partitions[p], relative[p]);
        // Starting from the header's size lets a partition without files consist of its header
        // alone. With a 0x200 header and one file of 0x201 bytes, the end is 0x401 rounded up to
        // 0x600.
        std::uint64_t end = l.partitionHeader[p].size();
        for (size_t i = 0; i < partitions[p].size(); i++) {
            end = std::max(end, alignUp(l.partitionHeader[p].size() + relative[p][i] + partitions[p][i].size,
                                        kMediaUnit));
        }
        partitionSizes[p] = end;
    }
    const char* const partitionNames[3] = {"update", "normal", "secure"};
    std::vector<HeaderEntry> partitionEntries;
    for (int p = 0; p < 3; p++) {
        // The limit is the header's own size, so the hash covers all of it; analyzeCard hashes a
        // partition's files only under that condition.
        partitionEntries.push_back(hashedEntry(partitionNames[p], partitionSizes[p], l.partitionHeader[p],
                                               l.partitionHeader[p].size()));
    }
    std::vector<std::uint64_t> rootOffsets;
    l.root = buildPartitionHeader(partitionEntries, rootOffsets);
    // The requested offset is a minimum: it is rounded up and kept past the certificate, where
    // headerProblems requires the root to lie.
    l.rootOffset = std::max(alignUp(rootOffset, kMediaUnit), kCertOffset + kCertSize);
    const std::uint64_t dataRegion = l.rootOffset + l.root.size();
    for (int p = 0; p < 3; p++) {
        l.partitionOffset[p] = dataRegion + rootOffsets[p];
        for (std::uint64_t r : relative[p]) {
            l.fileOffset[p].push_back(l.partitionOffset[p] + l.partitionHeader[p].size() + r);
        }
    }
    // The partition at index 2 is last in the image, so its end is the image's end and its start
    // becomes the secure area start.
    l.size = l.partitionOffset[2] + partitionSizes[2];
    l.cardHeader = buildCardHeader(l.partitionOffset[2], l.size, l.rootOffset, l.root);
    return l;
}

BuiltImage buildImage(const std::vector<ImageFile> (&partitions)[3], std::uint64_t rootOffset) {
    std::vector<HeaderEntry> entries[3];
    for (int p = 0; p < 3; p++) {
        for (const ImageFile& f : partitions[p]) {
            // Only the first kMediaUnit bytes of each file are hashed, or all of a shorter one.
            entries[p].push_back(hashedEntry(f.name, f.data.size(), f.data, kMediaUnit));
        }
    }
    const ImageLayout l = layoutImage(entries, rootOffset);
    BuiltImage img;
    img.rootOffset = l.rootOffset;
    img.rootHeaderSize = l.root.size();
    std::vector<std::uint8_t>& b = img.bytes;
    b.assign(l.rootOffset, 0xFF); // filler up to the root header
    b.resize(l.size, 0);          // partitions: zero padding between files
    // The card header and certificate replace part of the filler, so they must follow it.
    putBytes(b, 0, l.cardHeader);
    putBytes(b, kCertOffset, builtCertificate());
    putBytes(b, l.rootOffset, l.root);
    for (int p = 0; p < 3; p++) {
        img.partitionOffset[p] = l.partitionOffset[p];
        img.partitionHeaderSize[p] = l.partitionHeader[p].size();
        putBytes(b, l.partitionOffset[p], l.partitionHeader[p]);
        for (size_t i = 0; i < partitions[p].size(); i++) {
            putBytes(b, l.fileOffset[p][i], partitions[p][i].data);
        }
    }
    return img;
}

} // namespace hzn::format
