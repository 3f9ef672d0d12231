// Logiqx XML DAT files, as the preservation groups publish them: <datafile> with <game> (or <machine>)
// entries holding <rom name size crc md5 sha1 sha256>, any attribute absent (or clrmamepro's text format,
// dat_text.h). The file is outside input: it is read as a stream (memory follows the entries kept, not the
// document), its size, nesting and markup are bounded, no entity is declared or expanded, and an entry
// whose fields cannot be read is left out (dat_entry.h). Beside UTF-8 and UTF-16 it may be written in
// ISO-8859-1 or windows-1252. The
// entries are indexed by size, name and digest, so that matching an image costs a few lookups, not a scan.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/dat/dat_nearest.h"
#include "images/card/digests.h"
#include "images/card/image_forms.h"
#include "hostfiles/unique_fd.h"

namespace cardimages {

/// Largest DAT file read: more than the fixdat of any DAT the groups publish. Its memory follows the
/// entries kept, about the file's own size.
constexpr std::uint64_t kMaxDatSize = 1ull << 30;
/// Deepest element nesting accepted (a DAT nests three or four deep).
constexpr size_t kMaxDatDepth = 256;
/// Longest piece of markup (a tag with its attributes, a comment, a declaration) accepted.
constexpr std::uint64_t kMaxDatMarkup = 1u << 20;

struct DatRom {
    std::string game, name;
    std::optional<std::uint64_t> size;
    std::string crc32, md5, sha1, sha256; ///< Lower-case hexadecimal, "" when the DAT gives none.
};

/// What the DAT's <header> says of it: its <name>, <description> and <version> ("" when absent).
struct DatHeader {
    std::string name, description, version;
};

/// The rom entries of a DAT in their order, packed (a few bytes each beyond their names and digests), and
/// their index, built exactly sized when sealed: 12 bytes for an entry's size and for each of its MD5,
/// SHA-1 and SHA-256, 8 for its name and its CRC32.
class DatRoms {
  public:
    void add(const DatRom& rom);
    /// Makes room for the entries of a DAT of `textBytes` bytes at once, so that the packed entries are not
    /// copied as they grow (room not filled takes no memory).
    void reserveFor(std::uint64_t textBytes);
    /// Builds the index; until then (after an add) lookups scan the entries. parseDat and loadDat seal what
    /// they give.
    void seal();
    size_t size() const { return offsets_.size(); }
    /// Entry `i` (0 <= i < size()), in the DAT's order.
    DatRom at(size_t i) const;
    /// Calls `visit` with each entry in order until it returns false.
    void forEach(const std::function<bool(const DatRom&)>& visit) const;

    const DatHeader& header() const { return header_; }
    void setHeader(DatHeader h) { header_ = std::move(h); }

    /// What an index is looked up by: a size, a hash of a name, or a digest's first 64 bits.
    enum class Key { Size, Name, Crc32, Md5, Sha1, Sha256 };
    /// Calls `visit` with the position of every entry filed under `key` = `value`, in ascending order, until
    /// it returns false. Names are filed under 32 bits of their hash: entries of another name may be
    /// visited too.
    void lookup(Key key, std::uint64_t value, const std::function<bool(size_t)>& visit) const;

  private:
    /// One per entry and key: 12 bytes with a 64-bit value, 8 with a 32-bit one.
    template <class V> struct [[gnu::packed]] Filed {
        V value;
        std::uint32_t entry;
        bool operator<(const Filed& o) const { return value != o.value ? value < o.value : entry < o.entry; }
    };
    /// Calls `file` with each key entry `i` is filed under.
    template <class F> void keysOf(size_t i, F&& file) const;

    DatHeader header_;
    std::string bytes_; ///< the entries, packed
    std::string games_; ///< the games' names, each once per run of entries of one game
    std::string lastGame_;
    std::uint64_t lastGameAt_ = 0;
    std::vector<std::uint32_t> offsets_;          ///< where each entry starts in bytes_
    std::vector<Filed<std::uint64_t>> wide_[6];   ///< by size, MD5, SHA-1 and SHA-256
    std::vector<Filed<std::uint32_t>> narrow_[6]; ///< by name and CRC32
    bool sealed_ = true;
};

/// The index key of a name, and of a digest in lower-case hexadecimal (nullopt when it is not one).
std::uint64_t nameKey(std::string_view name);
std::optional<std::uint64_t> digestKey(std::string_view hex);

struct DatNotes;

/// Parses DAT text: Logiqx XML, or clrmamepro's text format. False and a message when it is malformed; an
/// entry that cannot be read is left out, and noted in `notes` when given (see dat_entry.h).
bool parseDat(std::string_view text, DatRoms& out, std::string& err, DatNotes* notes = nullptr);

/// Gives the next piece of a DAT's text (`last`: the end, the piece possibly empty); false and a message
/// when it cannot be read.
using DatPieces = std::function<bool(std::string_view& piece, bool& last, std::string& err)>;

/// parseDat of a text read in pieces (`sizeHint`: about how many bytes it holds, 0 when unknown).
bool parseDatPieces(const DatPieces& next, DatRoms& out, std::string& err, DatNotes* notes = nullptr,
                    std::uint64_t sizeHint = 0);

/// Reads and parses a DAT file (`notes`, when given, name it as their origin unless they name one).
/// Opens the regular file `path` as a DAT, refusing one larger than kMaxDatSize.
bool openDatFile(const std::string& path, hzn::hostfiles::UniqueFd& fd, std::uint64_t& size,
                 std::string& err);
bool loadDat(const std::string& path, DatRoms& out, std::string& err, DatNotes* notes = nullptr);

struct DatNear {
    DatRom rom;
    std::string differs;   ///< What differs ("size", "md5", ...).
    bool noDigest = false; ///< Nothing it gives differs, but it gives no digest to compare.
    std::string form; ///< What differs said as a form of the image (formDifference), "" when nothing tells.
};

struct DatResult {
    std::optional<DatRom> match;
    std::vector<FormChange> form; ///< The form of the image that matched (empty: the image as it is).
    std::vector<DatNear> nearest; ///< When nothing matched: entries of the same name, a digest or the size.
};

/// Whether the entry's size (when it gives one) and every digest it gives equal the form's; an entry that
/// gives no digest at all matches nothing.
bool entryMatches(const DatRom& rom, const FormDigests& form);

/// The entry that one of the image's forms matches. Forms are tried in their order (forms[0], the image as
/// it is, first), and the first entry in the DAT's order that the first matching form matches is taken.
/// When none matches, at most kMaxNearest: the entries of the image's file name (`fileName`, a path or a
/// name) first, then those sharing a form's digest (compared with that form), then those of a form's size
/// (compared with it), each with what differs (as a form too, told by `hints`).
DatResult matchDatForms(const DatRoms& roms, const std::vector<FormDigests>& forms,
                        const std::string& fileName, const NearHints& hints = {});

/// Calls `visit` with the position of every entry that some form matches, in ascending order.
void forEachMatch(const DatRoms& roms, const std::vector<FormDigests>& forms,
                  const std::function<void(size_t)>& visit);

/// matchDatForms with the image as it is as the only form.
DatResult matchDat(const DatRoms& roms, std::uint64_t size, const Digests& digests,
                   const std::string& fileName);

} // namespace cardimages
