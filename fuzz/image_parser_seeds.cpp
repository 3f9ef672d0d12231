// Writes the starting corpus of image_parser_fuzz: small valid images, compact and with the usual layout.
#include <cstdio>
#include <string>

#include "seed_file.h"

#include "cardformat/image_builder.h"
#include "hzn/types.h"

using hzn::format::buildImage;
using hzn::format::ImageFile;

namespace {

// The cast wraps at 256, so bytes(600, 2) counts from 2 to 255 and starts again at 0. A size of 0
// gives an empty vector.
std::vector<u8> bytes(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = u8(seed + i);
    }
    return v;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<ImageFile> empty[3];
    std::vector<ImageFile> some[3];
    some[0] = {{"a", bytes(10, 1)}};
    some[1] = {{"b.bin", bytes(600, 2)}, {"c", {}}, {"name with spaces", bytes(3, 3)}};
    some[2] = {{"s", bytes(1000, 4)}, {"t", bytes(20, 5)}};
    std::vector<ImageFile> many[3];
    // Deals the files round the three lists: many[0] gets file0, file3, file6 and file9. Sizes
    // grow in steps of 37, from an empty file0 to 407 bytes in file11.
    for (int i = 0; i < 12; i++) {
        many[i % 3].push_back({"file" + std::to_string(i), bytes(i * 37, u8(i))});
    }
    // The first failed save skips the ones after it, so no later save runs before perror; seeds
    // already written stay in the directory.
    const bool ok = fuzz::saveSeed(dir, "empty-compact", buildImage(empty, 0x7200).bytes) &&
                    fuzz::saveSeed(dir, "some-compact", buildImage(some, 0x7200).bytes) &&
                    fuzz::saveSeed(dir, "many-compact", buildImage(many, 0x7200).bytes) &&
                    fuzz::saveSeed(dir, "some-usual", buildImage(some).bytes);
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
