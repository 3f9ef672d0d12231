// The synthetic byte pattern: every aligned 8-byte word holds its stream's seed and its own offset.
#include <bit>
#include <cstring>

#include "os/card.h"

namespace hzn::os {

namespace {

constexpr u64 kOffsetMask = 0xFFFFFFFFFFF8ull;

u64 patternWord(u16 seed, u64 wordOff) {
    return (u64(seed) << 48) | (wordOff & kOffsetMask);
}

void storeLe(u8* p, u64 v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, 8);
}

} // namespace

u8 syntheticByte(u16 seed, u64 off) {
    return u8(patternWord(seed, off) >> (8 * (off & 7)));
}

void fillSynthetic(u16 seed, u64 off, std::span<u8> dst) {
    u8* p = dst.data();
    size_t n = dst.size();
    // Bytes before the first aligned word.
    while (n > 0 && (off & 7) != 0) {
        *p++ = syntheticByte(seed, off++);
        --n;
    }
    const u64 high = u64(seed) << 48;
    while (n >= 8) {
        storeLe(p, high | (off & kOffsetMask));
        p += 8;
        off += 8;
        n -= 8;
    }
    while (n > 0) {
        *p++ = syntheticByte(seed, off++);
        --n;
    }
}

u16 syntheticFileSeed(u32 partition, const std::string& path) {
    // FNV-1a over the partition number and the path, folded to 16 bits.
    u64 h = 0xcbf29ce484222325ull;
    auto mix = [&h](u8 b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    for (int i = 0; i < 4; i++) {
        mix(u8(partition >> (8 * i)));
    }
    for (char c : path) {
        mix(u8(c));
    }
    return u16(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

} // namespace hzn::os
