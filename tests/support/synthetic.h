// The synthetic pattern's bytes, as tests expect them.
#pragma once
#include <vector>

#include "os/card.h"

namespace testsupport {

/// `len` bytes of the synthetic pattern of `seed` from offset `off`.
inline std::vector<u8> syntheticBytes(u16 seed, u64 off, size_t len) {
    std::vector<u8> v(len);
    hzn::os::fillSynthetic(seed, off, v);
    return v;
}

} // namespace testsupport
