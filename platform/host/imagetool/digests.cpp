#include "host/imagetool/digests.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hzn::host::imagetool {

namespace {

constexpr size_t kChunk = 2 << 20;
constexpr size_t kSlots = 12; // chunks in flight: 24 MiB whatever the image's size
constexpr size_t kDigestCount = 4;

std::string hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

/// One running digest: CRC32 (libdeflate) or an EVP message digest.
class Digest {
  public:
    explicit Digest(const EVP_MD* md) : ctx_(md ? EVP_MD_CTX_new() : nullptr) {
        if (md && (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)) {
            throw std::runtime_error("cannot start a digest");
        }
    }
    void update(std::span<const u8> b) {
        if (ctx_) {
            EVP_DigestUpdate(ctx_.get(), b.data(), b.size());
        } else {
            crc_ = libdeflate_crc32(crc_, b.data(), b.size());
        }
    }
    std::string finish() {
        if (!ctx_) {
            const u8 be[4] = {u8(crc_ >> 24), u8(crc_ >> 16), u8(crc_ >> 8), u8(crc_)};
            return hex(be, 4);
        }
        u8 md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        return hex(md, len);
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
    u32 crc_ = 0;
};

/// The ring of chunks between the reading thread and the digest threads. Each side sleeps only on the
/// counter it waits for, so a digest thread that keeps up wakes no one else: on a busy machine every
/// needless wake-up takes a processor from the slowest digest.
class ChunkRing {
  public:
    ChunkRing() : storage_(kSlots * kChunk) {}

    std::span<u8> slot(u64 seq) { return std::span(storage_).subspan((seq % kSlots) * kChunk, kChunk); }

    /// Reader: waits until chunk `seq`'s slot is free (every digest is done with the chunk before it).
    void waitFree(u64 seq) {
        for (std::atomic<u64>& done : done_) {
            for (u64 d = done.load(std::memory_order_acquire); d + kSlots <= seq;
                 d = done.load(std::memory_order_acquire)) {
                done.wait(d, std::memory_order_acquire);
            }
        }
    }
    void publish(u64 seq, size_t len) {
        len_[seq % kSlots] = len;
        published_.store(seq + 1, std::memory_order_release);
        published_.notify_all();
    }
    void close() {
        published_.fetch_or(kClosed, std::memory_order_release);
        published_.notify_all();
    }
    /// Digest threads: the bytes of chunk `seq`, or an empty span once no more come.
    std::span<const u8> take(u64 seq) {
        for (;;) {
            const u64 v = published_.load(std::memory_order_acquire);
            if ((v & ~kClosed) > seq) {
                return slot(seq).first(len_[seq % kSlots]);
            }
            if ((v & kClosed) != 0) {
                return {};
            }
            published_.wait(v, std::memory_order_acquire);
        }
    }
    void release(size_t who, u64 seq) {
        done_[who].store(seq + 1, std::memory_order_release);
        done_[who].notify_one();
    }

  private:
    static constexpr u64 kClosed = u64(1) << 63;
    std::vector<u8> storage_;
    std::array<size_t, kSlots> len_{};
    std::array<std::atomic<u64>, kDigestCount> done_{};
    std::atomic<u64> published_{0}; ///< Chunks published, and kClosed once no more come.
};

} // namespace

bool digestSource(format::ByteSource& src, const ChunkVisitor& visit, Digests& out, std::string& err) {
    Digest digests[kDigestCount] = {Digest(nullptr), Digest(EVP_md5()), Digest(EVP_sha1()),
                                    Digest(EVP_sha256())};
    ChunkRing ring;
    bool ok = true;
    {
        std::vector<std::jthread> threads;
        for (size_t d = 0; d < kDigestCount; d++) {
            threads.emplace_back([&ring, &digests, d] {
                for (u64 seq = 0;; seq++) {
                    const std::span<const u8> chunk = ring.take(seq);
                    if (chunk.empty()) {
                        return;
                    }
                    digests[d].update(chunk);
                    ring.release(d, seq);
                }
            });
        }
        const u64 size = src.size();
        u64 seq = 0;
        for (u64 off = 0; off < size; off += kChunk, seq++) {
            const size_t n = size_t(std::min<u64>(kChunk, size - off));
            ring.waitFree(seq);
            const std::span<u8> buf = ring.slot(seq).first(n);
            if (!src.readAt(off, buf)) {
                err = "read error at offset " + std::to_string(off);
                ok = false;
                break;
            }
            if (visit) {
                visit(off, buf);
            }
            ring.publish(seq, n);
        }
        ring.close();
    }
    if (ok) {
        out = {digests[0].finish(), digests[1].finish(), digests[2].finish(), digests[3].finish()};
    }
    return ok;
}

} // namespace hzn::host::imagetool
