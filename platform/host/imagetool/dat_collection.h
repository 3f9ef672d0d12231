// The DAT files a collection is checked against, and what the collection holds of each: the images whose
// forms match an entry, those whose card checks fail, those no entry matches, and the entries no image
// matched. The tallies are sums and unions, so they come out the same whatever order images are recorded
// in; matching is const, so that several threads may match at once while one records.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "host/imagetool/dat_file.h"

namespace hzn::host::imagetool {

/// Most DAT files read, and most bytes of them in all (as many as one may hold, so that a fixdat of them
/// is read as they were).
constexpr size_t kMaxDatFiles = 1024;
constexpr u64 kMaxDatTotal = kMaxDatSize;

struct LoadedDat {
    std::string path; ///< as given, or the directory given and the file's name
    std::string name; ///< the header's name, or the file's name without its extension when it has none
    DatRoms roms;
};

/// What one image is to every DAT: per DAT, the result for its verdict and every entry a form matched.
struct CollectionMatch {
    std::vector<DatResult> results;
    std::vector<std::vector<size_t>> entries;
};

struct DatTally {
    size_t have = 0;    ///< images that matched an entry and whose card checks pass
    size_t bad = 0;     ///< images whose card checks fail, matched or not
    size_t unknown = 0; ///< images whose card checks pass that no entry matched
    size_t missing = 0; ///< entries no image matched
};

class DatCollection {
  public:
    /// Loads each PATH: a DAT file, or a directory whose *.dat and *.xml files (any case, not those of its
    /// subdirectories) are loaded in the byte order of their names. False and a message naming the file
    /// when one cannot be read or parsed, when a directory holds none, or past kMaxDatFiles or kMaxDatTotal.
    bool load(const std::vector<std::string>& paths, std::string& err);
    /// Adds a DAT read elsewhere (sealed by the caller, or scanned on each match).
    void add(std::string path, DatRoms roms);

    size_t size() const { return dats_.size(); }
    bool empty() const { return dats_.empty(); }
    const LoadedDat& dat(size_t i) const { return dats_[i].loaded; }

    /// Every size an entry of any DAT gives, each once, ascending: the sizes a form can match.
    std::vector<u64> entrySizes() const;

    /// Matches an image's forms against every DAT (`fileName` only helps find the nearest entries).
    CollectionMatch match(const std::vector<FormDigests>& forms, const std::string& fileName,
                          const NearHints& hints = {}) const;
    /// Counts an image: `m` as match gave it, and whether its card checks passed.
    void record(const CollectionMatch& m, bool checksPass);

    DatTally tally(size_t dat) const;
    /// Calls `visit` with each entry of DAT `dat` that no image matched, in the DAT's order, until it
    /// returns false.
    void forEachMissing(size_t dat, const std::function<bool(const DatRom&)>& visit) const;

  private:
    struct Dat {
        LoadedDat loaded;
        std::vector<bool> matched;
        size_t matchedCount = 0;
        DatTally counts;
    };
    bool loadFile(const std::string& path, u64 size, std::string& err);
    bool loadDirectory(const std::string& path, std::string& err);

    std::vector<Dat> dats_;
    u64 bytes_ = 0;
};

} // namespace hzn::host::imagetool
