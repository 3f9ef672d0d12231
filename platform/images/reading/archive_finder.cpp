#include "images/reading/archive_finder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "images/reading/image_finder.h"
#include "images/reading/image_source.h"
#include "images/reading/split_image.h"

namespace cardimages {

namespace {

/// A regular member as the listing found it.
struct Listed {
    MemberRef ref;
    bool image = false; ///< its first bytes hold an image
    std::string why;    ///< else why not
};

/// Reads the first bytes of the current member (at most kSniffSize): whether they hold an image, or why not.
void sniffMember(ArchiveReader& reader, const MemberHeader& h, Listed& l) {
    if (h.encrypted) {
        l.why = "an encrypted member: not read";
        return;
    }
    if (!h.sized || h.size > kMaxMemberBytes) {
        l.why = h.sized ? "its header states more than the " + std::to_string(kMaxMemberBytes) +
                              " bytes read from an archive"
                        : "its header states no size: not read";
        return;
    }
    std::vector<std::uint8_t> head(size_t(std::min<std::uint64_t>(kSniffSize, h.size)));
    size_t got = 0;
    std::string err, checksum;
    while (got < head.size()) {
        const long n = reader.read(std::span(head).subspan(got), err, checksum);
        if (n < 0) {
            l.why = "cannot be read: " + err;
            return;
        }
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    head.resize(got);
    ImageKind kind;
    std::uint64_t keyArea = 0;
    l.image = sniffImage(head, kind, keyArea);
    if (!l.image) {
        l.why = notImageReason(head, h.size);
    }
}

/// Reads every header of the archive `reader` opened and the first bytes of each regular member.
bool readMembers(ArchiveReader& reader, const std::string& path, std::vector<Listed>& members,
                 std::string& err) {
    size_t nameBytes = 0;
    MemberHeader h;
    for (size_t index = 0;; index++) {
        std::string why;
        const int r = reader.next(h, why);
        if (r == 0) {
            return true;
        }
        if (r < 0) {
            err = path + ": " + why;
            return false;
        }
        if (index >= kMaxArchiveMembers || (nameBytes += h.name.size()) > kMaxArchiveNameBytes) {
            err = path + ": more than " +
                  (index >= kMaxArchiveMembers
                       ? std::to_string(kMaxArchiveMembers) + " members"
                       : std::to_string(kMaxArchiveNameBytes) + " bytes of member names") +
                  ": not read";
            return false;
        }
        if (!h.regular) {
            continue;
        }
        Listed& l = members.emplace_back();
        l.ref = {h.name, index, h.size};
        sniffMember(reader, h, l);
        // Going past a member of a 7z archive decompresses it: one stating more than the bound ends the list.
        if (std::string(reader.formatName()) == "7z" && h.size > kMaxMemberBytes) {
            err = path + ": the member " + h.name + " states " + std::to_string(h.size) +
                  " bytes, more than the " + std::to_string(kMaxMemberBytes) +
                  " read from an archive: the members after it are not read";
            return false;
        }
    }
}

std::pair<std::string, std::string> splitName(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::pair{std::string(), name}
                                      : std::pair{name.substr(0, slash + 1), name.substr(slash + 1)};
}

/// Groups the members into images as a walk groups the files of a directory.
void groupImages(const std::string& path, std::vector<Listed>& members, ArchiveListing& out) {
    std::map<std::string, size_t> byName; // the first member of each name
    for (size_t i = 0; i < members.size(); i++) {
        byName.emplace(members[i].ref.name, i);
    }
    std::set<size_t> done;
    auto partsFrom = [&](const std::string& dir, const std::string& first, PartNaming naming) {
        std::vector<size_t> parts;
        for (size_t n = naming == PartNaming::Folder ? 0 : 1;; n++) {
            const auto it = byName.find(dir + partFileName(naming, first, n));
            if (it == byName.end() || done.count(it->second) != 0) {
                break;
            }
            parts.push_back(it->second);
        }
        return parts;
    };
    auto take = [&](std::string shown, const std::vector<size_t>& parts) {
        ArchivedImage img{path, {}, path + "/" + shown};
        for (const size_t p : parts) {
            img.parts.push_back(members[p].ref);
            done.insert(p);
        }
        out.images.push_back(std::move(img));
    };
    for (const auto& [name, i] : byName) {
        if (done.count(i) != 0) {
            continue;
        }
        const auto [dir, base] = splitName(name);
        // The folder form: a folder whose part 00 begins as an image (or which holds 00 and 01).
        if (base == partFileName(PartNaming::Folder, "00", 0) && !dir.empty()) {
            const std::vector<size_t> parts = partsFrom(dir, "00", PartNaming::Folder);
            if (members[i].image || looksLikeDump(base, members[i].ref.size, true, parts.size())) {
                take(dir.substr(0, dir.size() - 1), parts);
                continue;
            }
        }
        std::vector<size_t> parts = {i};
        const std::vector<size_t> later = partsFrom(dir, base, namingOf(base));
        parts.insert(parts.end(), later.begin(), later.end());
        if (members[i].image || looksLikeDump(base, members[i].ref.size, false, parts.size())) {
            take(name, parts);
        }
    }
    for (size_t i = 0; i < members.size(); i++) {
        if (done.count(i) == 0) {
            const bool duplicate = byName.at(members[i].ref.name) != i;
            out.skipped.push_back(
                {path + "/" + members[i].ref.name,
                 duplicate ? "a second member of the same name: not read" : members[i].why});
        }
    }
    std::sort(out.skipped.begin(), out.skipped.end(),
              [](const SkippedMember& a, const SkippedMember& b) { return a.path < b.path; });
}

} // namespace

ListResult listArchive(const std::string& path, ArchiveListing& out, std::string& err) {
    ArchiveReader reader;
    const ArchiveReader::Opened o = reader.open(path, err);
    if (o != ArchiveReader::Opened::Archive) {
        return o == ArchiveReader::Opened::NotArchive ? ListResult::NotArchive : ListResult::Failed;
    }
    out = {};
    std::vector<Listed> members;
    if (!readMembers(reader, path, members, err)) {
        return ListResult::Failed;
    }
    // Told by the headers read.
    out.format = reader.formatName();
    groupImages(path, members, out);
    return ListResult::Listed;
}

ListResult givenArchive(const std::string& path, ArchiveListing& out, std::string& err) {
    // A file whose first bytes cannot be read is unreadable, whatever it holds: taken for an image, it
    // would be given the verdict of bytes never read once the next read succeeds.
    io::UniqueFd fd;
    std::uint64_t size = 0;
    if (!io::openRegularFile(path, fd, size, err)) {
        return ListResult::Failed;
    }
    std::vector<std::uint8_t> head(kSniffSize);
    std::uint64_t got = 0;
    if (const int e = io::read(fd.get(), 0, head, got)) {
        err = path + ": cannot read: " + std::strerror(e);
        return ListResult::Failed;
    }
    head.resize(size_t(got));
    ImageKind kind;
    std::uint64_t keyArea = 0;
    if (size == 0 || sniffImage(head, kind, keyArea)) {
        return ListResult::NotArchive;
    }
    return listArchive(path, out, err);
}

ListResult givenMember(const std::string& path, ArchivedImage& out, std::string& err) {
    io::Place place;
    struct stat st;
    std::string none;
    if (statPath(path, place, st, none)) {
        return ListResult::NotArchive; // something is at `path` itself
    }
    // The longest leading part of `path` that is a regular file is the archive.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string archive = path.substr(0, slash), member = path.substr(slash + 1);
        if (!statPath(archive, place, st, none) || !S_ISREG(st.st_mode)) {
            continue;
        }
        ArchiveListing listing;
        const ListResult r = listArchive(archive, listing, err);
        if (r != ListResult::Listed) {
            return r;
        }
        for (ArchivedImage& img : listing.images) {
            const bool named =
                img.path == path || std::any_of(img.parts.begin(), img.parts.end(),
                                                [&](const MemberRef& p) { return p.name == member; });
            if (named) {
                out = std::move(img);
                return ListResult::Listed;
            }
        }
        // A member given is read whatever its bytes, as a file given is.
        MemberRef ref;
        if (!findMember(archive, member, ref, err)) {
            return ListResult::Failed;
        }
        out = {archive, {std::move(ref)}, path};
        return ListResult::Listed;
    }
    return ListResult::NotArchive;
}

} // namespace cardimages
