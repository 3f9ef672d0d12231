/*
 * Computes CRC32, MD5, SHA-1 and SHA-256 over bytes handed in order and renders them as
 * hexadecimal. A running digest works on an OpenSSL context or, for CRC32, on a plain 32-bit
 * value; whether the context exists picks the path in its methods. For CRC32, polynomial
 * arithmetic appends a long run of 0xFF without visiting its bytes, while the others hash that run
 * from a constant buffer.
 */
#include "images/card/digests.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace cardimages {

namespace {

std::string hex(const std::uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const EVP_MD* messageDigest(DigestKind kind) {
    switch (kind) {
    case DigestKind::Md5:
        return EVP_md5();
    case DigestKind::Sha1:
        return EVP_sha1();
    case DigestKind::Sha256:
        return EVP_sha256();
    case DigestKind::Crc32:
        break;
    }
    return nullptr;
}

std::string finished(EVP_MD_CTX* ctx) {
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) {
        throw std::runtime_error("cannot finish a digest");
    }
    return hex(md, len);
}

// CRC32 arithmetic over GF(2) in the reflected bit order of the CRC: a polynomial of degree < 32 is a
// std::uint32_t whose bit 31 holds x^0. Concatenation follows from crc(A || B) = crc(A) * x^(8|B|) + crc(B)
// mod P.
constexpr std::uint32_t kCrcPoly = 0xEDB88320;

/// a * b mod P.
std::uint32_t mulModP(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    // m walks the terms of a from x^0 in bit 31 to x^31 in bit 0, while b is multiplied by x each
    // turn. A set bit 0 in b is x^31, so the shift would give x^32, which the xor with kCrcPoly
    // reduces.
    for (std::uint32_t m = std::uint32_t(1) << 31; m != 0; m >>= 1) {
        if ((a & m) != 0) {
            product ^= b;
        }
        b = (b & 1) != 0 ? (b >> 1) ^ kCrcPoly : b >> 1;
    }
    return product;
}

/// x^(8n) mod P, by squaring: about 64 multiplications for any n.
std::uint32_t shiftBytes(std::uint64_t n) {
    std::uint32_t result = std::uint32_t(1) << 31; // x^0
    std::uint32_t power = std::uint32_t(1) << 23;  // x^8
    // For n = 5 (binary 101), power runs through x^8, x^16 and x^32, and the result takes the
    // first and third: x^40. For n = 0 it stays x^0, which leaves a CRC unchanged in combine.
    for (; n != 0; n >>= 1) {
        if ((n & 1) != 0) {
            result = mulModP(result, power);
        }
        power = mulModP(power, power);
    }
    return result;
}

/// crc(A || B) from crc(A), crc(B) and |B|.
std::uint32_t combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
    return mulModP(shiftBytes(lengthB), crcA) ^ crcB;
}

} // namespace

std::uint32_t crc32AppendBlank(std::uint32_t crc, std::uint64_t n) {
    // The CRC32 of n bytes of 0xFF, built from runs of 2^k bytes by doubling.
    static const std::uint8_t ff = 0xFF;
    std::uint32_t run = libdeflate_crc32(0, &ff, 1), blank = 0;
    for (std::uint64_t runLength = 1, rest = n; rest != 0; rest >>= 1, runLength <<= 1) {
        // For n = 5, blank takes the 1-byte run, run doubles to 2 and then 4 bytes, and blank
        // takes that one, making 1 + 4. Starting at 0, the CRC of no bytes, blank becomes the
        // first run taken as it is.
        if ((rest & 1) != 0) {
            blank = combine(blank, run, runLength);
        }
        if (rest > 1) {
            run = combine(run, run, runLength);
        }
    }
    return combine(crc, blank, n);
}

std::string& digestOf(Digests& d, DigestKind kind) {
    switch (kind) {
    case DigestKind::Crc32:
        return d.crc32;
    case DigestKind::Md5:
        return d.md5;
    case DigestKind::Sha1:
        return d.sha1;
    case DigestKind::Sha256:
        break;
    }
    return d.sha256;
}

struct RunningDigest::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

RunningDigest::RunningDigest(DigestKind kind) {
    if (const EVP_MD* md = messageDigest(kind)) {
        ctx_ = std::make_unique<Ctx>();
        if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), md, nullptr) != 1) {
            throw std::runtime_error("cannot start a digest");
        }
    }
}

RunningDigest::~RunningDigest() = default;

void RunningDigest::update(std::span<const std::uint8_t> b) {
    if (ctx_) {
        EVP_DigestUpdate(ctx_->md.get(), b.data(), b.size());
    } else {
        crc_ = libdeflate_crc32(crc_, b.data(), b.size());
    }
}

void RunningDigest::updateBlank(std::uint64_t n) {
    if (!ctx_) {
        crc_ = crc32AppendBlank(crc_, n);
        return;
    }
    static const std::vector<std::uint8_t> ff(1 << 20, 0xFF);
    // Both steps use the same minimum, so n lands on 0 and does not wrap: 2.5 MiB goes as 1, 1 and
    // 0.5 MiB.
    for (; n != 0; n -= std::min<std::uint64_t>(n, ff.size())) {
        update(std::span(ff).first(size_t(std::min<std::uint64_t>(n, ff.size()))));
    }
}

std::unique_ptr<RunningDigest> RunningDigest::clone() const {
    // make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<RunningDigest> c(new RunningDigest);
    c->crc_ = crc_;
    if (ctx_) {
        c->ctx_ = std::make_unique<Ctx>();
        if (!c->ctx_->md || EVP_MD_CTX_copy_ex(c->ctx_->md.get(), ctx_->md.get()) != 1) {
            throw std::runtime_error("cannot copy a digest");
        }
    }
    return c;
}

std::string RunningDigest::snapshot() const {
    if (!ctx_) {
        // Split by shifts, so the digits come out most significant first on any host and leading
        // zeros stay: 0x0000ABCD gives "0000abcd".
        const std::uint8_t be[4] = {std::uint8_t(crc_ >> 24), std::uint8_t(crc_ >> 16),
                                    std::uint8_t(crc_ >> 8), std::uint8_t(crc_)};
        return hex(be, 4);
    }
    Ctx copy;
    if (!copy.md || EVP_MD_CTX_copy_ex(copy.md.get(), ctx_->md.get()) != 1) {
        throw std::runtime_error("cannot copy a digest");
    }
    return finished(copy.md.get());
}

std::string RunningDigest::finish() {
    // The value libdeflate returns is complete after each call, so for CRC32 finishing is the same
    // as a snapshot.
    return ctx_ ? finished(ctx_->md.get()) : snapshot();
}

} // namespace cardimages
