// Page-aligned host writes.
#include "os/media/aligned_writer.h"

#include <algorithm>
#include <cstring>

#include "hostfiles/host_io.h"

namespace hzn::os::media {

using hostfiles::hostWrite;

int AlignedWriter::write(u64 off, std::span<const u8> src, u64& written) {
    written = 0;
    if (src.empty()) {
        return 0;
    }
    if (holding() && off != heldEnd()) {
        if (int e = flush()) {
            return e;
        }
    }
    const u64 start = holding() ? heldOff_ : off;
    const u64 end = off + src.size();
    // Everything before the last page boundary goes out now; the rest is held.
    const u64 cut = std::max(start, end / kHostPage * kHostPage);
    if (cut == start) {
        if (!holding()) {
            // A write inside one page that crosses no boundary: nothing to align, it goes out as it is.
            return hostWrite(fd_, off, {}, src, written);
        }
        // It continues the held bytes and still ends inside their page.
        std::memcpy(held_.data() + (off - start), src.data(), src.size());
        heldOff_ = start;
        heldLen_ = end - start;
        written = src.size();
        return 0;
    }
    const u64 before = heldLen_;
    heldLen_ = 0;
    u64 sent = 0;
    const size_t now = size_t(cut - off);
    if (int e = hostWrite(fd_, start, std::span<const u8>(held_.data(), before), src.first(now), sent)) {
        written = sent > before ? sent - before : 0;
        return e;
    }
    std::memcpy(held_.data(), src.data() + now, src.size() - now);
    heldOff_ = cut;
    heldLen_ = end - cut;
    written = src.size();
    return 0;
}

int AlignedWriter::flush() {
    if (!holding()) {
        return 0;
    }
    const u64 len = heldLen_;
    heldLen_ = 0;
    u64 sent = 0;
    return hostWrite(fd_, heldOff_, std::span<const u8>(held_.data(), len), {}, sent);
}

} // namespace hzn::os::media
