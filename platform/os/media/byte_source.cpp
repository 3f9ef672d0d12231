// Positioned reads from an image file or from memory.
#include "os/media/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hzn::os::media {

namespace {
// Host reads and writes go in pieces of this size: a 1 MiB copy between the page cache and a buffer runs
// at half speed or worse on some machines, while pieces that fit the CPU's cache keep pace with cat.
constexpr size_t kHostIoPiece = 128 * 1024;
} // namespace

bool FileSource::readAt(u64 off, std::span<u8> dst) {
    if (!rangeInside(off, dst.size(), size_)) {
        return false;
    }
    size_t done = 0;
    while (done < dst.size()) {
        ssize_t n = ::pread(fd_.get(), dst.data() + done, std::min(dst.size() - done, kHostIoPiece),
                            off_t(off + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false; // I/O error, or the file shrank since it was opened
        }
        done += size_t(n);
    }
    return true;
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

} // namespace hzn::os::media
