#include "os/request_path.h"

#include <cstring>

#include "hzn/path.h"
#include "hzn/result.h"

namespace hzn::os {

Result normaliseFsPath(std::string_view raw, std::string& out) {
    return path::normalise(raw, out) ? 0 : FSRESULT(FsError_InvalidPath);
}

Result pathFromBuffer(const u8* data, u64 size, std::string_view& out) {
    if (!data || size == 0) {
        return FSRESULT(FsError_InvalidPath);
    }
    const void* nul = std::memchr(data, 0, size);
    if (!nul) {
        return FSRESULT(FsError_InvalidPath);
    }
    out = std::string_view(reinterpret_cast<const char*>(data), static_cast<const u8*>(nul) - data);
    return 0;
}

} // namespace hzn::os
