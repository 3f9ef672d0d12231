#include "cardformat/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace hzn::format {

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Sha256 out;
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        std::abort(); // only a broken libcrypto fails a one-shot digest in memory
    }
    return out;
}

} // namespace hzn::format
