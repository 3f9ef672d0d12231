// The forms the trim tests write a card in: one file, parts of each naming, and a key area in front of
// parts. The parts are small against the card, so that its data end falls inside one and whole parts of
// 0xFF may follow it.
#pragma once
#include <string>
#include <vector>

#include "support/image_files.h"

namespace images_test {

constexpr size_t kTrimPart = 0x20000;
constexpr size_t kKeyArea = 0x1000;

inline const FormCase kTrimForms[] = {
    {"File"},
    {"Parts", Content::Card, Naming::Numbered, kTrimPart},
    {"XcParts", Content::Card, Naming::Xc, kTrimPart},
    {"Folder", Content::Card, Naming::Folder, kTrimPart},
    {"KeyAreaParts", Content::KeyAreaCard, Naming::Numbered, kTrimPart},
};

/// A card written in a form: the path that opens it (relative to its directory), its part files, every byte
/// of them joined, and the bytes before the card (0, or kKeyArea).
struct TrimImage {
    std::string path;
    std::vector<fs::path> parts;
    Bytes bytes;
    size_t keyArea = 0;

    /// The directory the parts are in.
    fs::path partsDir() const { return parts.front().parent_path(); }
};

/// Writes `card` (a card image, padding and all) in `dir` in the form `c`, with a key area in front when
/// the form has one.
inline TrimImage storeTrimForm(const fs::path& dir, const FormCase& c, const Bytes& card) {
    TrimImage t;
    if (c.content == Content::KeyAreaCard) {
        t.keyArea = kKeyArea;
        t.bytes = fixtures::noise(kKeyArea, 77);
    }
    t.bytes.insert(t.bytes.end(), card.begin(), card.end());
    t.path = storeImage(dir, t.bytes, c.partSize, c.naming, &t.parts);
    return t;
}

/// The names in the directory `d`.
inline std::vector<std::string> namesIn(const fs::path& d) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(d)) {
        n.push_back(e.path().filename().string());
    }
    std::sort(n.begin(), n.end());
    return n;
}

} // namespace images_test
