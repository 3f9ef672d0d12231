// Positioned host I/O loops.
#include "hostfiles/host_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hzn::hostfiles {

int hostRead(int fd, u64 off, std::span<u8> dst, u64& got) {
    got = 0;
    while (got < dst.size()) {
        ssize_t n =
            ::pread(fd, dst.data() + got, std::min<u64>(dst.size() - got, kHostIoPiece), off_t(off + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        got += u64(n);
    }
    return 0;
}

int hostWrite(int fd, u64 off, std::span<const u8> head, std::span<const u8> body, u64& written) {
    written = 0;
    const u64 total = head.size() + body.size();
    while (written < total) {
        // Pieces end on multiples of the piece size, so that all but the first start aligned as well.
        const u64 pos = off + written;
        u64 left = std::min(total - written, kHostIoPiece - pos % kHostIoPiece);
        iovec iov[2];
        int parts = 0;
        u64 from = written;
        if (from < head.size()) {
            const u64 n = std::min(left, head.size() - from);
            iov[parts++] = {const_cast<u8*>(head.data() + from), n};
            left -= n;
            from += n;
        }
        if (left > 0) {
            iov[parts++] = {const_cast<u8*>(body.data() + (from - head.size())), left};
        }
        ssize_t n = ::pwritev(fd, iov, parts, off_t(pos));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        written += u64(n);
    }
    return 0;
}

} // namespace hzn::hostfiles
