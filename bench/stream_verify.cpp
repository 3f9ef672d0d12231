// bench/stream_verify's program: verifies the image PATH once, as check verifies a file (MODE "file":
// its headers read first, then one sequential read) or as an archive's member is verified, read once in
// order (MODE "stream": read(2) into the buffers the pass asks to fill; MODE "pieces": 64 KiB pieces
// copied out of a buffer of the stream's own, as a decompressor hands out its output). Every form's
// digests are computed, as with a DAT that lists them all (a full form's padding only for its CRC32).
// Prints whether every check passed and the image's SHA-256, which must agree between the modes.
//
// Usage: stream_verify_bench MODE PATH
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "images/card/stream_verify.h"
#include "images/reading/image_source.h"

using namespace cardimages;

namespace {

class FdStream : public ByteStream {
  public:
    FdStream(int fd, std::uint64_t size, size_t piece) : fd_(fd), size_(size), piece_(piece) {}
    std::uint64_t size() const override { return size_; }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override {
        if (piece_ == 0) {
            return readFd(dst);
        }
        // Out of a buffer of its own, a piece at a time.
        if (at_ == buf_.size()) {
            buf_.resize(piece_);
            const std::optional<size_t> n = readFd(buf_);
            if (!n) {
                return n;
            }
            buf_.resize(*n);
            at_ = 0;
        }
        const size_t n = std::min(dst.size(), buf_.size() - at_);
        std::memcpy(dst.data(), buf_.data() + at_, n);
        at_ += n;
        return n;
    }
    const std::string& error() const override { return error_; }

  private:
    std::optional<size_t> readFd(std::span<std::uint8_t> dst) {
        const ssize_t n = ::read(fd_, dst.data(), dst.size());
        if (n < 0) {
            error_ = std::strerror(errno);
            return std::nullopt;
        }
        return size_t(n);
    }
    int fd_;
    std::uint64_t size_;
    size_t piece_;
    std::vector<std::uint8_t> buf_;
    size_t at_ = 0;
    std::string error_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_verify_bench file|stream|pieces PATH\n");
        return 2;
    }
    const std::string mode = argv[1], path = argv[2];
    const FormPolicy policy{[](std::uint64_t) { return true; }, false,
                            [](std::uint64_t, const std::string&) { return false; }};
    ImageVerdict v;
    std::string err;
    if (mode == "file") {
        ImageSource src;
        CardAnalysis a;
        if (!src.open(path, err) || !analyzeImage(src, a, err) ||
            !verifyImage(src.file(), src.keyArea(), std::move(a), src.parts(), policy, "", false, v, err)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
            return 1;
        }
    } else if (mode == "stream" || mode == "pieces") {
        const int fd = ::open(path.c_str(), O_RDONLY);
        const off_t size = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_END);
        if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            std::fprintf(stderr, "%s: cannot open\n", path.c_str());
            return 1;
        }
        FdStream in(fd, std::uint64_t(size), mode == "pieces" ? 64 << 10 : 0);
        StreamForm form;
        const std::vector<ImagePart> parts = {{path, std::uint64_t(size)}};
        if (verifyStream(in, parts, policy, form, v, err) != StreamResult::Verified) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), err.c_str());
            return 1;
        }
        ::close(fd);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("%s %s %zu forms\n", v.ok ? "ok" : "FAILED", v.digests.sha256.c_str(), v.forms.size());
    return v.ok ? 0 : 1;
}
