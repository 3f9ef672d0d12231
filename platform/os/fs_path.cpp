/*
 * Finds the NUL-terminated path in a buffer and reduces an absolute path to its plain components,
 * failing with FsError_InvalidPath on bad input and writing the output only on success.
 */
#include "os/fs_path.h"

#include <cstring>

#include "hzn/result.h"

namespace hzn::os {

Result normaliseFsPath(std::string_view raw, std::string& out) {
    if (raw.empty() || raw.front() != '/')
        return FSRESULT(FsError_InvalidPath);
    std::string result;
    result.reserve(raw.size());
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('/', pos);
        if (end == std::string_view::npos)
            end = raw.size();
        std::string_view part = raw.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (result.empty())
                return FSRESULT(FsError_InvalidPath);
            // Drops the last component: for "/a/b/.." the result "a/b" becomes "a", and a lone "a"
            // becomes empty.
            size_t slash = result.rfind('/');
            result.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        // Separators go only between components, so "/" gives an empty string and "//a/./b/" gives
        // "a/b".
        if (!result.empty())
            result += '/';
        result += part;
    }
    out = std::move(result);
    return 0;
}

Result pathFromBuffer(const u8* data, u64 size, std::string_view& out) {
    if (!data || size == 0)
        return FSRESULT(FsError_InvalidPath);
    const void* nul = std::memchr(data, 0, size);
    if (!nul)
        return FSRESULT(FsError_InvalidPath);
    // The view excludes the NUL and still points into the buffer.
    out = std::string_view(reinterpret_cast<const char*>(data), static_cast<const u8*>(nul) - data);
    return 0;
}

} // namespace hzn::os
