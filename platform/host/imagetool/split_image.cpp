/*
 * Maps offsets in the joined image to offsets in its part files. Opening fills three parallel
 * vectors, one entry per part, and the running size becomes the start of the next part.
 */
#include "host/imagetool/split_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "os/media/host_path.h"

namespace hzn::host::imagetool {

bool SplitImage::open(const std::string& path, std::string& err) {
    for (unsigned n = 0;; n++) {
        const std::string name = n == 0 ? path : path + std::to_string(n);
        if (n > 0) {
            struct stat st;
            // Only ENOENT ends the list; after any other stat failure the part is still tried, so
            // it is not silently dropped.
            if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
                break;
            }
        }
        os::media::UniqueFd fd;
        u64 partSize = 0;
        if (!os::media::openRegularFile(name, fd, partSize, err)) {
            return false;
        }
        parts_.push_back({name, partSize});
        starts_.push_back(size_);
        files_.emplace_back(std::move(fd), partSize);
        size_ += partSize;
    }
    return true;
}

bool SplitImage::readAt(u64 off, std::span<u8> dst) {
    if (!os::media::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    // The last part that starts at or before `off`, skipping empty parts.
    size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), off) - starts_.begin()) - 1;
    // With parts of 4 and 6 bytes, reading 5 bytes at 3 takes 1 from the first and 4 from the
    // second. The range test above keeps `i` within the parts.
    while (!dst.empty()) {
        const u64 within = off - starts_[i];
        const u64 n = std::min<u64>(dst.size(), parts_[i].size - within);
        if (n > 0 && !files_[i].readAt(within, dst.first(n))) {
            return false;
        }
        dst = dst.subspan(n);
        off += n;
        i++;
    }
    return true;
}

size_t firstStalePart(const std::vector<ImagePart>& parts, u64 minFullPart) {
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        if (parts[i].size < minFullPart) {
            return i + 1;
        }
    }
    return parts.size();
}

} // namespace hzn::host::imagetool
