// The built-in demo card: an image of about 28 MiB built in memory, always the same bytes, served by the
// same card model as image files.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/card.h"
#include "os/media/card_image.h"
#include "cardformat/image_builder.h"

namespace hzn::os {

namespace {

constexpr u32 kDemoTitleVersion = 0x04000000;
constexpr u64 kDemoTitleId = 0x0100000000001000ull;

std::vector<u8> randomBytes(const std::string& name, size_t size) {
    // splitmix64 seeded from the name: deterministic and cheap.
    u64 state = 0x9E3779B97F4A7C15ull;
    for (char c : name) {
        state = (state ^ u8(c)) * 0x100000001B3ull;
    }
    std::vector<u8> out((size + 7) / 8 * 8);
    for (size_t i = 0; i < out.size(); i += 8) {
        u64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        if constexpr (std::endian::native == std::endian::big) {
            z = __builtin_bswap64(z);
        }
        std::memcpy(out.data() + i, &z, 8);
    }
    out.resize(size);
    return out;
}

std::vector<u8> text(const std::string& s) {
    return std::vector<u8>(s.begin(), s.end());
}

std::shared_ptr<const std::vector<u8>> demoImage() {
    static const std::shared_ptr<const std::vector<u8>> image = [] {
        const u64 MiB = 1 << 20;
        std::vector<format::ImageFile> parts[3];
        parts[0] = {{"sysupdate.meta", randomBytes("sysupdate.meta", 1200)},
                    {"sysupdate.dat", randomBytes("sysupdate.dat", 192 * 1024 + 77)}};
        parts[1] = {{"icon.dat", randomBytes("icon.dat", 24 * 1024)},
                    {"manual.dat", randomBytes("manual.dat", 3 * MiB + 4321)},
                    {"read me.txt", text("carddump demo card: normal partition.\n")}};
        parts[2] = {
            {"program.dat", randomBytes("program.dat", 20 * MiB + 12345)},
            {"data.bin", randomBytes("data.bin", 4 * MiB)},
            {"meta.cnmt", randomBytes("meta.cnmt", 3072)},
            {"legal notice.txt", text("carddump demo card: secure partition.\nNothing here is real.\n")}};
        return std::make_shared<const std::vector<u8>>(format::buildImage(parts).bytes);
    }();
    return image;
}

} // namespace

std::shared_ptr<Card> makeDemoCard() {
    std::string err;
    // A made-up system version for the update partition, so that its raw dump has something to print.
    auto card = media::openImageBytes(demoImage(), "demo card", err, {kDemoTitleVersion, kDemoTitleId});
    if (!card) {
        // The image is built above; failing to parse it is a defect of this file.
        std::abort();
    }
    return card;
}

} // namespace hzn::os
