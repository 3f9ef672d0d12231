// A card image on the host, as one file or as the part files the tool writes on a FAT32 SD card
// ("game.xci", then "game.xci1", "game.xci2", ... up to the first missing number), read as one byte range.
#pragma once
#include <string>
#include <vector>

#include "os/media/byte_source.h"

namespace hzn::host::imagetool {

/// Every part file but the last holds at least this much: the tool begins a new part only once the current
/// one holds more than 2147483647 bytes.
constexpr u64 kMinFullPartSize = 2147483648ull;

struct ImagePart {
    std::string path;
    u64 size = 0;
};

/// The index of the first part that follows a part shorter than `minFullPart` (a part that cannot belong to
/// the same dump), or parts.size() when the part structure is sound.
size_t firstStalePart(const std::vector<ImagePart>& parts, u64 minFullPart = kMinFullPartSize);

class SplitImage : public os::media::ByteSource {
  public:
    /// Opens `path` and the part files beside it. False and a message when `path` cannot be read or is not
    /// a regular file (a part file that cannot be opened is an error too).
    bool open(const std::string& path, std::string& err);

    u64 size() const override { return size_; }
    bool readAt(u64 off, std::span<u8> dst) override;

    const std::vector<ImagePart>& parts() const { return parts_; }

  private:
    std::vector<ImagePart> parts_;
    std::vector<os::media::FileSource> files_;
    std::vector<u64> starts_; ///< Image offset of each part.
    u64 size_ = 0;
};

} // namespace hzn::host::imagetool
