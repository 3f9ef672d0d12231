// Paths on the console's file systems: splitting them into components and normalising them. One module for
// the device layer, the file-system service and the file systems behind it, the runtime's program
// directory, and the host's own path walking.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hzn/result.h"
#include "hzn/types.h"

namespace hzn::path {

/// The longest component (entry name) a file system holds.
inline constexpr size_t kMaxComponentLength = 255;

/// The components of `path` between its "/" separators, in order, empty ones included: "/a//b" gives "",
/// "a", "", "b"; "a/" gives "a", ""; "" gives none.
inline std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty()) {
        return out;
    }
    size_t pos = 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(pos));
            return out;
        }
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
}

/// Normalises an absolute path lexically ("/a//b/./c/../d" → "a/b/d"; "/" → ""): repeated "/" act as one,
/// "." is dropped, ".." removes the component before it. False for a path that does not begin with "/" or
/// whose ".." would lead above the root.
inline bool normalise(std::string_view absolute, std::string& out) {
    if (absolute.empty() || absolute.front() != '/') {
        return false;
    }
    std::string result;
    result.reserve(absolute.size());
    for (std::string_view part : components(absolute)) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (result.empty()) {
                return false;
            }
            const size_t slash = result.rfind('/');
            result.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (!result.empty()) {
            result += '/';
        }
        result += part;
    }
    out = std::move(result);
    return true;
}

/// The components of a normalised path ("" is the root, else components joined by single "/"), as every
/// file system receives it. Refuses empty components (leading, trailing or doubled "/"), ".", "..", NUL
/// bytes (FsError_InvalidPath) and components longer than kMaxComponentLength (FsError_TooLongPath),
/// whatever the caller checked before.
inline Result splitNormalised(std::string_view path, std::vector<std::string_view>& out) {
    out = components(path);
    for (std::string_view comp : out) {
        if (comp.empty() || comp == "." || comp == ".." || comp.find('\0') != std::string_view::npos) {
            out.clear();
            return FSRESULT(FsError_InvalidPath);
        }
        if (comp.size() > kMaxComponentLength) {
            out.clear();
            return FSRESULT(FsError_TooLongPath);
        }
    }
    return 0;
}

/// The directory of a program file on the SD card, with its final "/", as the path after the device name:
/// "sdmc:/switch/carddump/x.nro" and "/switch/carddump/x.nro" give "/switch/carddump/". Nothing for a
/// program on another device or a path without "/".
inline std::optional<std::string_view> programDirectory(std::string_view programPath) {
    if (programPath.starts_with("sdmc:")) {
        programPath.remove_prefix(5);
    } else if (programPath.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    const size_t slash = programPath.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return programPath.substr(0, slash + 1);
}

} // namespace hzn::path
