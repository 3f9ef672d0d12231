// The small card images the in-process whole-program tests share, built once per test program.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/xci_builder.h"

namespace progtest {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kCertificateOffset = 28672;
constexpr uint64_t kCertificateSize = 512;

/// The first bytes of an image as the rows without the certificate leave them: whatever of the
/// certificate they hold is 0xFF.
inline std::vector<uint8_t> withCertificateBlanked(std::vector<uint8_t> head) {
    for (uint64_t i = kCertificateOffset; i < head.size() && i < kCertificateOffset + kCertificateSize; ++i) {
        head[i] = 0xFF;
    }
    return head;
}

struct TestImage {
    fixtures::XciLayout layout;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> partition(int p) const {
        auto split = bytes.begin() + long(layout.partition0Size);
        return p == 0 ? std::vector<uint8_t>(bytes.begin(), split) : std::vector<uint8_t>(split, bytes.end());
    }
    std::vector<uint8_t> range(uint64_t off, uint64_t len) const {
        return std::vector<uint8_t>(bytes.begin() + long(off), bytes.begin() + long(off + len));
    }
    std::vector<uint8_t> certificate() const { return range(kCertificateOffset, kCertificateSize); }
};

/// Partition 0 of 128 KiB; partition 1 of ten chunks and one byte; an update file, and in the normal
/// partition one file of five chunks and three bytes.
inline const TestImage& smallImage() {
    static TestImage img = [] {
        TestImage t;
        t.layout.update = {{"update.bin", fixtures::noise(3000, 21)}};
        t.layout.normal = {{"big.bin", fixtures::noise(5 * kMiB + 3, 22)}};
        t.layout.partition0Size = 6 * kMiB + 0x20000;
        t.layout.partition1Size = 10 * kMiB + 1;
        t.layout.seed = 23;
        t.bytes = fixtures::buildXci(t.layout);
        return t;
    }();
    return img;
}

/// Partition 0 of three chunks, partition 1 of one chunk.
inline const TestImage& longHeadImage() {
    static TestImage img = [] {
        TestImage t;
        t.layout.partition0Size = 3 * kMiB;
        t.layout.partition1Size = kMiB;
        t.layout.seed = 31;
        t.bytes = fixtures::buildXci(t.layout);
        return t;
    }();
    return img;
}

} // namespace progtest
