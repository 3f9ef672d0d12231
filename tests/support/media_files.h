// Helpers for the card and SD card tests: directories deeper than PATH_MAX, and files.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <cstdint>
#include "support/temp_dir.h"

namespace media_test {

using testsupport::TempDir;

/// Creates `rel` (components separated by "/") below the directory `base` with mkdirat, so that the
/// whole path may exceed PATH_MAX; returns an fd of the last directory.
inline int makeDirs(const std::string& base, const std::string& rel) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    size_t pos = 0;
    while (fd >= 0 && pos < rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) {
            slash = rel.size();
        }
        std::string comp = rel.substr(pos, slash - pos);
        pos = slash + 1;
        if (comp.empty()) {
            continue;
        }
        mkdirat(fd, comp.c_str(), 0755);
        int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;
}

inline bool writeFileAt(int dir, const std::string& name, const std::vector<std::uint8_t>& data) {
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = data.empty() || write(fd, data.data(), data.size()) == ssize_t(data.size());
    close(fd);
    return ok;
}

inline bool writeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
    return writeFileAt(AT_FDCWD, path, data);
}

inline bool readFile(const std::string& path, std::vector<std::uint8_t>& out) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    out.clear();
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return n == 0;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

/// n bytes that differ from their neighbours (and from the synthetic pattern), so a misplaced byte shows.
inline std::vector<std::uint8_t> noise(size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245 + 12345;
        v[i] = std::uint8_t(seed >> 16);
    }
    return v;
}

/// A path component of `n` characters.
inline std::string longName(size_t n, char c = 'd') {
    return std::string(n, c);
}

} // namespace media_test
