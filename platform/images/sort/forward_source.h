// An image that can be read only once, in order (a member of an archive), as the byte source sort copies
// from: reads at increasing offsets, the bytes between them read and dropped; a read behind the position
// fails, saying so.
#pragma once
#include <string>
#include <vector>

#include "cardformat/byte_source.h"
#include "images/reading/byte_stream.h"

namespace cardimages {

class ForwardSource : public hzn::format::ByteSource {
  public:
    explicit ForwardSource(ByteStream& in) : in_(in) {}

    std::uint64_t size() const override { return in_.size(); }
    /// False (error() says why) when `off` lies behind the bytes read already, the range outside the
    /// stream's size, or the stream fails or ends before it.
    bool readAt(std::uint64_t off, std::span<std::uint8_t> dst) override;

    /// The bytes read (or dropped) so far.
    std::uint64_t position() const { return pos_; }
    /// Once every byte is read: whether the stream ends there (false and why when it holds more, or its
    /// end cannot be read).
    bool ended(std::string& why);
    const std::string& error() const { return error_; }

  private:
    /// Fills `dst` with the next bytes of the stream.
    bool fill(std::span<std::uint8_t> dst);

    ByteStream& in_;
    std::uint64_t pos_ = 0;
    std::string error_;
    std::vector<std::uint8_t> drop_;
};

} // namespace cardimages
