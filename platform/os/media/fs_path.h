// Splitting the normalised paths every FileSystem receives.
#pragma once
#include <string_view>
#include <vector>

#include "hzn/result.h"

namespace hzn::os::media {

/// Splits a normalised path ("" is the root, else components joined by single "/") into its components.
/// Refuses empty components (leading, trailing or doubled "/"), ".", "..", NUL bytes and components longer
/// than 255 bytes, whatever the caller checked before.
Result splitPath(std::string_view path, std::vector<std::string_view>& out);

} // namespace hzn::os::media
