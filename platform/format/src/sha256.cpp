/*
 * Wraps OpenSSL's EVP digest as a stream: construct, update any number of times, finish once. An
 * OpenSSL failure in any of these steps is thrown as DigestError.
 */
#include "cardformat/sha256.h"

#include <openssl/evp.h>

namespace hzn::format {

struct Sha256Stream::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
        throw DigestError("cannot start a SHA-256 digest");
    }
}

// These are defaulted here because Ctx is a complete type only in this file. A moved-from stream
// has no context, so it may only be assigned to or destroyed.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) {
        throw DigestError("cannot compute a SHA-256 digest");
    }
}

// Ends the digest; nothing sets the context up again, so no update may follow.
Sha256 Sha256Stream::finish() {
    Sha256 out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size()) {
        throw DigestError("cannot finish a SHA-256 digest");
    }
    return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Sha256Stream s;
    s.update(bytes);
    return s.finish();
}

} // namespace hzn::format
