// Logiqx XML DAT files, as the preservation groups publish them: <datafile> with <game> (or <machine>)
// entries holding <rom name size crc md5 sha1 sha256>, any attribute absent. The file is outside input: its
// size is bounded, no entity is expanded, and every digest must be well-formed hexadecimal.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/imagetool/digests.h"

namespace hzn::host::imagetool {

/// Largest DAT file read.
constexpr u64 kMaxDatSize = 64ull << 20;

struct DatRom {
    std::string game, name;
    std::optional<u64> size;
    std::string crc32, md5, sha1, sha256; ///< Lower-case hexadecimal, "" when the DAT gives none.
};

/// Parses DAT text. False and a message (with the entry at fault) when it is malformed.
bool parseDat(std::string_view text, std::vector<DatRom>& out, std::string& err);

/// Reads and parses a DAT file.
bool loadDat(const std::string& path, std::vector<DatRom>& out, std::string& err);

struct DatNear {
    const DatRom* rom;
    std::string differs; ///< What differs ("size", "md5", ...).
};

struct DatResult {
    const DatRom* match = nullptr;
    std::vector<DatNear> nearest; ///< When nothing matched: entries of the same size or the same name.
};

/// The entry whose size and every digest it gives equal the image's (an entry that gives no digest at all
/// matches nothing). `fileName` (the image's file name) only helps find the nearest entries.
DatResult matchDat(const std::vector<DatRom>& roms, u64 size, const Digests& digests,
                   const std::string& fileName);

} // namespace hzn::host::imagetool
