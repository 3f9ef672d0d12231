#include "images/reading/image_finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "images/reading/archive_finder.h"
#include "images/reading/image_io.h"
#include "cardformat/card_layout.h"

namespace cardimages {

namespace {

enum class Entry { File, Directory, Other };

std::string failure(const std::string& path, const char* what, int e) {
    return path + ": " + what + ": " + std::strerror(e);
}

bool endsWithNoCase(const std::string& name, const char* ext) {
    const size_t n = std::strlen(ext);
    return name.size() > n && strncasecmp(name.c_str() + name.size() - n, ext, n) == 0;
}

// The names in the directory `dir`, sorted ("." and ".." left out); 0 or the errno value.
int sortedNames(int dir, std::vector<std::string>& names) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(copy), ::closedir);
    if (!d) {
        const int e = errno;
        ::close(copy);
        return e;
    }
    ::rewinddir(d.get());
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) {
                return errno;
            }
            break;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return 0;
}

class Walker {
  public:
    explicit Walker(FoundImages& found) : found_(found) {}

    void given(const std::string& path) {
        io::Place place;
        struct stat st;
        std::string err;
        if (!statPath(path, place, st, err)) {
            found_.errors.push_back(err);
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            givenFile(path, place);
            return;
        }
        io::UniqueFd dir;
        if (const int e = io::openAt(place.dir.get(), place.name, O_RDONLY | O_DIRECTORY, dir)) {
            found_.errors.push_back(failure(path, "cannot open", e));
            return;
        }
        walk(dir.get(), path, 0);
    }

  private:
    // A file named by the user is an image whatever its bytes (its checks say what it is), with the parts
    // beside it that its naming gives, up to the first missing one. A part after the first, given beside
    // its first part, stands for that image: found once, however many of its parts are given.
    void givenFile(const std::string& path, const io::Place& place) {
        const std::optional<std::string> first = given_.take(place.dir.get(), place.name);
        if (!first) {
            return;
        }
        ImageLocation where{
            *first == place.name ? path : joinPath(dirOf(path), *first), dirOf(path), {*first}};
        const PartNaming naming = namingOf(*first);
        for (size_t n = 1;; n++) {
            const std::string part = partFileName(naming, *first, n);
            struct stat st;
            const int e = io::statAt(place.dir.get(), part, st);
            if (e == ENOENT) {
                break;
            }
            if (e != 0) {
                found_.errors.push_back(failure(joinPath(where.dir, part), "cannot open", e));
                return;
            }
            where.parts.push_back(part);
        }
        found_.images.push_back(std::move(where));
    }

    // What the entry `name` of `dir` is, links to regular files counting as files and every other link as
    // neither file nor directory (`why` says what it is then); false (and an error) when it cannot be told.
    bool kindOf(int dir, const std::string& name, const std::string& shown, Entry& kind,
                std::string* why = nullptr) {
        struct stat st;
        int e = io::statAt(dir, name, st, false);
        if (e == 0 && S_ISLNK(st.st_mode)) {
            e = io::statAt(dir, name, st);
            if (e == ENOENT || e == ELOOP || (e == 0 && !S_ISREG(st.st_mode))) {
                kind = Entry::Other;
                if (why) {
                    *why = e != 0                ? "a link to nothing"
                           : S_ISDIR(st.st_mode) ? "a link to a directory: not followed"
                                                 : "a link to something other than a file";
                }
                return true;
            }
        }
        if (e != 0) {
            found_.errors.push_back(failure(shown, "cannot open", e));
            return false;
        }
        kind = S_ISREG(st.st_mode) ? Entry::File : S_ISDIR(st.st_mode) ? Entry::Directory : Entry::Other;
        if (why) {
            *why = "not a regular file (a device, pipe or socket)";
        }
        return true;
    }

