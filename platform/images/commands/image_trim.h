// `carddump trim`: cuts a card image at its valid data end, only when that provably loses nothing: the
// image is complete, its card checks pass, and every byte past the data end is 0xFF. It takes the image in
// every form the image commands read; a key area in front of the card is kept.
#pragma once
#include <optional>
#include <ostream>
#include <string>

namespace cardimages {

struct TrimOptions {
    std::optional<std::string> output; ///< -o OUT: a new file; unset with --in-place
    bool inPlace = false;
    bool quiet = false;
};

/// Returns 0 when the image was trimmed (or already was); 1 when it is refused, or a part changed while it
/// was being trimmed; 2 when the image cannot be read, or OUT cannot be written or would be read as a part of
/// the image. Only ever 0xFF is cut, every state of an image trimmed in place is a sound image, and OUT is
/// there only complete.
int runTrim(const std::string& path, const TrimOptions& opts, std::ostream& out, std::ostream& err);

} // namespace cardimages
