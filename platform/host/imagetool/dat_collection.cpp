/*
 * Loads DAT files into a list and keeps, for each, how the images recorded so far compare with its
 * entries. load sends each path to loadFile or loadDirectory, and a file that parses ends in add,
 * which sets up one matched flag per entry. match compares an image's forms with the loaded DATs
 * without changing them; its result goes to record, which updates the counts and flags that tally
 * and forEachMissing read. A DAT's position in dats_ is its number throughout, so match's results
 * and entry lists follow that same order.
 */
#include "host/imagetool/dat_collection.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/imagetool/image_io.h"

namespace hzn::host::imagetool {

namespace {

// The name must be longer than the extension, so a file called just ".dat" is not taken. "A.DAT"
// is: its five characters exceed four, and the last four are compared without regard to case.
bool datFileName(const std::string& name) {
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return name.size() > n && strncasecmp(name.c_str() + name.size() - n, ext, n) == 0;
    };
    return endsWith(".dat") || endsWith(".xml");
}

std::string fileStem(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // Only the last extension goes, so "x/set.v2.dat" gives "set.v2"; a name whose only dot comes
    // first, such as ".dat", is kept whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Closes the directory stream (and the descriptor it took over) however the listing ends.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

// Stops at the first path that fails; the DATs loaded before it stay in the collection.
bool DatCollection::load(const std::vector<std::string>& paths, std::string& err) {
    for (const std::string& path : paths) {
        io::Place place;
        if (!io::openPlace(path, O_PATH, place, err)) {
            return false;
        }
        struct stat st;
        if (const int e = io::statAt(place.dir.get(), place.name, st)) {
            err = path + ": cannot open: " + std::strerror(e);
            return false;
        }
        if (!(S_ISDIR(st.st_mode) ? loadDirectory(path, err) : loadFile(path, u64(st.st_size), err))) {
            return false;
        }
    }
    return true;
}

// Both limits are checked before the file is parsed, against the size the caller got from stat.
// With 60 MiB already loaded, a 5 MiB file is refused, since only 4 MiB of the 64 are left.
bool DatCollection::loadFile(const std::string& path, u64 size, std::string& err) {
    if (dats_.size() >= kMaxDatFiles) {
        err = path + ": more than " + std::to_string(kMaxDatFiles) + " DAT files given";
        return false;
    }
    // A file too large alone is told so by loadDat.
    if (size <= kMaxDatSize && size > kMaxDatTotal - std::min(bytes_, kMaxDatTotal)) {
        err = path + ": the DAT files given hold more than " + std::to_string(kMaxDatTotal) + " bytes in all";
        return false;
    }
    DatRoms roms;
    if (!loadDat(path, roms, err)) {
        return false;
    }
    bytes_ += size;
    add(path, std::move(roms));
    return true;
}

bool DatCollection::loadDirectory(const std::string& path, std::string& err) {
    io::Place place;
    io::UniqueFd fd;
    if (!io::openPlace(path, O_PATH, place, err)) {
        return false;
    }
    if (const int e = io::openAt(place.dir.get(), place.name, O_RDONLY | O_DIRECTORY, fd)) {
        err = path + ": cannot open: " + std::strerror(e);
        return false;
    }
    const int dirFd = fd.get();
    // If fdopendir fails it leaves the descriptor alone, and `fd` still closes it on return.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd));
    if (!dir) {
        err = path + ": cannot list: " + std::strerror(errno);
        return false;
    }
    fd.release(); // the stream owns it now
    // Only the names of DAT files are kept, and at most as many as may be loaded.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Clearing it before each call is what lets the check after the loop tell the two apart.
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            break;
        }
        const std::string name = d->d_name;
        if (!datFileName(name)) {
            continue;
        }
        if (dats_.size() + names.size() >= kMaxDatFiles) {
            err = path + ": more than " + std::to_string(kMaxDatFiles) + " DAT files given";
            return false;
        }
        names.push_back(name);
    }
    if (errno != 0) {
        err = path + ": cannot list: " + std::strerror(errno);
        return false;
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    size_t loaded = 0;
    for (const std::string& name : names) {
        struct stat st;
        // The descriptor now belongs to the stream, so `dir` must stay open until this loop is
        // done.
        if (const int e = io::statAt(dirFd, name, st)) {
            err = prefix + name + ": cannot open: " + std::strerror(e);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            continue; // a directory or device named like a DAT file is not one
        }
        if (!loadFile(prefix + name, u64(st.st_size), err)) {
            return false;
        }
        loaded++;
    }
    // Counts files loaded, not names found: a directory that holds only a subdirectory called
    // "x.dat" ends here too.
    if (loaded == 0) {
        err = path + ": no DAT files (*.dat, *.xml) in this directory";
        return false;
    }
    return true;
}

void DatCollection::add(std::string path, DatRoms roms) {
    Dat d;
    // The order matters: the name is taken from `roms` or `path`, and the flags are sized from
    // `roms`, before either is moved away.
    d.loaded.name = !roms.header().name.empty() ? roms.header().name : fileStem(path);
    d.loaded.path = std::move(path);
    d.matched.assign(roms.size(), false);
    d.loaded.roms = std::move(roms);
    dats_.push_back(std::move(d));
}

std::vector<u64> DatCollection::entrySizes() const {
    std::vector<u64> all;
    for (const Dat& d : dats_) {
        const std::vector<u64> s = d.loaded.roms.sizes();
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    // unique drops only neighbouring duplicates, hence the sort first: sizes 5, 3 and 3, 9 from
    // two DATs become 3, 5, 9.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

CollectionMatch DatCollection::match(const std::vector<FormDigests>& forms, const std::string& fileName,
                                     const NearHints& hints) const {
    CollectionMatch m;
    for (const Dat& d : dats_) {
        // One result and one entry list are pushed per DAT, even when nothing matches, so that
        // index i means the same DAT in both and in dats_.
        m.results.push_back(matchDatForms(d.loaded.roms, forms, fileName, hints));
        std::vector<size_t>& entries = m.entries.emplace_back();
        forEachMatch(d.loaded.roms, forms, [&](size_t i) { entries.push_back(i); });
    }
    return m;
}

void DatCollection::record(const CollectionMatch& m, bool checksPass) {
    for (size_t i = 0; i < dats_.size(); i++) {
        Dat& d = dats_[i];
        // A DAT added after `m` was made has no list in it, and counts as one the image does not
        // match.
        const bool matched = i < m.entries.size() && !m.entries[i].empty();
        (!checksPass ? d.counts.bad : matched ? d.counts.have : d.counts.unknown)++;
        if (!matched) {
            continue;
        }
        // Entries are marked even when the card checks fail, so a bad image still takes its entry
        // off the missing list. The flag is tested first so that an entry counts once: two passing
        // images that match the same entry add two to `have` but one to matchedCount.
        for (const size_t e : m.entries[i]) {
            if (e < d.matched.size() && !d.matched[e]) {
                d.matched[e] = true;
                d.matchedCount++;
            }
        }
    }
}

DatTally DatCollection::tally(size_t dat) const {
    DatTally t = dats_.at(dat).counts;
    // Derived on each call rather than kept in `counts`. The `at` above has already thrown if
    // `dat` is out of range.
    t.missing = dats_[dat].matched.size() - dats_[dat].matchedCount;
    return t;
}

void DatCollection::forEachMissing(size_t dat, const std::function<bool(const DatRom&)>& visit) const {
    const Dat& d = dats_.at(dat);
    for (size_t i = 0; i < d.matched.size(); i++) {
        if (!d.matched[i] && !visit(d.loaded.roms.at(i))) {
            return;
        }
    }
}

} // namespace hzn::host::imagetool
