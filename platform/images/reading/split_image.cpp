/*
 * Finds the part files of a card image by name, decides from their sizes which belong together,
 * and reads and trims them as one range of bytes. openSplit() goes from a part back to the first
 * with firstPartOf(), openParts() checks a given list, and both end in openFrom(), which fills
 * parts_, starts_ and size_ for the image and files_ with the files opened. removeLastPart() and
 * truncateTo() change a file only after unchanged() has compared the files with their state at
 * opening. A trim removes whole parts first and cuts the one then last.
 */
#include "images/reading/split_image.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cardimages {

namespace {

// This tool begins a new part once the current one holds more than 2147483647 bytes, at a chunk boundary:
// every part it begins holds exactly 2048 chunks, but its first part, which holds the card's first
// partition whatever its length, may close up to one chunk later.
constexpr std::uint64_t kToolPart = 2147483648ull;
constexpr std::uint64_t kToolChunk = 1048576;

// Part numbers of more digits than this are no part names (and would overflow).
constexpr size_t kMaxPartDigits = 9;

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The change time too: bytes rewritten with the modification time set back still move it.
bool sameState(const struct stat& a, const struct stat& b) {
    return sameFile(a, b) && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

} // namespace

// A first part of 2147483648 + 500000 bytes is less than a chunk over, so later parts are measured
// against 2147483648. From 2148532224 bytes on, the first part's own size is the measure.
std::uint64_t fullPartSize(std::uint64_t firstPart) {
    return firstPart > kToolPart && firstPart < kToolPart + kToolChunk ? kToolPart : firstPart;
}

// Sizes 10, 10, 4, 10 give 3: the short third part counts, but ends the image. Sizes 10, 12 give
// 1, as a part that is too long does not count itself.
size_t imagePartCount(const std::vector<ImagePart>& found) {
    if (found.empty()) {
        return 0;
    }
    const std::uint64_t full = fullPartSize(found[0].size);
    for (size_t i = 1; i < found.size(); i++) {
        if (found[i].size > full) {
            return i;
        }
        if (found[i].size < full) {
            return i + 1;
        }
    }
    return found.size();
}

// `count` must be imagePartCount() of the same list: the second message relies on the part before
// `count` being shorter than a full one, which then holds whenever the part at `count` is not
// longer.
std::string leftOverText(const std::vector<ImagePart>& found, size_t count) {
    if (count == 0 || count >= found.size()) {
        return "";
    }
    std::string names;
    for (size_t i = count; i < found.size(); i++) {
        names += (names.empty() ? "" : ", ") + found[i].path;
    }
    const std::string follow = names + (found.size() - count == 1 ? " follows " : " follow ");
    const std::uint64_t full = fullPartSize(found[0].size);
    const ImagePart& last = found[count - 1];
    const std::string fullText = "a full part (" + std::to_string(full) + " bytes, as " + found[0].path + ")";
    if (found[count].size > full) {
        return follow + last.path + ", and " + found[count].path + " of " +
               std::to_string(found[count].size) + " bytes is longer than " + fullText +
               ": left over from another dump";
    }
    return follow + last.path + " of " + std::to_string(last.size) + " bytes, shorter than " + fullText +
           ": left over from another dump";
}

PartNaming namingOf(const std::string& first) {
    if (first == "00") {
        return PartNaming::Folder;
    }
    return first.size() > 4 && first.ends_with(".xc0") ? PartNaming::Xc : PartNaming::Numbered;
}

// Part 12 of name.xc0 is name.xc12, the final 0 being replaced; the folder form pads to two
// digits, so 5 gives 05 and 100 gives 100. isPartOf(), firstPartOf() and openParts() build names
// here and compare them whole, so the forms are defined in this one place.
std::string partFileName(PartNaming naming, const std::string& first, size_t n) {
    if (n == 0) {
        return first;
    }
    switch (naming) {
    case PartNaming::Numbered:
        return first + std::to_string(n);
    case PartNaming::Xc:
        return first.substr(0, first.size() - 1) + std::to_string(n);
    case PartNaming::Folder:
        break;
    }
    return (n < 10 ? "0" : "") + std::to_string(n);
}

namespace {

// How many decimal digits `name` ends with, at most kMaxPartDigits.
size_t trailingDigits(const std::string& name) {
    size_t digits = 0;
    // Nine digits give at most 999999999, which std::stoul can hold even where long has 32 bits.
    while (digits < std::min(name.size(), kMaxPartDigits) && name[name.size() - 1 - digits] >= '0' &&
           name[name.size() - 1 - digits] <= '9') {
        digits++;
    }
    return digits;
}

} // namespace

bool isPartOf(PartNaming naming, const std::string& first, const std::string& name) {
    // The first part's name may itself end in digits, so each split is tried: game21 is part 1 of
    // game2, found after 21 has failed as the number. Comparing the rebuilt name also turns down
    // game.xci01, as part 1 is game.xci1.
    for (size_t d = trailingDigits(name); d > 0; d--) {
        const size_t n = std::stoul(name.substr(name.size() - d));
        if (n > 0 && partFileName(naming, first, n) == name) {
            return true;
        }
    }
    return false;
}

std::string firstPartOf(int dir, const std::string& name) {
    // The candidate first parts, the one with the most parts before `name` first.
    std::vector<std::pair<std::string, size_t>> candidates;
    const size_t digits = trailingDigits(name);
    for (size_t d = digits; d > 0; d--) {
        const std::string base = name.substr(0, name.size() - d);
        const std::string number = name.substr(name.size() - d);
        if (number[0] == '0') {
            continue;
        }
        const size_t n = std::stoul(number);
        if (base.empty()) {
            candidates.emplace_back("00", n);
        } else if (base.size() > 3 && base.ends_with(".xc")) {
            candidates.emplace_back(base + "0", n);
        }
        if (!base.empty()) {
            candidates.emplace_back(base, n);
        }
    }
    if (name.size() >= 2 && name.starts_with("0") && name != "00" && digits == name.size()) {
        candidates.emplace_back("00", std::stoul(name)); // 01 .. 09 of the folder form
    }
    // Stable, so that at equal numbers name.xc0 is still tried before name.xc.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [first, n] : candidates) {
        const PartNaming naming = namingOf(first);
        // namingOf() may see the candidate differently from the loop that added it: name.xc01
        // yields name.xc0 with 1, but part 1 of that is name.xc1, so it does not fit.
        if (partFileName(naming, first, n) != name) {
            continue;
        }
        struct stat st;
        bool there = io::statAt(dir, first, st) == 0 && S_ISREG(st.st_mode);
        // The parts between need only exist here; openFrom() checks their type. The loop stops at
        // the first gap, so a large number in a name costs little.
        for (size_t k = 1; there && k < n; k++) {
            there = io::statAt(dir, partFileName(naming, first, k), st) == 0;
        }
        if (there) {
            return first;
        }
    }
    return name;
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) {
        return name;
    }
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string dirOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The root is its own case: cutting "/name" at the slash would leave "", which joinPath()
    // takes for the current directory.
    return slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SplitImage::openSplit(const std::string& path, std::string& err) {
    io::Place place;
    if (!io::openPlace(path, O_PATH, place, err)) {
        return false;
    }
    const std::string first = firstPartOf(place.dir.get(), place.name);
    const std::string from = first == place.name ? path : joinPath(dirOf(path), first);
    return openFrom(from, namingOf(first), nullptr, err);
}

