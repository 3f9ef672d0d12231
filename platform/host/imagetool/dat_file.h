// Logiqx XML DAT files, as the preservation groups publish them: <datafile> with <game> (or <machine>)
// entries holding <rom name size crc md5 sha1 sha256>, any attribute absent. The file is outside input: it
// is read as a stream (memory follows the entries kept, not the document), its size, nesting and markup
// are bounded, no entity is declared or expanded, and every digest must be well-formed hexadecimal.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/imagetool/digests.h"

namespace hzn::host::imagetool {

/// Largest DAT file read.
constexpr u64 kMaxDatSize = 64ull << 20;
/// Deepest element nesting accepted (a DAT nests three or four deep).
constexpr size_t kMaxDatDepth = 256;
/// Longest piece of markup (a tag with its attributes, a comment, a declaration) accepted.
constexpr u64 kMaxDatMarkup = 1u << 20;

struct DatRom {
    std::string game, name;
    std::optional<u64> size;
    std::string crc32, md5, sha1, sha256; ///< Lower-case hexadecimal, "" when the DAT gives none.
};

/// The rom entries of a DAT in their order, packed: a few bytes each beyond their names and digests.
class DatRoms {
  public:
    void add(const DatRom& rom);
    size_t size() const { return count_; }
    /// Calls `visit` with each entry in order until it returns false.
    void forEach(const std::function<bool(const DatRom&)>& visit) const;

  private:
    std::string bytes_;
    std::string lastGame_;
    size_t count_ = 0;
};

/// Parses DAT text. False and a message (with the entry at fault) when it is malformed.
bool parseDat(std::string_view text, DatRoms& out, std::string& err);

/// Reads and parses a DAT file.
bool loadDat(const std::string& path, DatRoms& out, std::string& err);

struct DatNear {
    DatRom rom;
    std::string differs; ///< What differs ("size", "md5", ...).
};

struct DatResult {
    std::optional<DatRom> match;
    std::vector<DatNear> nearest; ///< When nothing matched: entries of the same size or the same name.
};

/// The entry whose size and every digest it gives equal the image's (an entry that gives no digest at all
/// matches nothing). `fileName` (the image's file name) only helps find the nearest entries.
DatResult matchDat(const DatRoms& roms, u64 size, const Digests& digests, const std::string& fileName);

} // namespace hzn::host::imagetool
