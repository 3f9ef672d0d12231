#include "images/sort/sort_writer.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "cli/quote.h"
#include "images/card/form_view.h"
#include "images/output/progress.h"
#include "images/reading/member_stream.h"
#include "images/sort/async_digest.h"
#include "images/sort/forward_source.h"

namespace cardimages {

namespace {

constexpr size_t kPiece = 1 << 20;

std::string errnoText(int e) {
    return std::strerror(e);
}

const char* digestName(DigestKind k) {
    switch (k) {
    case DigestKind::Crc32:
        return "CRC32";
    case DigestKind::Md5:
        return "MD5";
    case DigestKind::Sha1:
        return "SHA-1";
    case DigestKind::Sha256:
        return "SHA-256";
    }
    return "?";
}

/// Whether `digest` of kind `kind` is what `expected` gives; else why not.
bool digestAgrees(DigestKind kind, const std::string& digest, Digests expected, std::string& why) {
    const std::string& want = digestOf(expected, kind);
    if (digest == want) {
        return true;
    }
    why = std::string(digestName(kind)) + " " + digest + ", not the entry's " + want;
    return false;
}

/// The digest `kind` of `size` bytes of `fd` from its start; 0 or the errno value (EIO when it ends
/// first).
int digestFile(int fd, std::uint64_t size, DigestKind kind, std::string& out,
               std::vector<std::uint8_t>& buf) {
    RunningDigest d(kind);
    buf.resize(kPiece);
    for (std::uint64_t off = 0; off < size;) {
        const auto b = std::span(buf).first(size_t(std::min<std::uint64_t>(kPiece, size - off)));
        std::uint64_t got = 0;
        if (const int e = io::read(fd, off, b, got)) {
            return e;
        }
        if (got != b.size()) {
            return EIO;
        }
        d.update(b);
        off += got;
    }
    out = d.finish();
    return 0;
}

/// Whether the output of `t` is the source's bytes as they are, in its one file (never a member of an
/// archive).
bool sameBytes(const SortTarget& t, const SortSource& src) {
    return !src.archived && t.form.empty() && src.image.parts().size() == 1 &&
           t.size == src.image.parts()[0].size;
}

/// Why an image inside an archive is copied for --link, and left where it is by --move.
constexpr const char* kNoLinkIntoArchive = "no hard link into an archive";
constexpr const char* kArchiveLeft = "it lies in an archive, which is left as it is";

/// Whether a failed link says only that this file system (or this file) takes no hard link here.
bool noLinkHere(int e) {
    return e == EXDEV || e == EPERM || e == EMLINK || e == EOPNOTSUPP || e == ENOSYS || e == EACCES;
}

/// Whether part `i` of `img` is still the file read under its name, with the size and modification time
/// it had; else why not.
bool sameFile(const SplitImage& img, size_t i, std::string& why) {
    struct stat st;
    const struct stat& was = img.partStat(i);
    if (const int e = io::statAt(img.dirFd(), img.partName(i), st, false)) {
        why = img.parts()[i].path + ": " + errnoText(e);
        return false;
    }
    if (st.st_dev != was.st_dev || st.st_ino != was.st_ino) {
        why = img.parts()[i].path + " names another file than the one that was read";
        return false;
    }
    if (st.st_size != was.st_size || st.st_mtim.tv_sec != was.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != was.st_mtim.tv_nsec) {
        why = img.parts()[i].path + " changed since it was read";
        return false;
    }
    return true;
}

} // namespace

struct SortWriter::Existing {
    enum class Is { None, Same, Itself, Other, Error };
    Is is = Is::None;
    std::string why;
};

bool SortWriter::open(std::string& why) {
    io::Place place;
    if (!io::openPlace(s_.out, O_PATH, place, why)) {
        why = "cannot open " + cli::printable(s_.out) + ": " + cli::printable(why);
        return false;
    }
    if (place.name != "." && !s_.dryRun) {
        if (const int e = io::makeDir(place.dir.get(), place.name); e != 0 && e != EEXIST) {
            why = "cannot create " + cli::printable(s_.out) + ": " + errnoText(e);
            return false;
        } else if (e == 0) {
            // OUT's own entry durable before any output in it is.
            io::UniqueFd parent;
            if (io::openAt(place.dir.get(), ".", O_RDONLY | O_DIRECTORY, parent) != 0 ||
                io::sync(parent.get()) != 0) {
                why = "cannot sync the directory of " + cli::printable(s_.out);
                return false;
            }
        }
    }
    if (const int e = io::openAt(place.dir.get(), place.name, O_RDONLY | O_DIRECTORY, out_)) {
        if (s_.dryRun && e == ENOENT) {
            return true;
        }
        why = "cannot open " + cli::printable(s_.out) + ": " + errnoText(e);
        return false;
    }
    struct stat st;
    if (const int e = io::stat(out_.get(), st)) {
        why = "cannot open " + cli::printable(s_.out) + ": " + errnoText(e);
        return false;
    }
    outDevice_ = st.st_dev;
    return true;
}

// OUT/DAT, created when missing (and made durable in OUT); never a link. Invalid in a dry run where it is
// not there yet, or when it cannot be used (`o` then says why).
io::UniqueFd SortWriter::datDir(const std::string& dat, TargetOutcome& o) {
    io::UniqueFd dir;
    if (!out_.valid()) {
        return dir;
    }
    if (!s_.dryRun) {
        const int e = io::makeDir(out_.get(), dat);
        if (e != 0 && e != EEXIST) {
            o.step = SortStep::Failed;
            o.why = "cannot create " + s_.out + "/" + dat + ": " + errnoText(e);
            return dir;
        }
        if (e == 0 && (io::sync(out_.get())) != 0) {
            o.step = SortStep::Failed;
            o.why = "cannot sync " + s_.out;
            return dir;
        }
    }
    if (const int e = io::openAt(out_.get(), dat, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir)) {
        if (!(s_.dryRun && e == ENOENT)) {
            o.step = e == ELOOP || e == ENOTDIR ? SortStep::Occupied : SortStep::Failed;
            o.why = e == ELOOP || e == ENOTDIR
                        ? s_.out + "/" + dat + " is not a directory (a link there is never followed)"
                        : "cannot open " + s_.out + "/" + dat + ": " + errnoText(e);
        }
    }
    return dir;
}

// What stands at the output's name already: nothing, the entry's bytes (its size and strongest digest),
// or another file (left alone).
SortWriter::Existing SortWriter::examine(int dir, const SortTarget& t, SortSource& src) {
    Existing x;
    struct stat st;
    if (const int e = io::statAt(dir, t.rom.name, st, false); e == ENOENT) {
        return x;
    } else if (e != 0) {
        return {Existing::Is::Error, "cannot examine it: " + errnoText(e)};
    }
    if (S_ISLNK(st.st_mode)) {
        return {Existing::Is::Other, "a symbolic link is there (never followed); left alone"};
    }
    if (!S_ISREG(st.st_mode)) {
        return {Existing::Is::Other, "something other than a file is there; left alone"};
    }
    // The source itself (OUT lies in the collection): sorted, and never removed as a duplicate of itself.
    if (sameBytes(t, src) && st.st_dev == src.image.file().partStat(0).st_dev &&
        st.st_ino == src.image.file().partStat(0).st_ino) {
        return {Existing::Is::Itself, ""};
    }
    if (std::uint64_t(st.st_size) != t.size) {
        return {Existing::Is::Other, "another file is there (" + std::to_string(st.st_size) + " bytes, not " +
                                         std::to_string(t.size) + "); left alone"};
    }
    io::UniqueFd fd;
    int e = io::openAt(dir, t.rom.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fd);
    std::string digest;
    const std::optional<DigestKind> kind = strongestDigest(t.expected);
    if (e == 0 && kind) {
        e = digestFile(fd.get(), t.size, *kind, digest, buf_);
    }
    if (e != 0) {
        return {Existing::Is::Error, "a file is there that cannot be read: " + errnoText(e)};
    }
    std::string why;
    if (kind && !digestAgrees(*kind, digest, t.expected, why)) {
        return {Existing::Is::Other, "another file is there (" + why + "); left alone"};
    }
    return {Existing::Is::Same, ""};
}

// The source's own file under the output's name, by its descriptor (the very file read), once its bytes
// are proven to be the entry's; the directory synced. False (and `o.why`) when no link can be made here.
bool SortWriter::linkSource(int dir, const SortTarget& t, SortSource& src, TargetOutcome& o) {
    SplitImage& img = src.image.file();
    std::string digest, why;
    if (const std::optional<DigestKind> kind = strongestDigest(t.expected)) {
        if (const int e = digestFile(img.partFd(0), t.size, *kind, digest, buf_)) {
            o = {SortStep::Failed, o.path, "cannot read " + img.parts()[0].path + ": " + errnoText(e),
                 t.size};
            return true;
        }
        if (!digestAgrees(*kind, digest, t.expected, why)) {
            o = {SortStep::Differs, o.path, why + "; not written", t.size};
            return true;
        }
    }
    // What is linked is what was read only if the file did not change meanwhile (a link made to it before
    // changed its change time: its name, size and modification time still tell).
    if (src.linked ? !sameFile(img, 0, why) : img.unchanged(why) != SplitImage::Outcome::Done) {
        o = {SortStep::Failed, o.path, why + "; not written", t.size};
        return true;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(img.partFd(0));
    if (const int e = io::link(AT_FDCWD, proc, dir, t.rom.name, AT_SYMLINK_FOLLOW)) {
        if (e == EEXIST) {
            o = {SortStep::Occupied, o.path, "a file appeared there meanwhile; left alone", t.size};
            return true;
        }
        if (noLinkHere(e)) {
            o.why = "no hard link here (" + errnoText(e) + ")";
            return false;
        }
        o = {SortStep::Failed, o.path, "cannot link: " + errnoText(e), t.size};
        return true;
    }
    // The link changed the file's change time; its size and modification time say whether it was written
    // between the check above and the link.
    if (!sameFile(img, 0, why)) {
        io::unlinkAt(dir, t.rom.name);
        io::sync(dir);
        o = {SortStep::Failed, o.path, why + "; not written", t.size};
        return true;
    }
    if (const int e = io::sync(dir)) {
        io::unlinkAt(dir, t.rom.name);
        o = {SortStep::Failed, o.path, "cannot sync its directory: " + errnoText(e), t.size};
        return true;
    }
    src.linked = true;
    o.step = s_.mode == SortMode::Move ? SortStep::Renamed : SortStep::Linked;
    o.bytes = t.size;
    o.why.clear();
    return true;
}

void SortWriter::copy(int dir, const SortTarget& t, SortSource& src, TargetOutcome& o) {
    SplitImage& img = src.image.file();
    // An image inside an archive: its members read anew, once, in order, through memory.
    std::unique_ptr<MemberStream> member;
    std::unique_ptr<ForwardSource> forward;
    if (src.archived) {
        member = std::make_unique<MemberStream>(*src.archived);
        forward = std::make_unique<ForwardSource>(*member);
    }
    FormView view(forward ? static_cast<hzn::format::ByteSource&>(*forward) : img, src.keyArea, t.form,
                  t.size);
    CopyRequest req;
    req.source = &view;
    req.length = t.size;
    if (!forward) {
        req.pieces = formPieces(view.layout(), src.pieces);
    }
    const std::optional<DigestKind> kind = strongestDigest(t.expected);
    std::unique_ptr<AsyncDigest> digest;
    if (kind) {
        digest = std::make_unique<AsyncDigest>(*kind);
        req.hash = [&](std::uint64_t, std::span<const std::uint8_t> b) { digest->update(b); };
        req.hashBuffer = [&](size_t n) { return digest->buffer(n); };
        req.hashed = t.size;
        req.readBack = true;
    }
    bool differs = false;
    req.check = [&](std::string& why) {
        if (kind && !digestAgrees(*kind, digest->finish(), t.expected, why)) {
            differs = true;
            return false;
        }
        if (forward) {
            // Read to its end, the stream has compared the archive's checksums with the bytes.
            if (forward->position() == forward->size()) {
                if (!forward->ended(why)) {
                    return false;
                }
                if (!member->checksumFailure().empty()) {
                    why = member->checksumFailure();
                    return false;
                }
            }
            return sameArchive(src, why);
        }
        return img.unchanged(why) == SplitImage::Outcome::Done;
    };
    Progress progress("writing " + cli::printable(o.path) + position_, t.size, Progress::wanted(s_.quiet));
    req.progress = [&](std::uint64_t n) { progress.advance(n); };
    io::UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
        o = {SortStep::Failed, o.path, errnoText(errno), t.size};
        return;
    }
    const CopyResult r = engine_.copy(req, {std::move(dup), t.rom.name}, "carddump-sort-");
    progress.finish();
    o.bytes = t.size;
    switch (r.step) {
    case CopyStep::Published:
        o.step = SortStep::Copied;
        return;
    case CopyStep::Create:
        o.why = "cannot create it: " + r.why;
        break;
    case CopyStep::Read:
        o.why = "cannot read the image at offset " + std::to_string(r.at) + " (" +
                (forward ? forward->error() : img.readError()) + ")";
        break;
    case CopyStep::Write:
        o.why = "cannot write: " + errnoText(r.error);
        break;
    case CopyStep::Copy:
        o.why = "cannot copy: " + errnoText(r.error);
        break;
    case CopyStep::Shrank:
        o.why = img.parts()[r.piece].path + " shrank while being read";
        break;
    case CopyStep::ReadBack:
        o.why = "cannot read back what was written: " + errnoText(r.error);
        break;
    case CopyStep::Check:
        o.step = differs ? SortStep::Differs : SortStep::Failed;
        o.why = r.why + "; removed";
        return;
    case CopyStep::Publish:
        if (r.exists) {
            o.step = SortStep::Occupied;
            o.why = "a file appeared there meanwhile; left alone";
            return;
        }
        o.why = r.why;
        break;
    }
    o.step = SortStep::Failed;
    o.why += "; nothing was kept";
}

void SortWriter::write(int dir, const SortTarget& t, SortSource& src, bool same, TargetOutcome& o) {
    if (same && s_.mode != SortMode::Copy && linkSource(dir, t, src, o)) {
        return;
    }
    const std::string noLink = src.archived ? kNoLinkIntoArchive : o.why;
    copy(dir, t, src, o);
    if (o.step == SortStep::Copied && s_.mode == SortMode::Link) {
        o.why = noLink.empty() ? "its bytes are not the source's own file" : noLink;
    }
}

// Removes the source's parts once every output of it is durable: the last part first, each checked to be
// the very file read, then the directory synced.
void SortWriter::removeSource(SortSource& src, SortedImage& r) {
    SplitImage& img = src.image.file();
    std::string why;
    // A link made to the source changed its change time; its name, size and modification time still tell.
    bool same = src.linked || img.unchanged(why) == SplitImage::Outcome::Done;
    for (size_t i = 0; same && src.linked && i < img.parts().size(); i++) {
        same = sameFile(img, i, why);
    }
    if (!same) {
        r.sourceKept = why;
        return;
    }
    io::UniqueFd dir;
    if (const int e = io::openAt(img.dirFd(), ".", O_RDONLY | O_DIRECTORY, dir)) {
        r.sourceKept = "cannot open its directory: " + errnoText(e);
        return;
    }
    for (size_t i = img.parts().size(); i-- > 0;) {
        if (const int e = io::unlinkAt(img.dirFd(), img.partName(i))) {
            r.sourceKept = "cannot remove " + img.parts()[i].path + ": " + errnoText(e) +
                           (i + 1 < img.parts().size() ? " (the parts after it are removed)" : "");
            io::sync(dir.get());
            return;
        }
    }
    if (const int e = io::sync(dir.get())) {
        r.sourceKept = "removed, but its directory cannot be synced: " + errnoText(e);
        return;
    }
    r.sourceRemoved = true;
}

SortedImage SortWriter::sort(const CheckedImage& c, const SortPlan& plan, size_t n, size_t found) {
    position_ = found == 0 ? "" : " (image " + std::to_string(n) + " of " + std::to_string(found) + ")";
    SortedImage r;
    r.listing = &c.listing;
    r.plan = &plan;
    if (plan.targets.empty()) {
        return r;
    }
    SortSource src;
    std::string opened;
    const bool open = openSortSource(c.item, c.outcome, src, opened);
    bool allThere = true, anyAlready = false, itself = false;
    for (const SortTarget& t : plan.targets) {
        TargetOutcome o;
        o.path = s_.out + "/" + t.dat + "/" + t.rom.name;
        o.bytes = t.size;
        if (!t.refused.empty()) {
            o.step = SortStep::Refused;
            o.path = t.dat + "/" + t.rom.name;
            o.why = t.refused;
            r.outputs.push_back(std::move(o));
            allThere = false;
            continue;
        }
        if (!open) {
            o.why = opened;
            r.outputs.push_back(std::move(o));
            allThere = false;
            continue;
        }
        const io::UniqueFd dir = datDir(t.dat, o);
        if (!dir.valid() && !o.why.empty()) {
            r.outputs.push_back(std::move(o));
            allThere = false;
            continue;
        }
        const Existing x = dir.valid() ? examine(dir.get(), t, src) : Existing{};
        const bool same = sameBytes(t, src);
        if (x.is == Existing::Is::Same || x.is == Existing::Is::Itself) {
            o.step = SortStep::AlreadySorted;
            anyAlready = true;
            itself = itself || x.is == Existing::Is::Itself;
        } else if (x.is != Existing::Is::None) {
            o.step = x.is == Existing::Is::Other ? SortStep::Occupied : SortStep::Failed;
            o.why = x.why;
        } else if (s_.dryRun) {
            const bool sameDevice =
                same && (!out_.valid() || outDevice_ == src.image.file().partStat(0).st_dev);
            o.step = same && sameDevice && s_.mode == SortMode::Move   ? SortStep::Renamed
                     : same && sameDevice && s_.mode == SortMode::Link ? SortStep::Linked
                                                                       : SortStep::Copied;
            if (src.archived && s_.mode == SortMode::Link) {
                o.why = kNoLinkIntoArchive;
            }
        } else {
            write(dir.get(), t, src, same, o);
        }
        allThere = allThere && (o.step == SortStep::Copied || o.step == SortStep::Renamed ||
                                o.step == SortStep::Linked || o.step == SortStep::AlreadySorted);
        r.outputs.push_back(std::move(o));
    }
    if (s_.mode != SortMode::Move) {
        return r;
    }
    if (!allThere) {
        r.sourceKept = "not every output of it is written";
    } else if (itself) {
        r.sourceKept = "it is the sorted file itself";
    } else if (anyAlready) {
        r.sourceKept = "a duplicate of the file already sorted";
    } else if (src.archived) {
        r.sourceKept = kArchiveLeft;
    } else if (!s_.dryRun) {
        removeSource(src, r);
    } else {
        r.sourceRemoved = true;
    }
    return r;
}

} // namespace cardimages
