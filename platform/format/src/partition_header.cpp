// Partition header parsing.
#include "cardformat/partition_header.h"

#include <cstring>
#include <set>

namespace hzn::format {

// Tests the rules in order and puts the first one broken into why; on success why is left as it
// was. Names are compared as raw bytes, so the length limit counts bytes, not characters.
bool validEntryName(const std::string& name, std::string& why) {
    if (name.empty()) {
        why = "empty name";
    } else if (name.size() > kMaxNameLength) {
        why = "name longer than " + std::to_string(kMaxNameLength) + " bytes";
    } else if (name == "." || name == "..") {
        why = "name \"" + name + "\" is not allowed";
    } else if (name.find('/') != std::string::npos) {
        why = "name \"" + name + "\" contains \"/\"";
    } else if (name.find('\0') != std::string::npos) {
        // Names from parsePartitionHeader end at their first NUL, so this can only catch a string
        // that came from another caller.
        why = "name contains a NUL byte";
    } else {
        return true;
    }
    return false;
}

// Reads the header twice: the fixed part first, to learn how long the whole is, then all of it in
// one piece. Entries are collected in a local object, so out changes only when every entry has
// passed, and err names the first fault met.
bool parsePartitionHeader(ByteSource& src, std::uint64_t start, std::uint64_t regionSize,
                          std::uint64_t maxHeaderSize, bool entriesInside, PartitionHeader& out,
                          std::string& err) {
    const std::string where = "partition header at " + hexString(start) + ": ";
    // Once the region is known to lie inside the source, start plus anything up to regionSize
    // cannot wrap.
    if (!rangeInside(start, regionSize, src.size())) {
        err = where + "partition lies outside the image";
        return false;
    }
    std::uint8_t fixed[kHfs0FixedSize];
    if (regionSize < kHfs0FixedSize || maxHeaderSize < kHfs0FixedSize) {
        err = where + "truncated (no room for the header)";
        return false;
    }
    if (!src.readAt(start, fixed)) {
        err = where + "cannot be read";
        return false;
    }
    if (std::memcmp(fixed, kHfs0Magic, 4) != 0) {
        err = where + "bad magic (expected \"HFS0\")";
        return false;
    }
    const std::uint64_t count = le32(fixed + kHfs0CountAt);
    const std::uint64_t stringTableSize = le32(fixed + kHfs0StringTableSizeAt);
    // Both are 32-bit, so this sum cannot overflow 64 bits.
    const std::uint64_t headerSize = kHfs0FixedSize + count * kHfs0EntrySize + stringTableSize;
    // The header must fit both limits, the region it lies in and the caller's maxHeaderSize.
    if (headerSize > regionSize || headerSize > maxHeaderSize) {
        err = where + std::to_string(count) + " entries and a string table of " +
              std::to_string(stringTableSize) + " bytes do not fit the partition";
        return false;
    }
    // count and stringTableSize come from the image, so this cap must stand before the vector
    // below allocates that many bytes.
    if (headerSize > kMaxPartitionHeaderSize) {
        err = where + "header of " + std::to_string(headerSize) + " bytes is too large";
        return false;
    }
    std::vector<std::uint8_t> header(headerSize);
    // The read starts at the partition's first byte again, so header also holds the fixed part and
    // the offsets below count from it.
    if (!src.readAt(start, header)) {
        err = where + "cannot be read";
        return false;
    }
    const std::uint8_t* strings = header.data() + kHfs0FixedSize + count * kHfs0EntrySize;
    const std::uint64_t dataStart = start + headerSize; // inside the image, so no overflow
    // With entriesInside the data must end with the region. Otherwise the limit is what remains of
    // the 64-bit range above dataStart, which only keeps dataStart + dataOff + size from wrapping.
    const std::uint64_t dataSize = entriesInside ? regionSize - headerSize : ~std::uint64_t(0) - dataStart;
    PartitionHeader ph;
    ph.headerSize = headerSize;
    ph.entries.reserve(count);
    std::set<std::string> seen;
    for (std::uint64_t i = 0; i < count; i++) {
        const std::uint8_t* e = header.data() + kHfs0FixedSize + i * kHfs0EntrySize;
        const std::string entry = where + "entry " + std::to_string(i) + ": ";
        const std::uint64_t dataOff = le64(e + kEntryDataOffsetAt);
        const std::uint64_t size = le64(e + kEntrySizeAt);
        const std::uint64_t nameOff = le32(e + kEntryNameOffsetAt);
        // The offset must be strictly below the table size, which leaves memchr at least one byte
        // to search. With an empty string table even offset 0 is refused.
        if (nameOff >= stringTableSize) {
            err = entry + "name offset " + hexString(nameOff) + " lies outside the string table";
            return false;
        }
        // The search stops at the table's end, so an unterminated last name cannot run on into
        // memory past the header.
        const void* nul = std::memchr(strings + nameOff, 0, stringTableSize - nameOff);
        if (nul == nullptr) {
            err = entry + "name is not terminated inside the string table";
            return false;
        }
        std::string name(reinterpret_cast<const char*>(strings + nameOff),
                         static_cast<const std::uint8_t*>(nul) - (strings + nameOff));
        std::string why;
        if (!validEntryName(name, why)) {
            err = entry + why;
            return false;
        }
        if (!seen.insert(name).second) {
            err = entry + "duplicate name \"" + name + "\"";
            return false;
        }
        if (!rangeInside(dataOff, size, dataSize)) {
            err = entry + "data (offset " + hexString(dataOff) + ", size " + hexString(size) +
                  ") lies outside " + (entriesInside ? "the partition" : "the address space");
            return false;
        }
        // The stored offset counts from the start of src, not of the data area. Moving name is
        // fine here because seen keeps its own copy.
        ph.entries.push_back({std::move(name), dataStart + dataOff, size, le32(e + kEntryHashedSizeAt),
                              readSha256(e + kEntryHashAt)});
    }
    out = std::move(ph);
    return true;
}

} // namespace hzn::format
