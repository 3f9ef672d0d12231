// Writes the starting corpus of image_analysis_fuzz: a small card, the same behind a key area, and its
// secure partition alone as a partition image.
#include <cstdio>
#include <string>

#include "seed_file.h"

#include "cardformat/image_builder.h"

using hzn::format::buildImage;
using hzn::format::ImageFile;

// Builds one card image in memory and derives the other two seeds from its bytes, so all three
// hold the same secure partition. It stops at the first seed that fails to save.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<ImageFile> files[3];
    // The index in files is the partition's index in the built card; the lists include an empty
    // file, "c".
    files[0] = {{"a", std::vector<std::uint8_t>(10, 1)}};
    files[1] = {{"b.bin", std::vector<std::uint8_t>(600, 2)}, {"c", {}}};
    files[2] = {{"s", std::vector<std::uint8_t>(1000, 4)}, {"t", std::vector<std::uint8_t>(20, 5)}};
    const hzn::format::BuiltImage card = buildImage(files, 0x7200);
    std::vector<std::uint8_t> keyArea(hzn::format::kKeyAreaSize, 0x5A);
    // The card follows the filler, so its first byte lands at offset kKeyAreaSize.
    keyArea.insert(keyArea.end(), card.bytes.begin(), card.bytes.end());
    // Runs from the start of partition 2 to the end of the card.
    const std::vector<std::uint8_t> partition(card.bytes.begin() + long(card.partitionOffset[2]),
                                              card.bytes.end());
    const bool ok = fuzz::saveSeed(dir, "card", card.bytes) && fuzz::saveSeed(dir, "key-area", keyArea) &&
                    fuzz::saveSeed(dir, "partition", partition);
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
