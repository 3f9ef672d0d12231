// What the in-process image command tests share: an image of a few MiB, written whole or in parts, and the
// directory's files taken and put back.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cardformat/card_layout.h"
#include "support/cases.h"
#include "support/images_support.h"

namespace images_test {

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

/// A trimmed card image of `size` bytes written as sparse parts of `part` bytes but the last (game.xci,
/// game.xci1, ...): the card's headers and files in the first part, then zeros no hash covers, up to the
/// valid data end at the end of the last part.
inline void writeSparseParts(const fs::path& dir, uint64_t part, uint64_t size) {
    Bytes head = sampleImage();
    head[hzn::format::kCardSizeAt] = hzn::format::smallestCardHolding(size)->code;
    fixtures::put64(head, 0x118, size / 0x200 - 1);
    ASSERT_LE(head.size(), part);
    for (uint64_t start = 0, n = 0; start < size; start += part, n++) {
        const int fd = ::open((dir / partName(n)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(std::min(size - start, part))), 0);
        if (n == 0) {
            ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
        }
        ::close(fd);
    }
}

/// How a dump names its parts: this tool's game.xci, game.xci1, ...; other dumpers' game.xc0, game.xc1,
/// ...; or the folder form, a directory game.xci holding 00, 01, ...
enum class Naming { Numbered, Xc, Folder };

/// The file name of part `n` (0 the first) of a dump whose parts are named as `naming` says: game.xci,
/// game.xci1,
/// ...; game.xc0, game.xc1, ...; 00, 01, ... in the folder.
inline std::string partNameIn(Naming naming, size_t n) {
    switch (naming) {
    case Naming::Numbered:
        return partName(n);
    case Naming::Xc:
        return "game.xc" + std::to_string(n);
    case Naming::Folder:
        break;
    }
    return (n < 10 ? "0" : "") + std::to_string(n);
}

/// Writes `img` in `dir` as parts of `partSize` bytes (0: one file) named as `naming` says; returns the
/// path that opens it (relative to `dir`) and, in `parts`, the part files in order.
inline std::string storeImage(const fs::path& dir, const Bytes& img, size_t partSize, Naming naming,
                              std::vector<fs::path>* parts = nullptr) {
    const size_t piece = partSize ? partSize : img.size();
    const fs::path in = naming == Naming::Folder ? dir / "game.xci" : dir;
    fs::create_directories(in);
    for (size_t at = 0, n = 0; at < img.size() || n == 0; at += piece, n++) {
        const std::string name = partNameIn(naming, n);
        const size_t end = std::min(img.size(), at + piece);
        writeBytes(in / name, Bytes(img.begin() + long(at), img.begin() + long(end)));
        if (parts) {
            parts->push_back(in / name);
        }
    }
    return naming == Naming::Xc ? "game.xc0" : "game.xci";
}

/// What an image holds: a card, a card behind a 4 KiB key area, or the card's secure partition alone.
enum class Content { Card, KeyAreaCard, Partition };

/// One form a dump takes: what it holds, how its parts are named and cut (0: one file), and how many
/// bytes of 0xFF follow its data.
struct FormCase {
    const char* name;
    Content content = Content::Card;
    Naming naming = Naming::Numbered;
    size_t partSize = 0;
    size_t padding = 0;
};

using testsupport::PrintTo;

/// The forms of the sample image that the image commands read; the parts are cut inside files' data.
inline const FormCase kForms[] = {
    {"Trimmed"},
    {"Untrimmed", Content::Card, Naming::Numbered, 0, 0x20000},
    {"Split", Content::Card, Naming::Numbered, 0x13000},
    {"SplitXc", Content::Card, Naming::Xc, 0x40000, 0x4000},
    {"Folder", Content::Card, Naming::Folder, 0x30000},
    {"KeyArea", Content::KeyAreaCard},
    {"KeyAreaSplitXc", Content::KeyAreaCard, Naming::Xc, 0x13000},
    {"Partition", Content::Partition},
    {"PartitionFolder", Content::Partition, Naming::Folder, 0x20000},
};

/// A form written: the path that opens it (relative to its directory), its part files, the bytes of the
/// parts joined, and its files as "PARTITION/NAME" -> bytes with a "PARTITION/" entry for each partition.
struct StoredForm {
    std::string path;
    std::vector<fs::path> parts;
    Bytes bytes;
    Tree files;
};

/// Writes the sample image in the form `c` in `dir`.
inline StoredForm storeForm(const fs::path& dir, const FormCase& c) {
    const fixtures::XciLayout layout = sampleLayout();
    Bytes img = fixtures::buildXci(layout);
    img.resize(img.size() + c.padding, 0xFF);
    StoredForm f;
    f.files = layoutTree(layout);
    if (c.content == Content::Partition) {
        img = Bytes(img.begin() + long(Layout{img}.partition(2)), img.end());
        Tree secure;
        for (const auto& [name, bytes] : f.files) {
            if (name.starts_with("secure/")) {
                secure["partition/" + name.substr(7)] = bytes;
            }
        }
        f.files = secure;
    } else if (c.content == Content::KeyAreaCard) {
        Bytes keyed = fixtures::noise(0x1000, 77);
        keyed.insert(keyed.end(), img.begin(), img.end());
        img = keyed;
    }
    f.path = storeImage(dir, img, c.partSize, c.naming, &f.parts);
    f.bytes = std::move(img);
    return f;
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

} // namespace images_test