    // Whether the file `name` of `dir` begins as an image does (when not, `why` says what it is, and `size`
    // is its size); false (and an error) when it cannot be read.
    bool sniff(int dir, const std::string& name, const std::string& shown, bool& image, std::string& why,
               std::uint64_t& size) {
        io::UniqueFd fd;
        struct stat st;
        int e = io::openAt(dir, name, O_RDONLY | O_NONBLOCK, fd);
        if (e == 0) {
            e = io::stat(fd.get(), st);
        }
        if (e != 0) {
            found_.errors.push_back(failure(shown, "cannot open", e));
            return false;
        }
        image = false;
        size = 0;
        if (!S_ISREG(st.st_mode)) { // replaced since it was listed
            why = "not a regular file (a device, pipe or socket)";
            return true;
        }
        size = std::uint64_t(st.st_size);
        std::vector<std::uint8_t> head(
            size_t(std::min<std::uint64_t>(kSniffSize, std::uint64_t(st.st_size))));
        std::uint64_t got = 0;
        if ((e = io::read(fd.get(), 0, head, got)) != 0) {
            found_.errors.push_back(failure(shown, "cannot read", e));
            return false;
        }
        head.resize(size_t(got));
        ImageKind kind;
        std::uint64_t keyArea;
        image = sniffImage(head, kind, keyArea);
        if (!image) {
            why = notImageReason(head, size);
        }
        return true;
    }

    // `first` and the parts that follow it in `names` (sorted, of `dir`, shown as `shown`), as its naming
    // gives them, up to the first missing one: a link to nothing is missing, as it is to the part probe of
    // a file given. False (and an error) when a part cannot be told; `parts` then holds it too.
    bool partsFrom(int dir, const std::string& shown, const std::string& first,
                   const std::vector<std::string>& names, std::vector<std::string>& parts) {
        parts = {first};
        const PartNaming naming = namingOf(first);
        for (size_t n = 1;; n++) {
            std::string part = partFileName(naming, first, n);
            if (!std::binary_search(names.begin(), names.end(), part)) {
                return true;
            }
            struct stat st;
            const int e = io::statAt(dir, part, st);
            if (e == ENOENT) {
                return true;
            }
            parts.push_back(std::move(part));
            if (e != 0) {
                found_.errors.push_back(failure(joinPath(shown, parts.back()), "cannot open", e));
                return false;
            }
        }
    }

    // Takes the file `name` of `dir` (listed in `names`) as the first part of the image `where` when it
    // begins as one or looks like a dump, else skips it with its reason. It and the parts after it are done
    // with, unless it is skipped: when it cannot be read, the error stands for its parts too.
    void takeFile(int dir, const std::string& name, ImageLocation where,
                  const std::vector<std::string>& names, std::set<std::string>& done) {
        bool image = false;
        std::string why;
        std::uint64_t size = 0;
        const bool folder = where.path == where.dir;
        const bool told = partsFrom(dir, where.dir, name, names, where.parts);
        const bool read = told && sniff(dir, name, joinPath(where.dir, name), image, why, size);
        if (read && !image && size > 0 && !folder && archive(joinPath(where.dir, name))) {
            done.insert(name);
            return;
        }
        image = image || (read && looksLikeDump(name, size, folder, where.parts.size()));
        done.insert(name);
        if (!read || image) {
            done.insert(where.parts.begin(), where.parts.end());
        }
        if (read && image) {
            found_.images.push_back(std::move(where));
        } else if (read) {
            found_.skipped.push_back({joinPath(where.dir, name), std::move(why)});
        }
    }

    // Whether the file `path` is a zip or 7z archive, whose images are then found and its other members
    // skipped (or itself, when it holds no image); an archive that cannot be read is an error.
    bool archive(const std::string& path) {
        ArchiveListing listing;
        std::string err;
        const ListResult r = listArchive(path, listing, err);
        if (r == ListResult::NotArchive) {
            return false;
        }
        if (r == ListResult::Failed) {
            found_.errors.push_back(err);
        } else if (listing.images.empty()) {
            found_.skipped.push_back({path, "an archive (" + listing.format + ") holding no image"});
        } else {
            for (ArchivedImage& img : listing.images) {
                found_.archived.emplace_back(found_.images.size(), std::move(img));
            }
            for (SkippedMember& m : listing.skipped) {
                found_.skipped.push_back({std::move(m.path), std::move(m.reason)});
            }
        }
        return true;
    }

