// What the fuzz targets share: a check that stops the run with the input saved, and the split of one input
// into pieces as they might arrive from several reads or writes.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

/// Cuts `bytes` into pieces of 1 to 16 bytes, their lengths taken from `seed`.
inline std::vector<std::string_view> pieces(std::string_view bytes, uint8_t seed) {
    std::vector<std::string_view> out;
    uint32_t state = seed * 2654435761u + 1;
    while (!bytes.empty()) {
        state = state * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(bytes.size(), 1 + ((state >> 16) & 15));
        out.push_back(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    return out;
}

} // namespace fuzz
