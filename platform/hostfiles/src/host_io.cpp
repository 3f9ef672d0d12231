// Positioned host I/O loops.
#include "hostfiles/host_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hzn::hostfiles {

int hostRead(int fd, std::uint64_t off, std::span<std::uint8_t> dst, std::uint64_t& got) {
    got = 0;
    while (got < dst.size()) {
        ssize_t n = ::pread(fd, dst.data() + got, std::min<std::uint64_t>(dst.size() - got, kHostIoPiece),
                            off_t(off + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // End of file is not an error: the result is 0 with `got` short of dst.size(), so callers
        // must compare the two.
        if (n == 0) {
            break;
        }
        got += std::uint64_t(n);
    }
    return 0;
}

int hostWrite(int fd, std::uint64_t off, std::span<const std::uint8_t> head,
              std::span<const std::uint8_t> body, std::uint64_t& written) {
    written = 0;
    const std::uint64_t total = head.size() + body.size();
    while (written < total) {
        // Pieces end on multiples of the piece size, so that all but the first start aligned as well.
        const std::uint64_t pos = off + written;
        // With off = 100 KiB and 300 KiB to write, the pieces are 28, 128, 128 and 16 KiB.
        std::uint64_t left = std::min(total - written, kHostIoPiece - pos % kHostIoPiece);
        iovec iov[2];
        int parts = 0;
        std::uint64_t from = written;
        // A piece may straddle head and body: with a 16-byte head and 10 bytes written, the first
        // iovec takes its last 6 and the second starts at body[0]. After a short write both are
        // worked out afresh from `written`.
        if (from < head.size()) {
            const std::uint64_t n = std::min(left, head.size() - from);
            iov[parts++] = {const_cast<std::uint8_t*>(head.data() + from), n};
            left -= n;
            from += n;
        }
        if (left > 0) {
            iov[parts++] = {const_cast<std::uint8_t*>(body.data() + (from - head.size())), left};
        }
        ssize_t n = ::pwritev(fd, iov, parts, off_t(pos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // Nothing was taken and no error given; going on could repeat the same request forever.
        if (n == 0) {
            return ENOSPC;
        }
        written += std::uint64_t(n);
    }
    return 0;
}

} // namespace hzn::hostfiles