bool SplitImage::openParts(const std::string& dir, const std::vector<std::string>& names, std::string& err) {
    if (names.empty()) {
        err = (dir.empty() ? "." : dir) + ": no part files";
        return false;
    }
    // Every name must be the one the naming gives, so that the parts stay in `dir` and unchanged() knows
    // which name would follow the last.
    const PartNaming naming = namingOf(names[0]);
    for (size_t n = 0; n < names.size(); n++) {
        // Part 0 is names[0] unchanged, so the comparison at the end cannot turn the first name
        // down; the tests before it hold that name to a plain file name.
        if (names[n].empty() || names[n] == "." || names[n] == ".." ||
            names[n].find('/') != std::string::npos || names[n] != partFileName(naming, names[0], n)) {
            err = joinPath(dir, names[n]) + ": not part " + std::to_string(n) + " of " +
                  joinPath(dir, names[0]);
            return false;
        }
    }
    return openFrom(joinPath(dir, names[0]), naming, &names, err);
}

std::string SplitImage::shownPart(size_t n) const {
    if (n == 0) {
        return shownFirst_;
    }
    const std::string& first = place_.name;
    // With cards/game.xci opened, the file name is cut off and part 1 is shown as cards/game.xci1.
    // A path that does not end in the file name is taken for a directory holding the parts.
    const std::string beside = shownFirst_.ends_with(first)
                                   ? shownFirst_.substr(0, shownFirst_.size() - first.size())
                                   : joinPath(shownFirst_, "");
    return beside + partFileName(naming_, first, n);
}

