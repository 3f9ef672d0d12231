// One field of CSV (RFC 4180), as every CSV output of the image commands writes it.
#pragma once
#include <string>

namespace cardimages {

/// `field` as one CSV field: quoted when it holds a comma, a quote or a line end, its quotes doubled.
std::string csvField(const std::string& field);

} // namespace cardimages
