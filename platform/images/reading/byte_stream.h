// An image's bytes that can be read only once, in order: a member of an archive, decompressed as it is read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cardimages {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    /// The bytes the stream holds, as its container states them before any is read. A stream whose bytes
    /// turn out more or fewer fails its read() there, so a reader may plan by this size.
    virtual std::uint64_t size() const = 0;
    /// Fills the start of `dst` with the next bytes and returns their count (at least one while any are
    /// left), 0 at the end; nullopt when they cannot be read, error() then saying why.
    virtual std::optional<size_t> read(std::span<std::uint8_t> dst) = 0;
    virtual const std::string& error() const = 0;
};

} // namespace cardimages
