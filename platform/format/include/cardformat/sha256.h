// SHA-256 (OpenSSL's libcrypto): the hashes a card image carries in its headers, of bytes in memory or of
// bytes that arrive in pieces. A failure of libcrypto (it cannot allocate or start a digest) is reported
// by a DigestError, never ignored and never ended in an abort: the caller says what it could not do.
#pragma once
#include <memory>
#include <span>
#include <stdexcept>

#include "cardformat/card_layout.h"

namespace hzn::format {

/// libcrypto could not compute a digest; what() says which step failed.
class DigestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// SHA-256 over bytes given in order, in pieces of any size. Throws DigestError when libcrypto fails.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&&) noexcept;
    Sha256Stream& operator=(Sha256Stream&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    /// The digest of the bytes given; nothing may follow.
    Sha256 finish();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

/// The SHA-256 of `bytes`, as Sha256Stream gives it. Throws DigestError when libcrypto fails.
Sha256 sha256(std::span<const std::uint8_t> bytes);

} // namespace hzn::format
