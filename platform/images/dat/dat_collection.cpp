/*
 * Reads DAT files into a list and keeps, for each, which entries the images seen so far have
 * matched. load sends every path through loadFile, directly or by way of loadDirectory, and add
 * appends the result to dats_. Afterwards match compares an image with each DAT without changing
 * anything, and record enters that result in the counts. A DAT is known by its index in dats_,
 * which ties a CollectionMatch to the collection, so DATs should be loaded before images are
 * matched. tally and forEachMissing read the state that record leaves.
 */
#include "images/dat/dat_collection.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "images/dat/dat_zip.h"
#include "images/reading/image_io.h"

namespace cardimages {

namespace {

// Upper and lower case are alike, and something must precede the extension: "A.DAT" is accepted, a
// file named just ".dat" is not.
bool datFileName(const std::string& name) {
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return name.size() > n && strncasecmp(name.c_str() + name.size() - n, ext, n) == 0;
    };
    return endsWith(".dat") || endsWith(".xml") || endsWith(".zip");
}

// Cuts at the last dot only, and not at a leading one: "sets/a.b.dat" gives "a.b", while ".dat"
// stays ".dat".
std::string fileStem(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Whether the file at `path` begins as a zip file does (one that cannot be read is left to loadDat to say).
bool startsAsZip(const std::string& path) {
    io::UniqueFd fd;
    std::uint64_t size = 0;
    std::string ignored;
    std::uint8_t start[4];
    std::uint64_t got = 0;
    return io::openRegularFile(path, fd, size, ignored) && size >= sizeof start &&
           io::read(fd.get(), 0, std::span(start), got) == 0 && got == sizeof start && isZipFile(start);
}

// Closes the directory stream (and the descriptor it took over) however the listing ends.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

} // namespace

// Stops at the first path that fails; the DATs added before it stay in the collection, so a false
// result does not mean an empty one.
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
        if (!(S_ISDIR(st.st_mode) ? loadDirectory(path, err)
                                  : loadFile(path, std::uint64_t(st.st_size), err))) {
            return false;
        }
    }
    return true;
}

