// Archives for the image command tests: zip and 7z files written by libarchive, and zip files written byte by
// byte, whose headers may say what their members are not (sizes, checksums, methods, flags, names).
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/images_support.h"

namespace images_test {

/// How an archive stores its members.
enum class Packing { ZipStored, ZipDeflate, SevenZip };

inline const char* packingName(Packing p) {
    return p == Packing::ZipStored ? "zip_stored" : p == Packing::ZipDeflate ? "zip_deflate" : "seven_zip";
}

inline void PrintTo(Packing p, std::ostream* os) {
    *os << packingName(p);
}

struct Member {
    std::string name;
    Bytes bytes;
};

/// Writes `members` as an archive at `path` (libarchive's writer).
inline void writeArchive(const fs::path& path, Packing packing, const std::vector<Member>& members) {
    archive* a = archive_write_new();
    ASSERT_NE(a, nullptr);
    if (packing == Packing::SevenZip) {
        ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_options(a, "7zip:compression=deflate"), ARCHIVE_OK);
    } else {
        ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_options(a, packing == Packing::ZipStored ? "zip:compression=store"
                                                                             : "zip:compression=deflate"),
                  ARCHIVE_OK);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, la_int64_t(m.bytes.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        for (size_t at = 0; at < m.bytes.size();) {
            const la_ssize_t n = archive_write_data(a, m.bytes.data() + at, m.bytes.size() - at);
            ASSERT_GT(n, 0) << archive_error_string(a);
            at += size_t(n);
        }
        archive_entry_free(e);
    }
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_free(a);
}

inline std::uint32_t crc32Of(const Bytes& b) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : b) {
        crc ^= byte;
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

/// A member of a zip written byte by byte: its headers say `statedSize` (when set), `crc` (when set),
/// `method` and `flags` whatever its bytes are; `zip64` gives the sizes in a zip64 field.
struct RawMember {
    std::string name;
    Bytes data; ///< as stored (already compressed for another method than 0)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint64_t> statedSize = std::nullopt;
    std::optional<std::uint32_t> crc = std::nullopt;
    bool zip64 = false;
};

inline void putLe(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) {
        b.push_back(std::uint8_t(v >> (8 * i)));
    }
}

/// The `bytes`-byte little-endian number at `at` of `b`.
inline std::uint64_t getLe(const Bytes& b, size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        v = v << 8 | b.at(at + size_t(i));
    }
    return v;
}

/// Writes a zip of `members` at `path`: local headers and data, the central directory, its end.
inline void writeRawZip(const fs::path& path, const std::vector<RawMember>& members) {
    Bytes out, central;
    for (const RawMember& m : members) {
        const std::uint64_t size = m.statedSize.value_or(m.data.size());
        const std::uint32_t crc = m.crc.value_or(crc32Of(m.data));
        Bytes extra;
        if (m.zip64) {
            putLe(extra, 1, 2);
            putLe(extra, 16, 2);
            putLe(extra, size, 8);
            putLe(extra, m.data.size(), 8);
        }
        const std::uint64_t offset = out.size();
        auto header = [&](Bytes& b, bool local) {
            putLe(b, local ? 0x04034b50 : 0x02014b50, 4);
            if (!local) {
                putLe(b, 45, 2); // made by
            }
            putLe(b, 45, 2); // needed
            putLe(b, m.flags, 2);
            putLe(b, m.method, 2);
            putLe(b, 0, 4); // time, date
            putLe(b, crc, 4);
            putLe(b, m.zip64 ? 0xFFFFFFFF : m.data.size(), 4);
            putLe(b, m.zip64 ? 0xFFFFFFFF : size, 4);
            putLe(b, m.name.size(), 2);
            putLe(b, extra.size(), 2);
            if (!local) {
                putLe(b, 0, 2);              // comment
                putLe(b, 0, 2);              // disk
                putLe(b, 0, 2);              // internal attributes
                putLe(b, 0100644u << 16, 4); // external: a regular file
                putLe(b, offset, 4);
            }
            b.insert(b.end(), m.name.begin(), m.name.end());
            b.insert(b.end(), extra.begin(), extra.end());
        };
        header(out, true);
        out.insert(out.end(), m.data.begin(), m.data.end());
        header(central, false);
    }
    const std::uint64_t centralAt = out.size();
    out.insert(out.end(), central.begin(), central.end());
    putLe(out, 0x06054b50, 4);
    putLe(out, 0, 4);
    putLe(out, members.size(), 2);
    putLe(out, members.size(), 2);
    putLe(out, central.size(), 4);
    putLe(out, centralAt, 4);
    putLe(out, 0, 2);
    writeBytes(path, out);
}

} // namespace images_test
