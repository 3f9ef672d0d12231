// The DAT files a collection is checked against, and what the collection holds of each: the entries a sound
// image matched, the images whose card checks fail, those no entry matches, the images whose entries an
// image recorded before had already (duplicates), and the entries no sound image matched. Images are
// recorded in the collection's order, which says which of two images of an entry is the duplicate; matching
// is const, so that several threads may match at once while one records.
#pragma once
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "images/dat/dat_entry.h"

namespace cardimages {

/// Most DAT files read, and most bytes of them in all (as many as one may hold, so that a fixdat of them
/// is read as they were).
constexpr size_t kMaxDatFiles = 1024;
constexpr std::uint64_t kMaxDatTotal = kMaxDatSize;

struct LoadedDat {
    std::string path; ///< as given, or the directory given and the file's name
    std::string name; ///< the header's name, or the file's name without its extension when it has none
    DatRoms roms;
    size_t leftOut = 0;  ///< entries that could not be read
    size_t unusable = 0; ///< entries that give neither a size nor a digest
};

/// What one image is to every DAT: per DAT, the result for its verdict and every entry a form matched.
struct CollectionMatch {
    std::vector<DatResult> results;
    std::vector<std::vector<size_t>> entries;
};

struct DatTally {
    size_t entries = 0;    ///< the DAT's entries: have + missing
    size_t have = 0;       ///< entries an image whose card checks pass matched
    size_t missing = 0;    ///< entries no such image matched
    size_t bad = 0;        ///< images whose card checks fail, matched or not
    size_t unknown = 0;    ///< images whose card checks pass that no entry matched
    size_t duplicates = 0; ///< images whose card checks pass whose every entry an image before had
};

/// An image whose entries of a DAT an image recorded before had already.
struct DatDuplicate {
    std::string path;  ///< the image
    std::string first; ///< the image that had `entry` first
    size_t entry = 0;  ///< the first entry it matched
};

class DatCollection {
  public:
    /// Loads each PATH: a DAT file (XML or text, or a zip file of them), or a directory whose *.dat, *.xml
    /// and *.zip files (any case, not those of its subdirectories) are loaded in the byte order of their
    /// names. False and a message naming the file when a PATH cannot be read or parsed, when a directory
    /// holds none or none of its files can be read, or past kMaxDatFiles or kMaxDatTotal. A file of a
    /// directory that cannot be read or parsed is left out with a warning, and counted in unreadable().
    bool load(const std::vector<std::string>& paths, std::string& err);
    /// What load left out: the files of a directory it could not read, and entries of a DAT it could not
    /// read or that can match nothing; one line each, naming the file.
    const std::vector<std::string>& warnings() const { return warnings_; }
    /// How many files of the directories given could not be read.
    size_t unreadable() const { return unreadable_; }
    /// Adds a DAT read elsewhere (sealed by the caller, or scanned on each match).
    void add(std::string path, DatRoms roms);

    size_t size() const { return dats_.size(); }
    bool empty() const { return dats_.empty(); }
    const LoadedDat& dat(size_t i) const { return dats_[i].loaded; }

    /// Whether an entry of some DAT gives `size`: a form of another size matches none.
    bool hasEntrySize(std::uint64_t size) const;
    /// Those of `sizes` that an entry of some DAT gives with no CRC32, ascending.
    std::vector<std::uint64_t> sizesWithoutCrc32(const std::vector<std::uint64_t>& sizes) const;
    /// Whether an entry of some DAT gives CRC32 `crc32` (lower-case hexadecimal) and size `size` or none.
    bool givesCrc32(std::uint64_t size, const std::string& crc32) const;

    /// Matches an image's forms against every DAT (`fileName` only helps find the nearest entries).
    CollectionMatch match(const std::vector<FormDigests>& forms, const std::string& fileName,
                          const NearHints& hints = {}) const;
    /// Counts the image `path`: `m` as match gave it, and whether its card checks passed. Returns, per DAT,
    /// the image that had its entries first when it is a duplicate there, else "".
    std::vector<std::string> record(const CollectionMatch& m, bool checksPass, const std::string& path = "");

    DatTally tally(size_t dat) const;
    /// Calls `visit` with each entry of DAT `dat` that no image matched, in the DAT's order, until it
    /// returns false.
    void forEachMissing(size_t dat, const std::function<bool(const DatRom&)>& visit) const;
    /// The duplicates of DAT `dat`, in the order recorded.
    const std::vector<DatDuplicate>& duplicates(size_t dat) const { return dats_.at(dat).duplicates; }

  private:
    struct Dat {
        LoadedDat loaded;
        std::vector<bool> matched;
        size_t matchedCount = 0;
        DatTally counts;
        std::unordered_map<size_t, std::string> firstHolder; ///< per entry had: the image that had it first
        std::vector<DatDuplicate> duplicates;
    };
    bool loadFile(const std::string& path, std::uint64_t size, std::string& err);
    bool loadDirectory(const std::string& path, std::string& err);

    void add(std::string path, DatRoms roms, const DatNotes& notes);

    std::vector<Dat> dats_;
    std::uint64_t bytes_ = 0;
    std::vector<std::string> warnings_;
    size_t unreadable_ = 0;
};

} // namespace cardimages
