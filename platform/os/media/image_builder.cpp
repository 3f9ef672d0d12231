// In-memory construction of card images.
#include "os/media/image_builder.h"

#include <algorithm>
#include <cstring>

#include "os/media/hfs0.h"

namespace hzn::os::media {

namespace {

// Builds a complete card image in memory as one byte vector. Partition headers are laid out first,
// because a file's absolute position depends on the size of its own partition's header and of the
// root header, and those sizes depend on the names. The root header is made by the same routine as
// the partition headers, with the three partitions as its entries. Offsets inside a header count
// from that header's end, so buildImage adds the bases before it copies anything.
u64 alignUp(u64 v, u64 a) {
    return (v + a - 1) / a * a;
}

// Stores the value little-endian whatever the host's byte order. The vector must already reach at
// + 4, since nothing here grows it.
void put32(std::vector<u8>& b, u64 at, u32 v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = u8(v >> (8 * i));
    }
}

void put64(std::vector<u8>& b, u64 at, u64 v) {
    put32(b, at, u32(v));
    put32(b, at + 4, u32(v >> 32));
}

void putBytes(std::vector<u8>& b, u64 at, const std::vector<u8>& src) {
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!src.empty()) {
        std::memcpy(b.data() + at, src.data(), src.size());
    }
}

// Picks the smallest size class that holds the image, in decimal gigabytes: 1,000,000,000 bytes
// gives 0xFA and one byte more gives 0xF8.
u8 cardSizeCode(u64 bytes) {
    const u64 gb = 1000ull * 1000 * 1000;
    return bytes <= gb       ? 0xFA
           : bytes <= 2 * gb ? 0xF8
           : bytes <= 4 * gb ? 0xF0
           : bytes <= 8 * gb ? 0xE0
                             : 0xE1;
}

} // namespace

std::vector<u8> builtCertificate() {
    std::vector<u8> cert(kCertSize);
    const char tag[] = "CERT";
    std::memcpy(cert.data(), tag, 4);
    for (size_t i = 4; i < cert.size(); i++) {
        // A fixed pattern keeps the result identical on every call; index 4 gives 4 * 37 + 11 =
        // 0x9F.
        cert[i] = u8(i * 37 + 11);
    }
    return cert;
}

// Takes names and sizes as parallel lists, so sizes needs at least as many elements as names. The
// returned header is a multiple of 0x200 long, and dataOffsets receives each file's start relative
// to its end.
std::vector<u8> buildPartitionHeader(const std::vector<std::string>& names, const std::vector<u64>& sizes,
                                     std::vector<u64>& dataOffsets) {
    std::vector<u8> strings;
    std::vector<u32> nameOffsets;
    for (const std::string& n : names) {
        nameOffsets.push_back(u32(strings.size()));
        strings.insert(strings.end(), n.begin(), n.end());
        strings.push_back(0);
    }
    const u64 tableStart = kHfs0FixedSize + names.size() * kHfs0EntrySize;
    // Pad the string table so that the data region begins 0x200-aligned.
    strings.resize(alignUp(tableStart + strings.size(), kMediaUnit) - tableStart, 0);
    std::vector<u8> h(tableStart + strings.size(), 0);
    std::memcpy(h.data(), "HFS0", 4);
    put32(h, 4, u32(names.size()));
    // The recorded table size includes the padding, so a reader that adds it to the table's start
    // lands on the first data byte.
    put32(h, 8, u32(strings.size()));
    dataOffsets.clear();
    u64 off = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const u64 e = kHfs0FixedSize + i * kHfs0EntrySize;
        put64(h, e, off);
        put64(h, e + 8, sizes[i]);
        put32(h, e + 0x10, nameOffsets[i]);
        put32(h, e + 0x14, u32(std::min<u64>(sizes[i], kMediaUnit)));
        dataOffsets.push_back(off);
        // Each file starts on a 0x200 boundary: sizes 0x10 and 0x300 get offsets 0 and 0x200, and
        // a third file would start at 0x600. An empty file shares its offset with the next one.
        off = alignUp(off + sizes[i], kMediaUnit);
    }
    putBytes(h, tableStart, strings);
    return h;
}

BuiltImage buildImage(const std::vector<ImageFile> (&partitions)[3], u64 rootOffset) {
    // Lay out the partitions first (header, then files), then write everything into the image once.
    std::vector<u8> headers[3];
    std::vector<u64> fileOffsets[3];
    u64 partitionSizes[3];
    for (int p = 0; p < 3; p++) {
        std::vector<std::string> names;
        std::vector<u64> sizes;
        for (const ImageFile& f : partitions[p]) {
            names.push_back(f.name);
            sizes.push_back(f.data.size());
        }
        headers[p] = buildPartitionHeader(names, sizes, fileOffsets[p]);
        // Starting from the header's size gives a partition without files a valid extent of its
        // own.
        u64 end = headers[p].size();
        for (size_t i = 0; i < sizes.size(); i++) {
            end = std::max(end, alignUp(headers[p].size() + fileOffsets[p][i] + sizes[i], kMediaUnit));
        }
        partitionSizes[p] = end;
    }
    std::vector<u64> rootOffsets;
    const std::vector<u8> root =
        buildPartitionHeader({"update", "normal", "secure"},
                             {partitionSizes[0], partitionSizes[1], partitionSizes[2]}, rootOffsets);

    BuiltImage img;
    // The root header must not overlap the certificate, so a smaller requested offset is raised to
    // the certificate's end.
    img.rootOffset = std::max(alignUp(rootOffset, kMediaUnit), kCertOffset + kCertSize);
    img.rootHeaderSize = root.size();
    const u64 dataRegion = img.rootOffset + root.size();
    for (int p = 0; p < 3; p++) {
        img.partitionOffset[p] = dataRegion + rootOffsets[p];
        img.partitionHeaderSize[p] = headers[p].size();
    }
    const u64 total = img.partitionOffset[2] + partitionSizes[2];

    std::vector<u8>& b = img.bytes;
    b.assign(img.rootOffset, 0xFF); // filler up to the root header
    b.resize(total, 0);             // partitions: zero padding between files
    for (u64 i = 0; i < 0x100; i++) {
        b[i] = u8(i * 13 + 7); // stands in for the signature, which nothing checks
    }
    // Clears the 0xFF filler from the header fields; it has to run before they are written.
    std::memset(b.data() + 0x100, 0, kCardHeaderSize - 0x100);
    std::memcpy(b.data() + 0x100, "HEAD", 4);
    put32(b, 0x104, u32(img.partitionOffset[2] / kMediaUnit));
    put32(b, 0x108, 0xFFFFFFFF);
    b[0x10D] = cardSizeCode(total);
    put64(b, 0x110, 0x0123456789ABCDEFull);
    // This is the index of the last 0x200 unit, not a count: a total of 0x10000 bytes gives 0x7F.
    put64(b, 0x118, total / kMediaUnit - 1);
    put64(b, 0x130, img.rootOffset);
    put64(b, 0x138, root.size());
    putBytes(b, kCertOffset, builtCertificate());
    putBytes(b, img.rootOffset, root);
    for (int p = 0; p < 3; p++) {
        putBytes(b, img.partitionOffset[p], headers[p]);
        for (size_t i = 0; i < partitions[p].size(); i++) {
            putBytes(b, img.partitionOffset[p] + headers[p].size() + fileOffsets[p][i],
                     partitions[p][i].data);
        }
    }
    return img;
}

} // namespace hzn::os::media
