// The whole-image digests that preservation DAT files carry (CRC32, MD5, SHA-1, SHA-256), computed in one
// sequential read: each chunk read is handed to four threads, one per digest, so that the slowest digest
// alone sets the pace.
#pragma once
#include <functional>
#include <span>
#include <string>

#include "cardformat/byte_source.h"

namespace hzn::host::imagetool {

struct Digests {
    std::string crc32, md5, sha1, sha256; ///< Lower-case hexadecimal.
};

/// Called on the reading thread with each chunk in order (offset in the source, bytes).
using ChunkVisitor = std::function<void(u64, std::span<const u8>)>;

/// Reads [0, src.size()) once and computes the four digests; every chunk also goes to `visit`. Memory is a
/// fixed ring of chunks, whatever the size. False and a message when a read fails.
bool digestSource(format::ByteSource& src, const ChunkVisitor& visit, Digests& out, std::string& err);

} // namespace hzn::host::imagetool
