// What the in-process image command tests share: an image of a few MiB, written whole or in parts, and the
// directory's files taken and put back.
#pragma once
#include <dirent.h>

#include <map>
#include <string>

#include "support/imagetool_support.h"

namespace imagetool_test {

using Files = std::map<std::string, Bytes>;

/// A card image with a few MiB of data, so that a copy of it takes several reads and writes.
inline Bytes mediumImage() {
    fixtures::XciLayout layout;
    layout.normal = {{"small.txt", fixtures::noise(100, 3)}};
    layout.secure = {{"program.dat", fixtures::noise(300000, 4)}, {"meta", fixtures::noise(700, 5)}};
    layout.partition1Size = 0x240000;
    return fixtures::buildXci(layout);
}

/// "game.xci", "game.xci1", ...
inline std::string partName(size_t n) {
    return "game.xci" + (n ? std::to_string(n) : "");
}

/// Writes `img` as game.xci, or as parts of `partSize` bytes (0: one file).
inline void writeImage(const fs::path& dir, const Bytes& img, size_t partSize) {
    if (partSize == 0) {
        writeBytes(dir / "game.xci", img);
        return;
    }
    for (size_t at = 0, n = 0; at < img.size(); at += partSize, n++) {
        const size_t end = std::min(img.size(), at + partSize);
        writeBytes(dir / partName(n), Bytes(img.begin() + long(at), img.begin() + long(end)));
    }
}

inline Files filesIn(const fs::path& dir) {
    Files f;
    for (const auto& e : fs::directory_iterator(dir)) {
        f[e.path().filename().string()] = readBytes(e.path());
    }
    return f;
}

inline void restore(const fs::path& dir, const Files& files) {
    for (const auto& e : fs::directory_iterator(dir)) {
        fs::remove_all(e.path());
    }
    for (const auto& [name, bytes] : files) {
        writeBytes(dir / name, bytes);
    }
}

inline int openDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d != nullptr && ::readdir(d) != nullptr) {
        n++;
    }
    ::closedir(d);
    return n;
}

} // namespace imagetool_test
