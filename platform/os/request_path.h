// Paths as the file-system service receives them.
#pragma once
#include <string>
#include <string_view>

#include "hzn/types.h"

namespace hzn::os {

/// Normalises an absolute path as hzn::path::normalise does ("/a//b/./c/../d" → "a/b/d"; "/" → "");
/// FsError_InvalidPath for a path that does not begin with "/" or whose ".." would lead above the root.
Result normaliseFsPath(std::string_view raw, std::string& out);

/// The path text of a send buffer: the bytes before the first NUL. FsError_InvalidPath when the buffer
/// holds no NUL.
Result pathFromBuffer(const u8* data, u64 size, std::string_view& out);

} // namespace hzn::os
