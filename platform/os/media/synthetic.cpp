// The synthetic byte pattern: every aligned 8-byte word holds its stream's seed and its own offset.
#include "os/card.h"
#include "os/media/synthetic_word.h"

namespace hzn::os {

u8 syntheticByte(u16 seed, u64 off) {
    return u8(media::syntheticWord(seed, off) >> (8 * (off & 7)));
}

void fillSynthetic(u16 seed, u64 off, std::span<u8> dst) {
    u8* p = dst.data();
    size_t n = dst.size();
    // Bytes before the first aligned word.
    while (n > 0 && (off & 7) != 0) {
        *p++ = syntheticByte(seed, off++);
        --n;
    }
    while (n >= 8) {
        media::storeLe64(p, media::syntheticWord(seed, off));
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
