// DAT files inside a zip file, as DAT packs are published, read through libarchive without unpacking them
// anywhere: each member named like a DAT file (*.dat, *.xml, any case) is parsed as it is inflated. The
// zip is outside input: its members, and the bytes they inflate to, are bounded like the DATs of a
// directory, so a zip bomb costs at most what the largest DATs allowed would.
#pragma once
#include <span>
#include <string>
#include <vector>

#include "images/dat/dat_entry.h"

namespace cardimages {

/// Whether a file beginning with `start` is a zip file.
bool isZipFile(std::span<const std::uint8_t> start);

/// One DAT file of a zip.
struct ZippedDat {
    std::string path; ///< the zip's path, "/" and the member's name
    DatRoms roms;
    DatNotes notes;
    std::uint64_t bytes = 0; ///< its text's size
};

/// Reads the DAT files of the zip file at `path`, at most `maxFiles` of them holding at most `maxBytes` in
/// all. False and a message naming the zip (and the member) when it cannot be read, a DAT of it cannot be
/// parsed, it holds no DAT file, or past those bounds.
bool loadZippedDats(const std::string& path, size_t maxFiles, std::uint64_t maxBytes,
                    std::vector<ZippedDat>& out, std::string& err);

} // namespace cardimages