    void walk(int dir, const std::string& shown, size_t depth) {
        std::vector<std::string> names;
        if (const int e = sortedNames(dir, names)) {
            found_.errors.push_back(failure(shown, "cannot read the directory", e));
            return;
        }
        std::set<std::string> done; // part files of images found here, and files taken already
        // The folder form: the directory is the image when its part 00 begins as one.
        const std::string first = partFileName(PartNaming::Folder, "00", 0);
        Entry kind;
        std::string why;
        // An entry that cannot be told is an error that stands for the parts after it too.
        auto unknown = [&](const std::string& name) {
            std::vector<std::string> parts;
            partsFrom(dir, shown, name, names, parts);
            done.insert(parts.begin(), parts.end());
        };
        if (std::binary_search(names.begin(), names.end(), first)) {
            if (!kindOf(dir, first, joinPath(shown, first), kind)) {
                unknown(first);
            } else if (kind == Entry::File) {
                takeFile(dir, first, {shown, shown, {}}, names, done);
            }
        }
        for (const std::string& name : names) {
            if (done.count(name) != 0) {
                continue;
            }
            const std::string path = joinPath(shown, name);
            if (!kindOf(dir, name, path, kind, &why)) {
                unknown(name);
                continue;
            }
            if (kind == Entry::Directory) {
                descend(dir, name, path, depth + 1);
            } else if (kind == Entry::Other) {
                found_.skipped.push_back({path, why});
            } else {
                takeFile(dir, name, {path, shown, {}}, names, done);
            }
        }
    }

    void descend(int dir, const std::string& name, const std::string& shown, size_t depth) {
        if (depth > kMaxWalkDepth) {
            found_.errors.push_back(shown + ": not walked: directories nested deeper than " +
                                    std::to_string(kMaxWalkDepth) + " levels");
            return;
        }
        io::UniqueFd sub;
        // O_NOFOLLOW: a directory replaced by a link since it was listed is not followed either.
        if (const int e = io::openAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, sub)) {
            found_.errors.push_back(failure(shown, "cannot open", e));
            return;
        }
        walk(sub.get(), shown, depth);
    }

    FoundImages& found_;
    GivenImages given_;
};

} // namespace

/// Why a regular file whose first bytes `head` (of `size` bytes in all) hold no image is skipped.
std::string notImageReason(std::span<const std::uint8_t> head, std::uint64_t size) {
    if (size == 0) {
        return "empty";
    }
    auto starts = [&](std::string_view magic) {
        return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
    };
    for (const auto& [magic, name] : {std::pair<std::string_view, const char*>{"PK\x03\x04", "zip"},
                                      {"PK\x05\x06", "zip"},
                                      {"7z\xBC\xAF\x27\x1C", "7z"},
                                      {"Rar!\x1A\x07", "RAR"}}) {
        if (starts(magic)) {
            return std::string("an archive (") + name + "): images inside archives are not read";
        }
    }
    return "not an image: no card header at 0x100 or 0x1100, no partition header at 0";
}

bool looksLikeDump(const std::string& name, std::uint64_t size, bool folder, size_t parts) {
    if (folder) {
        return parts >= 2;
    }
    if (endsWithNoCase(name, ".xci") || endsWithNoCase(name, ".xc0")) {
        return true;
    }
    for (const hzn::format::CardSizeCode& c : hzn::format::kCardSizeCodes) {
        if (size == c.fullImageSize || size == c.fullImageSize + hzn::format::kKeyAreaSize) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> GivenImages::take(const std::string& path) {
    io::Place place;
    std::string err;
    if (!io::openPlace(path, O_PATH, place, err)) {
        return path;
    }
    const std::optional<std::string> first = take(place.dir.get(), place.name);
    if (!first || *first == place.name) {
        return first ? std::optional(path) : std::nullopt;
    }
    return joinPath(dirOf(path), *first);
}

std::optional<std::string> GivenImages::take(int dir, const std::string& name) {
    const std::string first = firstPartOf(dir, name);
    struct stat st;
    if (io::statAt(dir, first, st) != 0 || S_ISDIR(st.st_mode)) {
        return first;
    }
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    const bool joined = first != name;
    if (byPart_.count(id) != 0 || (joined && byPath_.count(id) != 0)) {
        return std::nullopt;
    }
    (joined ? byPart_ : byPath_).insert(id);
    return first;
}

FoundImages findImages(const std::vector<std::string>& paths) {
    FoundImages found;
    Walker walker(found);
    for (const std::string& path : paths) {
        walker.given(path);
    }
    return found;
}

} // namespace cardimages
