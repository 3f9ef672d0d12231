// Where a card image's bytes come from: a file read with positioned reads, or memory.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <cstdint>
#include "hostfiles/unique_fd.h"

namespace hzn::format {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    /// Fills dst from `off`; false when the bytes cannot be read in full (range outside, I/O error).
    virtual bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) = 0;
};

/// An open image file; reads with pread, never loads it.
class FileSource : public ByteSource {
  public:
    FileSource(hostfiles::UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

  private:
    hostfiles::UniqueFd fd_;
    std::uint64_t size_;
};

/// Bytes held in memory, shared by every card made from them.
class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

  private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

/// True when [off, off + len) lies inside [0, size), without overflow.
inline bool rangeInside(std::uint64_t off, std::uint64_t len, std::uint64_t size) {
    return off <= size && len <= size - off;
}

} // namespace hzn::format
