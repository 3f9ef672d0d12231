// Where a card image's bytes come from: a file read with positioned reads, or memory.
#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hzn/types.h"
#include "hostfiles/unique_fd.h"

namespace hzn::format {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual u64 size() const = 0;
    /// Fills dst from `off`; false when the bytes cannot be read in full (range outside, I/O error).
    virtual bool readAt(u64 off, std::span<u8> dst) = 0;
};

/// An open image file; reads with pread, never loads it.
class FileSource : public ByteSource {
  public:
    FileSource(hostfiles::UniqueFd fd, u64 size) : fd_(std::move(fd)), size_(size) {}
    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override;

  private:
    hostfiles::UniqueFd fd_;
    u64 size_;
};

/// Bytes held in memory, shared by every card made from them.
class MemorySource : public ByteSource {
  public:
    explicit MemorySource(std::shared_ptr<const std::vector<u8>> bytes) : bytes_(std::move(bytes)) {}
    u64 size() const override { return bytes_->size(); }
    bool readAt(u64 off, std::span<u8> dst) override;

  private:
    std::shared_ptr<const std::vector<u8>> bytes_;
};

/// True when [off, off + len) lies inside [0, size), without overflow.
inline bool rangeInside(u64 off, u64 len, u64 size) {
    return off <= size && len <= size - off;
}

} // namespace hzn::format