bool DatCollection::loadFile(const std::string& path, std::uint64_t size, std::string& err) {
    if (dats_.size() >= kMaxDatFiles) {
        err = path + ": more than " + std::to_string(kMaxDatFiles) + " DAT files given";
        return false;
    }
    // A file too large alone is told so by loadDat.
    if (size <= kMaxDatSize && size > kMaxDatTotal - std::min(bytes_, kMaxDatTotal)) {
        err = path + ": the DAT files given hold more than " + std::to_string(kMaxDatTotal) + " bytes in all";
        return false;
    }
    if (startsAsZip(path)) {
        std::vector<ZippedDat> zipped;
        // Passes on what is left of both limits. std::min keeps the subtraction from wrapping:
        // should bytes_ ever exceed the total, 0 bytes are left and not a huge number.
        if (!loadZippedDats(path, kMaxDatFiles - dats_.size(), kMaxDatTotal - std::min(bytes_, kMaxDatTotal),
                            zipped, err)) {
            return false;
        }
        for (ZippedDat& z : zipped) {
            // For a zip file the total grows by the bytes of the DATs inside, not by the size of
            // the archive.
            bytes_ += z.bytes;
            add(std::move(z.path), std::move(z.roms), z.notes);
        }
        return true;
    }
    DatRoms roms;
    DatNotes notes;
    if (!loadDat(path, roms, err, &notes)) {
        return false;
    }
    bytes_ += size;
    add(path, std::move(roms), notes);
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
    // The plain number is still needed for the statAt calls below, after `fd` has given up the
    // descriptor. It stays valid as long as `dir` lives, so the stream must not be closed earlier.
    const int dirFd = fd.get();
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dirFd));
    if (!dir) {
        err = path + ": cannot list: " + std::strerror(errno);
        return false;
    }
    fd.release(); // the stream owns it now
    // Only the names of DAT files are kept, and at most as many as may be loaded.
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared before every call so that a value left by earlier work is not taken for a
        // listing error.
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            break;
        }
        const std::string name = d->d_name;
        if (!datFileName(name)) {
            continue;
        }
        // Counts the DATs already loaded as well: with 1000 in the collection, the 25th matching
        // name of this directory is refused. The check comes before the name is stored, which
        // bounds the list however large the directory is.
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
    // readdir gives names in no fixed order; sorting makes the order of the DATs, and so their
    // indices, the same on every run.
    std::sort(names.begin(), names.end());
    const std::string prefix = path.back() == '/' ? path : path + "/";
    size_t loaded = 0, failed = 0;
    for (const std::string& name : names) {
        struct stat st;
        std::string why;
        // A file that cannot be examined falls through to the warning below, like one that
        // loadFile rejects.
        if (const int e = io::statAt(dirFd, name, st)) {
            why = prefix + name + ": cannot open: " + std::strerror(e);
        } else if (!S_ISREG(st.st_mode)) {
            continue; // a directory or device named like a DAT file is not one
        } else if (dats_.size() >= kMaxDatFiles ||
                   (st.st_size <= off_t(kMaxDatSize) &&
                    std::uint64_t(st.st_size) > kMaxDatTotal - std::min(bytes_, kMaxDatTotal))) {
            // Past the bounds of all DATs: the run is refused, as for files given one by one.
            return loadFile(prefix + name, std::uint64_t(st.st_size), err);
        } else if (loadFile(prefix + name, std::uint64_t(st.st_size), why)) {
            loaded++;
            continue;
        }
        // The others are used; the run ends with status 2.
        warnings_.push_back(why + " (left out)");
        failed++;
        unreadable_++;
    }
    // Entries skipped as not regular files are in neither count, so a directory that holds nothing
    // else is reported as having no DAT files.
    if (loaded == 0) {
        err = path + (failed == 0 ? ": no DAT files (*.dat, *.xml, *.zip) in this directory"
                                  : ": none of its DAT files can be read");
        return false;
    }
    return true;
}

void DatCollection::add(std::string path, DatRoms roms, const DatNotes& notes) {
    // The notes' warnings are taken over first; the other add then appends the DAT, which makes
    // dats_.back() the one whose counts are filled in.
    warnings_.insert(warnings_.end(), notes.warnings.begin(), notes.warnings.end());
    add(std::move(path), std::move(roms));
    dats_.back().loaded.leftOut = notes.leftOut;
    dats_.back().loaded.unusable = notes.unusable;
}

void DatCollection::add(std::string path, DatRoms roms) {
    Dat d;
    // The order of these lines matters: the name may be derived from `path` and the bitmap is
    // sized from `roms`, so both are read before they are moved away.
    d.loaded.name = !roms.header().name.empty() ? roms.header().name : fileStem(path);
    d.loaded.path = std::move(path);
    d.matched.assign(roms.size(), false);
    d.loaded.roms = std::move(roms);
    dats_.push_back(std::move(d));
}

bool DatCollection::hasEntrySize(std::uint64_t size) const {
    bool found = false;
    for (const Dat& d : dats_) {
        // The visitor returns false to end the lookup at the first hit, since one entry is enough.
        d.loaded.roms.lookup(DatRoms::Key::Size, size, [&](size_t) {
            found = true;
            return false;
        });
        if (found) {
            return true;
        }
    }
    return false;
}

