// Positioned reads from an image file or from memory.
#include "cardformat/byte_source.h"

#include <cstring>

#include "hostfiles/host_io.h"

namespace hzn::format {

bool FileSource::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!rangeInside(off, dst.size(), size_)) {
        return false;
    }
    std::uint64_t got = 0;
    // Fewer bytes than asked for: the file shrank since it was opened.
    return hostfiles::hostRead(fd_.get(), off, dst, got) == 0 && got == dst.size();
}

bool MemorySource::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    if (!rangeInside(off, dst.size(), bytes_->size())) {
        return false;
    }
    if (!dst.empty()) {
        std::memcpy(dst.data(), bytes_->data() + off, dst.size());
    }
    return true;
}

} // namespace hzn::format
