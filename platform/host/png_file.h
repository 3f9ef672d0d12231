// Pictures written as PNG files.
#pragma once
#include <optional>
#include <string>

#include "host/screen_image.h"

namespace hzn::host {

/// The image as the bytes of an 8-bit RGB PNG file; nothing (and why in `err`) when it cannot be encoded.
std::optional<std::string> encodePng(const Image& image, std::string& err);

} // namespace hzn::host
