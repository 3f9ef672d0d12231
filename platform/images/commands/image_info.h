// `carddump info`: what a card image holds: the card header's fields, the image's size against the valid
// data end, the certificate, and each partition with its files.
#pragma once
#include <ostream>
#include <string>

namespace cardimages {

/// Returns 0 for a card image, 1 when the file holds no usable card header, 2 when it cannot be read.
int runInfo(const std::string& path, bool json, bool quiet, std::ostream& out, std::ostream& err);

} // namespace cardimages
