// bench/stream_verify's program: verifies the image PATH once, as check verifies a file (MODE "file":
// its headers read first, then one sequential read) or as an archive's member is verified, read once in
// order (MODE "stream": read(2) into the buffers the pass asks to fill; MODE "pieces": 64 KiB pieces
// copied out of a buffer of the stream's own, as a decompressor hands out its output; MODE "inflate": PATH
// holds the image deflated in blocks, inflated with libdeflate as it is read; "inflate-alone": only
// inflated, to the end, nothing verified). Every form's
// digests are computed, as with a DAT that lists them all (a full form's padding only for its CRC32).
// Prints whether every check passed and the image's SHA-256, which must agree between the modes.
//
// The inflate mode reads what "deflate IMAGE OUT" writes: the image's size (8 bytes, little-endian), then
// for each MiB of it the raw deflate of that MiB, after its size (4 bytes).
//
// Usage: stream_verify_bench MODE PATH, or stream_verify_bench deflate IMAGE OUT
#include <fcntl.h>
#include <libdeflate.h>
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

/// The image deflated in blocks of kBlock bytes, inflated as it is read.
class InflateStream : public ByteStream {
  public:
    static constexpr size_t kBlock = 1 << 20;
    explicit InflateStream(int fd) : fd_(fd), d_(libdeflate_alloc_decompressor()) {
        std::uint8_t head[8];
        if (readAll(head, 8)) {
            for (int i = 7; i >= 0; i--) {
                size_ = size_ << 8 | head[i];
            }
        }
    }
    ~InflateStream() override { libdeflate_free_decompressor(d_); }
    std::uint64_t size() const override { return size_; }
    std::optional<size_t> read(std::span<std::uint8_t> dst) override {
        if (at_ == out_.size()) {
            if (done_ == size_) {
                return 0;
            }
            std::uint8_t len[4];
            if (!readAll(len, 4)) {
                return std::nullopt;
            }
            in_.resize(size_t(len[0]) | size_t(len[1]) << 8 | size_t(len[2]) << 16 | size_t(len[3]) << 24);
            out_.resize(size_t(std::min<std::uint64_t>(kBlock, size_ - done_)));
            if (!readAll(in_.data(), in_.size()) ||
                libdeflate_deflate_decompress(d_, in_.data(), in_.size(), out_.data(), out_.size(),
                                              nullptr) != LIBDEFLATE_SUCCESS) {
                error_ = "bad deflate block";
                return std::nullopt;
            }
            done_ += out_.size();
            at_ = 0;
        }
        const size_t n = std::min(dst.size(), out_.size() - at_);
        std::memcpy(dst.data(), out_.data() + at_, n);
        at_ += n;
        return n;
    }
    const std::string& error() const override { return error_; }

  private:
    bool readAll(std::uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t got = ::read(fd_, p, n);
            if (got <= 0) {
                error_ = got < 0 ? std::strerror(errno) : "ends early";
                return false;
            }
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    int fd_;
    libdeflate_decompressor* d_;
    std::uint64_t size_ = 0, done_ = 0;
    std::vector<std::uint8_t> in_, out_;
    size_t at_ = 0;
    std::string error_;
};

/// Writes IMAGE deflated in blocks to OUT, for the inflate mode.
int deflate(const char* image, const char* outPath) {
    FILE* in = std::fopen(image, "rb");
    FILE* out = std::fopen(outPath, "wb");
    if (in == nullptr || out == nullptr) {
        std::fprintf(stderr, "cannot open %s or %s\n", image, outPath);
        return 1;
    }
    std::fseek(in, 0, SEEK_END);
    const std::uint64_t size = std::uint64_t(std::ftell(in));
    std::fseek(in, 0, SEEK_SET);
    std::uint8_t head[8];
    for (int i = 0; i < 8; i++) {
        head[i] = std::uint8_t(size >> (8 * i));
    }
    std::fwrite(head, 1, 8, out);
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    std::vector<std::uint8_t> raw(InflateStream::kBlock),
        packed(libdeflate_deflate_compress_bound(c, raw.size()));
    for (size_t n; (n = std::fread(raw.data(), 1, raw.size(), in)) > 0;) {
        const size_t m = libdeflate_deflate_compress(c, raw.data(), n, packed.data(), packed.size());
        const std::uint8_t len[4] = {std::uint8_t(m), std::uint8_t(m >> 8), std::uint8_t(m >> 16),
                                     std::uint8_t(m >> 24)};
        std::fwrite(len, 1, 4, out);
        std::fwrite(packed.data(), 1, m, out);
    }
    libdeflate_free_compressor(c);
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "deflate") {
        return deflate(argv[2], argv[3]);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_verify_bench file|stream|pieces|inflate PATH\n");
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
    } else if (mode == "inflate-alone") {
        // The inflating alone, for comparison: what the pass overlaps with the digests.
        const int fd = ::open(path.c_str(), O_RDONLY);
        InflateStream in(fd);
        std::vector<std::uint8_t> buf(2 << 20);
        std::uint64_t total = 0;
        for (std::optional<size_t> n; (n = in.read(buf)) && *n > 0;) {
            total += *n;
        }
        if (fd < 0 || total != in.size()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), in.error().c_str());
            return 1;
        }
        ::close(fd);
        std::printf("inflated %llu bytes\n", static_cast<unsigned long long>(total));
        return 0;
    } else if (mode == "inflate") {
        const int fd = ::open(path.c_str(), O_RDONLY);
        InflateStream in(fd);
        StreamForm form;
        const std::vector<ImagePart> parts = {{path, in.size()}};
        if (fd < 0 || verifyStream(in, parts, policy, form, v, err) != StreamResult::Verified) {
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