// Adds to the lists and to size_ without clearing them, so an object is opened once. After a
// failure the parts opened so far stay in files_.
bool SplitImage::openFrom(const std::string& path, PartNaming naming, const std::vector<std::string>* names,
                          std::string& err) {
    const bool writable = access_ == Access::ReadWrite;
    naming_ = naming;
    shownFirst_ = path;
    // Trimming in place syncs the directory after removing a part: that takes a descriptor opened for
    // reading.
    if (!io::openPlace(path, writable ? O_RDONLY : O_PATH, place_, err)) {
        return false;
    }
    for (size_t n = 0; names == nullptr || n < names->size(); n++) {
        File f;
        f.name = partFileName(naming_, place_.name, n);
        const std::string shown = shownPart(n);
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then
        // checked on the descriptor, so the file tested is the file read.
        const int e = io::openAt(place_.dir.get(), f.name, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK, f.fd);
        // Without a list the first missing number ends the search; a missing first part, or a
        // missing listed one, is an error.
        if (names == nullptr && n > 0 && e == ENOENT) {
            break;
        }
        if (e != 0) {
            err = shown + ": cannot open: " + std::strerror(e);
            return false;
        }
        if (const int s = io::stat(f.fd.get(), f.st)) {
            err = shown + ": " + std::strerror(s);
            return false;
        }
        if (!S_ISREG(f.st.st_mode)) {
            err = shown + ": not a regular file";
            return false;
        }
        parts_.push_back({shown, std::uint64_t(f.st.st_size)});
        files_.push_back(std::move(f));
    }
    // The parts after the image's last are left over from another dump: named, never read.
    const size_t count = imagePartCount(parts_);
    // files_ keeps the left-over files, so it can be longer than parts_; code that takes its last
    // entry for the image's last part must see leftOver_ empty first.
    leftOver_.assign(parts_.begin() + long(count), parts_.end());
    parts_.resize(count);
    for (const ImagePart& p : parts_) {
        starts_.push_back(size_);
        size_ += p.size;
    }
    return true;
}

std::vector<ImagePart> SplitImage::partFiles() const {
    std::vector<ImagePart> all = parts_;
    all.insert(all.end(), leftOver_.begin(), leftOver_.end());
    return all;
}

std::string SplitImage::leftOverText() const {
    return cardimages::leftOverText(partFiles(), parts_.size());
}

std::string SplitImage::gapAfterLastPart() const {
    // A few numbers on: a part lost between others, not a whole other dump's numbering.
    constexpr size_t kLooked = 4;
    // openSplit() stopped at number files_.size(), so the search begins one past it: with game.xci
    // alone, numbers 2 to 5 are tried.
    for (size_t n = files_.size() + 1; n <= files_.size() + kLooked; n++) {
        struct stat st;
        if (io::statAt(place_.dir.get(), partFileName(naming_, place_.name, n), st) == 0) {
            return shownPart(files_.size()) + " is missing, though " + shownPart(n) + " is there";
        }
    }
    return "";
}

bool SplitImage::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    std::string why;
    if (readShared(off, dst, why)) {
        return true;
    }
    // The first failure is kept. A range outside the image leaves `why` empty and so records
    // nothing.
    if (readError_.empty()) {
        readError_ = why;
    }
    return false;
}

bool SplitImage::readShared(std::uint64_t off, std::span<std::uint8_t> dst, std::string& why) const {
    // The loop below has no bound on `i` of its own: this test is what keeps it within the parts.
    if (!hzn::format::rangeInside(off, dst.size(), size_)) {
        return false;
    }
    // The last part that starts at or before `off`, skipping empty parts.
    size_t i = size_t(std::upper_bound(starts_.begin(), starts_.end(), off) - starts_.begin()) - 1;
    // With parts of 10, 10 and 4 bytes, 14 bytes from offset 8 are read as 2, 10 and 2. After a
    // part is read to its end, `off` is the start of the next, so `within` is 0 from then on. A
    // failure may leave `dst` partly filled.
    while (!dst.empty()) {
        const std::uint64_t within = off - starts_[i];
        const std::uint64_t n = std::min<std::uint64_t>(dst.size(), parts_[i].size - within);
        if (n > 0) {
            std::uint64_t got = 0;
            const int e = io::read(files_[i].fd.get(), within, dst.first(n), got);
            if (e != 0 || got != n) {
                // Fewer bytes than asked for: the file shrank since it was opened.
                why = parts_[i].path + ": " + (e != 0 ? std::strerror(e) : "shrank while being read");
                return false;
            }
        }
        dst = dst.subspan(n);
        off += n;
        i++;
    }
    return true;
}

