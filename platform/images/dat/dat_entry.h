// One rom entry of a DAT, read from the text a parser found for its fields, as DAT files are written in
// the field: sizes in decimal or 0x hexadecimal, blanks around a value, a CRC32 of fewer than eight digits
// (its leading zeros left out), hexadecimal in any case. An entry that still cannot be read is left out
// with a warning naming the file, the line and the entry, and one that gives neither a size nor a digest
// (it can match nothing) is counted and left out; the rest of the DAT is read either way.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/dat/dat_file.h"

namespace cardimages {

/// Most entries left out that are each named in a warning per DAT; the rest are counted in one line.
constexpr size_t kMaxNamedLeftOut = 20;

/// What reading one DAT left out, and the warnings that say so.
struct DatNotes {
    std::string origin;                ///< the file the warnings name ("" for text given as it is)
    std::vector<std::string> warnings; ///< at most kMaxNamedLeftOut + 2 lines
    size_t leftOut = 0;                ///< entries that could not be read
    size_t unusable = 0;               ///< entries that give neither a size nor a digest

    /// Adds the lines that count what the named warnings did not name; called once the DAT is read.
    void finish();
};

/// The fields of one rom entry as the DAT's text gives them (nullopt: not given).
struct DatFields {
    std::optional<std::string_view> name, size, crc, md5, sha1, sha256;
};

/// Reads the size of an entry (nullopt and `why` when it is not one).
std::optional<std::uint64_t> readDatSize(std::string_view text, std::string& why);

/// Reads a digest of `digits` hexadecimal digits into lower case; a CRC32 (`digits` 8) may give fewer
/// and a 0x in front. False and `why` when it is not one.
bool readDatDigest(std::string_view text, size_t digits, std::string& out, std::string& why);

/// Adds the entry of game `game` whose fields are `f` (found at line `line`) to `out`, or leaves it out
/// and notes why in `notes` (when given).
void addDatEntry(const std::string& game, const DatFields& f, std::uint64_t line, DatRoms& out,
                 DatNotes* notes);

} // namespace cardimages
