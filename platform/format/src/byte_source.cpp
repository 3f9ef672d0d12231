// Positioned reads from an image file or from memory.
#include "cardformat/byte_source.h"

#include <cstring>

#include "hostfiles/host_io.h"

namespace hzn::format {

bool FileSource::readAt(u64 off, std::span<u8> dst) {
    if (!rangeInside(off, dst.size(), size_)) {
        return false;
    }
    u64 got = 0;
    // Fewer bytes than asked for: the file shrank since it was opened.
    return hostfiles::hostRead(fd_.get(), off, dst, got) == 0 && got == dst.size();
}

bool MemorySource::readAt(u64 off, std::span<u8> dst) {
    if (!rangeInside(off, dst.size(), bytes_->size())) {
        return false;
    }
    if (!dst.empty()) {
        std::memcpy(dst.data(), bytes_->data() + off, dst.size());
    }
    return true;
}

} // namespace hzn::format