SplitImage::Outcome SplitImage::unchanged(std::string& why) const {
    for (size_t i = 0; i < files_.size(); i++) {
        const File& f = files_[i];
        const std::string shown = shownPart(i);
        // The name first: removing or replacing a file moves its change time too, and the name says more.
        struct stat now, named;
        if (const int e = io::statAt(place_.dir.get(), f.name, named)) {
            why = shown + (e == ENOENT ? " was removed or renamed while it was being read"
                                       : ": " + std::string(std::strerror(e)));
            return e == ENOENT ? Outcome::Changed : Outcome::Failed;
        }
        if (!sameFile(named, f.st)) {
            why = shown + " names another file than the one that was read";
            return Outcome::Changed;
        }
        if (const int e = io::stat(f.fd.get(), now)) {
            why = shown + ": " + std::strerror(e);
            return Outcome::Failed;
        }
        if (!sameState(now, f.st)) {
            why = shown + " changed while it was being read";
            return Outcome::Changed;
        }
    }
    struct stat next;
    // The number after the last file held, left-over ones included; after removeLastPart() it is
    // the name just removed, which must stay absent.
    const std::string nextName = partFileName(naming_, place_.name, files_.size());
    const int e = io::statAt(place_.dir.get(), nextName, next);
    if (e == 0) {
        why = shownPart(files_.size()) + " appeared while the image was being read";
        return Outcome::Changed;
    }
    if (e != ENOENT) {
        why = shownPart(files_.size()) + ": " + std::strerror(e);
        return Outcome::Failed;
    }
    return Outcome::Done;
}

SplitImage::Outcome SplitImage::removeLastPart(std::string& why) {
    if (parts_.size() < 2) {
        why = "the first part is never removed";
        return Outcome::Failed;
    }
    if (!leftOver_.empty()) {
        why = leftOverText();
        return Outcome::Failed;
    }
    if (const Outcome o = unchanged(why); o != Outcome::Done) {
        return o;
    }
    const ImagePart last = parts_.back();
    if (const int e = io::unlinkAt(place_.dir.get(), files_.back().name)) {
        why = "cannot remove " + last.path + ": " + std::strerror(e);
        return Outcome::Failed;
    }
    // The object is brought in line with the directory before the sync: the part is gone even when
    // the sync fails and Failed is returned.
    files_.pop_back();
    parts_.pop_back();
    starts_.pop_back();
    size_ -= last.size;
    if (const int e = io::sync(place_.dir.get())) {
        why = "removed " + last.path + " but cannot sync its directory: " + std::strerror(e);
        return Outcome::Failed;
    }
    return Outcome::Done;
}

SplitImage::Outcome SplitImage::truncateTo(std::uint64_t size, std::string& why) {
    if (!leftOver_.empty()) {
        why = leftOverText();
        return Outcome::Failed;
    }
    const std::uint64_t start = starts_.back();
    // Only the last part can be cut. With parts of 10, 10 and 4 bytes, 20 to 24 is accepted, and
    // 22 leaves 2 bytes in it; to reach 15, the last part is removed first and the next cut to 5.
    // A size equal to `start` leaves an empty part file.
    if (size < start || size > size_) {
        why = "cannot cut the last part at " + std::to_string(size);
        return Outcome::Failed;
    }
    if (const Outcome o = unchanged(why); o != Outcome::Done) {
        return o;
    }
    // f.st keeps the state from opening, so once the part is shorter unchanged() reports it as
    // changed and a further trim with this object is refused. Removals therefore come before the
    // cut.
    File& f = files_.back();
    ImagePart& p = parts_.back();
    if (const int e = io::truncate(f.fd.get(), size - start)) {
        why = "cannot truncate " + p.path + ": " + std::strerror(e);
        return Outcome::Failed;
    }
    p.size = size - start;
    size_ = size;
    if (const int e = io::sync(f.fd.get())) {
        why = "truncated " + p.path + " but cannot sync it: " + std::strerror(e);
        return Outcome::Failed;
    }
    return Outcome::Done;
}

} // namespace cardimages
