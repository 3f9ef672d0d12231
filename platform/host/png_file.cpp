/*
 * Encodes an image as PNG bytes in memory with libpng's simplified API, after unpacking its pixels
 * into RGB triples.
 */
#include "host/png_file.h"

#include <png.h>

namespace hzn::host {

std::optional<std::string> encodePng(const Image& image, std::string& err) {
    std::vector<u8> rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (u32 p : image.pixels) {
        // Each cast keeps the low eight bits, so 0x00e05050 gives e0, 50, 50.
        rgb.push_back(u8(p >> 16));
        rgb.push_back(u8(p >> 8));
        rgb.push_back(u8(p));
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = png_uint_32(image.width);
    png.height = png_uint_32(image.height);
    png.format = PNG_FORMAT_RGB;
    // The first call measures, the second writes.
    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&png, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        std::string out(size, '\0');
        if (png_image_write_to_memory(&png, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
            // The writing call sets size to the bytes it really wrote, so the string is trimmed to
            // that.
            out.resize(size);
            return out;
        }
    }
    err = std::string("cannot encode the PNG picture: ") + png.message;
    png_image_free(&png);
    return std::nullopt;
}

} // namespace hzn::host
