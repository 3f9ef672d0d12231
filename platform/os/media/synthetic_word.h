// The words of the synthetic byte pattern (card.h): the one definition that synthetic cards fill with and
// the memory SD card recognises.
#pragma once
#include <bit>
#include <cstring>

#include "hzn/types.h"

namespace hzn::os::media {

/// The offset bits of a pattern word: the low three are clear, the top 16 hold the seed.
inline constexpr u64 kSyntheticOffsetMask = 0xFFFFFFFFFFF8ull;

/// The pattern word of stream `seed` for the aligned word that holds byte `off`.
constexpr u64 syntheticWord(u16 seed, u64 off) {
    return (u64(seed) << 48) | (off & kSyntheticOffsetMask);
}

/// What a pattern word tells: its stream's seed and its offset.
constexpr u16 syntheticWordSeed(u64 word) {
    return u16(word >> 48);
}
constexpr u64 syntheticWordOffset(u64 word) {
    return word & kSyntheticOffsetMask;
}

inline u64 loadLe64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline void storeLe64(u8* p, u64 v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, 8);
}

} // namespace hzn::os::media
