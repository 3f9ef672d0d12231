// Path splitting shared by the card and SD card file systems.
#include "os/media/fs_path.h"

#include "os/media/hfs0.h"

namespace hzn::os::media {

// The components are views into `path` and are valid only as long as its characters are. On an
// error `out` holds the components before the refused one.
Result splitPath(std::string_view path, std::vector<std::string_view>& out) {
    out.clear();
    if (path.empty()) {
        return 0;
    }
    size_t pos = 0;
    while (true) {
        size_t slash = path.find('/', pos);
        std::string_view comp =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // A leading, trailing or doubled slash shows up as an empty component: "a/" gives "a" and
        // then "", which is refused.
        if (comp.empty() || comp == "." || comp == ".." || comp.find('\0') != std::string_view::npos) {
            return FSRESULT(FsError_InvalidPath);
        }
        if (comp.size() > kMaxNameLength) {
            return FSRESULT(FsError_TooLongPath);
        }
        out.push_back(comp);
        if (slash == std::string_view::npos) {
            return 0;
        }
        pos = slash + 1;
    }
}

} // namespace hzn::os::media
