// What the seed generators share: writing one input of a starting corpus.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzz {

/// Writes `data` as the file `name` in the corpus directory `dir`; false when that fails.
inline bool saveSeed(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& data) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace fuzz
