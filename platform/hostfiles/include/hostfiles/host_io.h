// Positioned reads and writes of host files, retried on interruption and done in pieces.
#pragma once
#include <span>

#include <cstdint>

namespace hzn::hostfiles {

/// Host reads and writes go in pieces of this size: a 1 MiB copy between the page cache and a buffer runs
/// at half speed or worse on some machines, while pieces that fit the CPU's cache keep pace with cp and cat.
constexpr std::uint64_t kHostIoPiece = 128 * 1024;

/// Reads dst.size() bytes at `off`, fewer only where the file ends; `got` is the count. 0, or the errno
/// value of the failure.
int hostRead(int fd, std::uint64_t off, std::span<std::uint8_t> dst, std::uint64_t& got);

/// Writes `head` and then `body` as one run of bytes at `off`; `written` counts the bytes that landed. 0,
/// or the errno value of the failure (ENOSPC when the host takes no more bytes).
int hostWrite(int fd, std::uint64_t off, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body, std::uint64_t& written);

} // namespace hzn::hostfiles