std::vector<std::uint64_t> DatCollection::sizesWithoutCrc32(const std::vector<std::uint64_t>& sizes) const {
    std::vector<std::uint64_t> out;
    for (const std::uint64_t size : sizes) {
        bool found = false;
        for (const Dat& d : dats_) {
            d.loaded.roms.lookup(DatRoms::Key::Size, size, [&](size_t i) {
                // `found` follows the entry just visited, and the lookup goes on until one lacks a
                // CRC32. Leaving the loop over the DATs then adds a size once even if several DATs
                // have such an entry; a size given twice in `sizes` is still listed twice.
                found = d.loaded.roms.at(i).crc32.empty();
                return !found;
            });
            if (found) {
                out.push_back(size);
                break;
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool DatCollection::givesCrc32(std::uint64_t size, const std::string& crc32) const {
    // Text that digestKey cannot turn into a key matches nothing.
    const std::optional<std::uint64_t> key = digestKey(crc32);
    if (!key) {
        return false;
    }
    bool found = false;
    for (const Dat& d : dats_) {
        d.loaded.roms.lookup(DatRoms::Key::Crc32, *key, [&](size_t i) {
            const DatRom r = d.loaded.roms.at(i);
            // The digest is compared again as text, so letter case counts. An entry without a size
            // agrees with every size.
            found = r.crc32 == crc32 && (!r.size || *r.size == size);
            return !found;
        });
        if (found) {
            return true;
        }
    }
    return false;
}

CollectionMatch DatCollection::match(const std::vector<FormDigests>& forms, const std::string& fileName,
                                     const NearHints& hints) const {
    CollectionMatch m;
    for (const Dat& d : dats_) {
        // One result and one entry list are added per DAT, even when nothing matched, so that
        // index i means the same DAT here and in record.
        m.results.push_back(matchDatForms(d.loaded.roms, forms, fileName, hints));
        std::vector<size_t>& entries = m.entries.emplace_back();
        forEachMatch(d.loaded.roms, forms, [&](size_t i) { entries.push_back(i); });
    }
    return m;
}

std::vector<std::string> DatCollection::record(const CollectionMatch& m, bool checksPass,
                                               const std::string& path) {
    std::vector<std::string> duplicateOf(dats_.size());
    for (size_t i = 0; i < dats_.size(); i++) {
        Dat& d = dats_[i];
        // A DAT that `m` has no list for, such as one added after the match, counts as not
        // matched.
        const bool matched = i < m.entries.size() && !m.entries[i].empty();
        if (!checksPass) {
            // A damaged dump of an entry does not make it had: it stays missing.
            d.counts.bad++;
            continue;
        }
        if (!matched) {
            d.counts.unknown++;
            continue;
        }
        bool brought = false;
        // One new entry is enough to make the image no duplicate. If it matches entries 3 and 7
        // and 3 was had already, 7 is marked and the image is its first holder; a later image with
        // the same two entries brings nothing and is a duplicate.
        for (const size_t e : m.entries[i]) {
            if (e < d.matched.size() && !d.matched[e]) {
                d.matched[e] = true;
                d.matchedCount++;
                d.firstHolder.emplace(e, path);
                brought = true;
            }
        }
        if (!brought) {
            // Several earlier images may hold the entries between them; the holder of the first
            // entry matched is the one named.
            const size_t e = m.entries[i].front();
            duplicateOf[i] = d.firstHolder[e];
            d.duplicates.push_back({path, duplicateOf[i], e});
            d.counts.duplicates++;
        }
    }
    return duplicateOf;
}

// `at` throws for an index out of range, which covers the unchecked accesses after it.
// matchedCount rises only when an entry's flag turns true, so it cannot exceed the entries: 10
// with 4 had leaves 6 missing.
DatTally DatCollection::tally(size_t dat) const {
    DatTally t = dats_.at(dat).counts;
    t.entries = dats_[dat].matched.size();
    t.have = dats_[dat].matchedCount;
    t.missing = t.entries - t.have;
    return t;
}

void DatCollection::forEachMissing(size_t dat, const std::function<bool(const DatRom&)>& visit) const {
    const Dat& d = dats_.at(dat);
    for (size_t i = 0; i < d.matched.size(); i++) {
        // The flag is tested first, so `visit` is not called for entries already had, and they
        // cannot end the walk.
        if (!d.matched[i] && !visit(d.loaded.roms.at(i))) {
            return;
        }
    }
}

} // namespace cardimages
