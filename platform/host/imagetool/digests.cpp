/*
 * Computes one digest of a stream of bytes, as lower-case hexadecimal. A RunningDigest is made for
 * one kind, takes bytes through update, and gives its value through snapshot along the way or
 * finish at the end. MD5, SHA-1 and SHA-256 run in an OpenSSL context, CRC32 in a plain number.
 */
#include "host/imagetool/digests.h"

#include <libdeflate.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace hzn::host::imagetool {

namespace {

std::string hex(const u8* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Null means CRC32, which leaves ctx_ empty; the other methods choose their path by that.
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
    u8 md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) {
        throw std::runtime_error("cannot finish a digest");
    }
    return hex(md, len);
}

} // namespace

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

// Defined here because Ctx is a complete type only in this file.
RunningDigest::~RunningDigest() = default;

void RunningDigest::update(std::span<const u8> b) {
    if (ctx_) {
        EVP_DigestUpdate(ctx_->md.get(), b.data(), b.size());
    } else {
        crc_ = libdeflate_crc32(crc_, b.data(), b.size());
    }
}

std::string RunningDigest::snapshot() const {
    if (!ctx_) {
        // Highest byte first, with leading zeros kept: 0x0A0B0C0D gives "0a0b0c0d".
        const u8 be[4] = {u8(crc_ >> 24), u8(crc_ >> 16), u8(crc_ >> 8), u8(crc_)};
        return hex(be, 4);
    }
    // Finishing uses a context up, so a copy is finished and the running one can take more bytes.
    Ctx copy;
    if (!copy.md || EVP_MD_CTX_copy_ex(copy.md.get(), ctx_->md.get()) != 1) {
        throw std::runtime_error("cannot copy a digest");
    }
    return finished(copy.md.get());
}

// Except for CRC32 this finishes the running context itself, so no update or snapshot may follow.
std::string RunningDigest::finish() {
    return ctx_ ? finished(ctx_->md.get()) : snapshot();
}

} // namespace hzn::host::imagetool
