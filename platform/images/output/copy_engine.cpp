#include "images/output/copy_engine.h"

#include <algorithm>
#include <cerrno>

#include "images/output/output_file.h"

namespace cardimages {

namespace {

/// What one read and write through memory moves.
constexpr size_t kPiece = 1 << 20;
/// What one kernel copy call moves at most: progress is told between calls.
constexpr std::uint64_t kKernelPiece = 64u << 20;
/// What one kernel copy moves at most when its bytes are read back for a hasher on a thread of its own:
/// small enough that the hasher has the bytes of the piece before while this one is copied, rather than
/// waiting for a whole large copy and then holding the reading back up.
constexpr std::uint64_t kReadBackPiece = 8u << 20;
/// The writeback is started for every window written, and waited for two windows behind.
constexpr std::uint64_t kWindow = 32u << 20;

/// Whether copy_file_range cannot copy between these two files at all (another file system, a kernel or
/// file system without it): the bytes then go through memory.
bool noKernelCopy(int e) {
    return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF;
}

/// The piece holding source offset `off`, or null.
const SourcePiece* pieceAt(const std::vector<SourcePiece>& pieces, std::uint64_t off) {
    for (const SourcePiece& p : pieces) {
        if (off >= p.start && off - p.start < p.size) {
            return &p;
        }
    }
    return nullptr;
}

/// Starts writing each window of the output as soon as it is written, and waits for the window two
/// behind, so that dirty pages stay bounded and the final sync has little left to do.
class Writeback {
  public:
    explicit Writeback(int fd) : fd_(fd) {}

    /// The output is written up to `end`.
    void writtenTo(std::uint64_t end) {
        while (end - started_ >= kWindow) {
            io::startWriteback(fd_, started_, kWindow);
            started_ += kWindow;
            if (started_ - waited_ > 2 * kWindow) {
                io::waitWriteback(fd_, waited_, kWindow);
                waited_ += kWindow;
            }
        }
    }

  private:
    int fd_;
    std::uint64_t started_ = 0, waited_ = 0;
};

} // namespace

std::vector<SourcePiece> consecutivePieces(std::span<const int> fds, std::span<const std::uint64_t> sizes) {
    std::vector<SourcePiece> pieces;
    std::uint64_t start = 0;
    for (size_t i = 0; i < fds.size() && i < sizes.size(); i++) {
        pieces.push_back({fds[i], start, sizes[i], 0});
        start += sizes[i];
    }
    return pieces;
}

bool CopyEngine::copyInto(int fd, const CopyRequest& r, CopyResult& res) {
    const std::uint64_t end = r.offset + r.length;
    const std::uint64_t hashEnd = r.hash ? r.offset + std::min(r.hashed, r.length) : r.offset;
    auto failed = [&](CopyStep step, int error) {
        res.step = step;
        res.error = error;
        return false;
    };
    Writeback writeback(fd);
    for (std::uint64_t off = r.offset; off < end;) {
        const bool hashing = off < hashEnd;
        // A stretch is wholly hashed or not hashed at all.
        const std::uint64_t stop = hashing ? hashEnd : end;
        const std::uint64_t outAt = off - r.offset;
        const SourcePiece* p = kernelCopy_ && (!hashing || r.readBack) ? pieceAt(r.pieces, off) : nullptr;
        std::uint64_t n = 0;
        if (p) {
            const std::uint64_t want =
                std::min({stop - off, p->start + p->size - off, hashing ? kReadBackPiece : kKernelPiece});
            if (const int e = io::copyRange(p->fd, p->fileOffset + (off - p->start), fd, outAt, want, n)) {
                if (noKernelCopy(e)) {
                    kernelCopy_ = false;
                    continue;
                }
                return failed(CopyStep::Copy, e);
            }
            if (n == 0) {
                res.piece = size_t(p - r.pieces.data());
                return failed(CopyStep::Shrank, 0);
            }
            for (std::uint64_t done = 0; hashing && done < n;) {
                const size_t ask = size_t(std::min<std::uint64_t>(kPiece, n - done));
                std::span<std::uint8_t> b;
                if (r.hashBuffer) {
                    const std::span<std::uint8_t> given = r.hashBuffer(ask);
                    b = given.first(std::min(ask, given.size()));
                } else {
                    buf_.resize(kPiece);
                    b = std::span(buf_).first(ask);
                }
                std::uint64_t got = 0;
                if (const int e = io::read(fd, outAt + done, b, got); e != 0 || got != b.size()) {
                    return failed(CopyStep::ReadBack, e != 0 ? e : EIO);
                }
                r.hash(off + done, b);
                done += b.size();
            }
        } else {
            buf_.resize(kPiece);
            const auto b = std::span(buf_).first(size_t(std::min<std::uint64_t>(kPiece, stop - off)));
            if (!r.source->readAt(off, b)) {
                res.at = off;
                return failed(CopyStep::Read, 0);
            }
            if (hashing) {
                r.hash(off, b);
            }
            if (const int e = io::write(fd, outAt, b)) {
                return failed(CopyStep::Write, e);
            }
            n = b.size();
        }
        writeback.writtenTo(outAt + n);
        if (r.progress) {
            r.progress(n);
        }
        off += n;
    }
    return true;
}

CopyResult CopyEngine::copy(const CopyRequest& request, io::Place place, const std::string& tempPrefix) {
    CopyResult res;
    OutputFile file(std::move(place), tempPrefix);
    if (!file.create(res.why)) {
        res.step = CopyStep::Create;
        return res;
    }
    if (!copyInto(file.fd(), request, res)) {
        return res;
    }
    if (request.check && !request.check(res.why)) {
        res.step = CopyStep::Check;
        return res;
    }
    if (!file.publish(res.why, res.exists)) {
        res.step = CopyStep::Publish;
    }
    return res;
}

} // namespace cardimages
