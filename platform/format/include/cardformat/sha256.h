// SHA-256 of bytes in memory (OpenSSL's libcrypto): the hashes a card image carries in its headers.
#pragma once
#include <span>

#include "cardformat/card_layout.h"

namespace hzn::format {

Sha256 sha256(std::span<const std::uint8_t> bytes);

} // namespace hzn::format
