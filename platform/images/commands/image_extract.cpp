#include "images/commands/image_extract.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "images/card/image_contents.h"
#include "images/output/image_report.h"
#include "images/output/output_file.h"
#include "images/output/progress.h"

namespace cardimages {

namespace {

constexpr int kCheckFailed = 1;
constexpr int kFailed = 2;
constexpr size_t kPiece = 1 << 20;
/// What one kernel copy call moves at most: progress is redrawn between calls.
constexpr std::uint64_t kKernelPiece = 64u << 20;

std::string errnoText(int e) {
    return std::strerror(e);
}

/// Whether copy_file_range cannot copy between these two files at all (another file system, a kernel or
/// file system without it): the bytes then go through memory.
bool noKernelCopy(int e) {
    return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF;
}

/// What became of one file.
enum class Outcome { Written, Identical, Refused, Failed };

class Extractor {
  public:
    Extractor(ImageContents& c, const ExtractOptions& opts, std::ostream& out, std::ostream& err)
        : c_(c), opts_(opts), out_(out), err_(err) {}

    int run();

  private:
    bool openParts();
    bool openOutput();
    void extractPartition(const ContentPartition& p);
    Outcome extractFile(int dir, const std::string& shown, const ContentFile& f);
    Outcome compareExisting(int dir, const std::string& shown, const ContentFile& f, RegionHasher* hasher);
    bool copyFile(int fd, const ContentFile& f, RegionHasher* hasher, std::string& why);
    bool copyThroughMemory(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t outAt,
                           RegionHasher* hasher, std::string& why);
    bool copyInKernel(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t outAt, std::string& why);
    void fail(int status, const std::string& message);

    ImageContents& c_;
    const ExtractOptions& opts_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<io::UniqueFd> partFds_;     ///< The image's part files, for the kernel to copy from.
    std::vector<std::uint64_t> partStarts_; ///< Where each part begins in the image file.
    bool kernelCopy_ = true;
    io::UniqueFd outDir_;
    std::unique_ptr<Progress> progress_;
    RegionResults results_;
    int status_ = 0;
    std::vector<std::string> overlapping_; ///< The entries not written for sharing bytes.
    size_t written_ = 0, identical_ = 0, notWritten_ = 0;
    std::uint64_t bytes_ = 0;
    std::vector<std::uint8_t> buf_, other_;
};

void Extractor::fail(int status, const std::string& message) {
    err_ << "carddump: " << message << "\n";
    status_ = std::max(status_, status);
}

// The parts again, by the names they were read under, each checked to be the very file read: the kernel
// copies from these descriptors.
bool Extractor::openParts() {
    SplitImage& img = c_.file();
    std::uint64_t start = 0;
    for (size_t i = 0; i < img.parts().size(); i++) {
        io::UniqueFd fd;
        struct stat st;
        int e = io::openAt(img.dirFd(), img.partName(i), O_RDONLY | O_NONBLOCK, fd);
        if (e == 0) {
            e = io::stat(fd.get(), st);
        }
        if (e != 0) {
            fail(kFailed, cli::printable(img.parts()[i].path) + ": cannot open: " + errnoText(e));
            return false;
        }
        if (st.st_dev != img.partStat(i).st_dev || st.st_ino != img.partStat(i).st_ino) {
            fail(kFailed,
                 cli::printable(img.parts()[i].path) + " names another file than the one that was read");
            return false;
        }
        partFds_.push_back(std::move(fd));
        partStarts_.push_back(start);
        start += img.parts()[i].size;
    }
    return true;
}

// DIR, created when missing; a link naming it is followed (the user named it), none below it ever is.
bool Extractor::openOutput() {
    io::Place place;
    std::string why;
    if (!io::openPlace(opts_.output, O_PATH, place, why)) {
        fail(kFailed, "cannot open " + cli::printable(opts_.output) + ": " + cli::printable(why));
        return false;
    }
    if (place.name != ".") {
        if (const int e = io::makeDir(place.dir.get(), place.name); e != 0 && e != EEXIST) {
            fail(kFailed, "cannot create " + cli::printable(opts_.output) + ": " + errnoText(e));
            return false;
        }
    }
    if (const int e = io::openAt(place.dir.get(), place.name, O_RDONLY | O_DIRECTORY, outDir_)) {
        fail(kFailed, "cannot open " + cli::printable(opts_.output) + ": " + errnoText(e));
        return false;
    }
    return true;
}

// Reads [from, to) of the image file into `fd` at `outAt` on, hashing what the hasher wants.
bool Extractor::copyThroughMemory(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t outAt,
                                  RegionHasher* hasher, std::string& why) {
    buf_.resize(kPiece);
    for (std::uint64_t off = from; off < to;) {
        const std::span<std::uint8_t> b =
            std::span(buf_).first(size_t(std::min<std::uint64_t>(kPiece, to - off)));
        if (!c_.file().readAt(off, b)) {
            why =
                "cannot read the image at offset " + std::to_string(off) + " (" + c_.file().readError() + ")";
            return false;
        }
        if (hasher) {
            hasher->feed(off - c_.keyArea(), b);
        }
        if (const int e = io::write(fd, outAt + (off - from), b)) {
            why = "cannot write: " + errnoText(e);
            return false;
        }
        io::startWriteback(fd, outAt + (off - from), b.size());
        progress_->advance(b.size());
        off += b.size();
    }
    return true;
}

// Copies [from, to) of the image file into `fd` in the kernel, part by part; where the kernel cannot, the
// rest goes through memory.
bool Extractor::copyInKernel(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t outAt,
                             std::string& why) {
    for (std::uint64_t off = from; off < to;) {
        if (!kernelCopy_) {
            return copyThroughMemory(fd, off, to, outAt + (off - from), nullptr, why);
        }
        const size_t i =
            size_t(std::upper_bound(partStarts_.begin(), partStarts_.end(), off) - partStarts_.begin()) - 1;
        const std::uint64_t partEnd = partStarts_[i] + c_.file().parts()[i].size;
        const std::uint64_t n = std::min({to - off, partEnd - off, kKernelPiece});
        std::uint64_t copied = 0;
        if (n == 0) { // an empty part
            continue;
        }
        if (const int e =
                io::copyRange(partFds_[i].get(), off - partStarts_[i], fd, outAt + (off - from), n, copied)) {
            if (noKernelCopy(e)) {
                kernelCopy_ = false;
                continue;
            }
            why = "cannot copy: " + errnoText(e);
            return false;
        }
        if (copied == 0) {
            why = c_.file().parts()[i].path + " shrank while being read";
            return false;
        }
        io::startWriteback(fd, outAt + (off - from), copied);
        progress_->advance(copied);
        off += copied;
    }
    return true;
}

// The file's bytes into `fd`: its hashed region through memory, to be hashed, the rest in the kernel.
bool Extractor::copyFile(int fd, const ContentFile& f, RegionHasher* hasher, std::string& why) {
    const std::uint64_t start = f.fileOffset, end = f.fileOffset + f.info->size;
    const std::uint64_t hashedEnd = hasher ? start + f.info->hashedSize : start;
    return copyThroughMemory(fd, start, hashedEnd, 0, hasher, why) &&
           copyInKernel(fd, hashedEnd, end, hashedEnd - start, why);
}

// An existing `name`: identical to the image's file (its hashed region then hashed too), or left alone.
Outcome Extractor::compareExisting(int dir, const std::string& shown, const ContentFile& f,
                                   RegionHasher* hasher) {
    io::UniqueFd fd;
    struct stat st;
    int e = io::openAt(dir, f.info->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fd);
    if (e == 0) {
        e = io::stat(fd.get(), st);
    }
    if (e == ELOOP) {
        fail(kFailed, cli::printable(shown) + ": a symbolic link is there; left alone, not written");
        return Outcome::Failed;
    }
    if (e != 0) {
        fail(kFailed,
             cli::printable(shown) + " exists and cannot be read: " + errnoText(e) + "; not written");
        return Outcome::Failed;
    }
    auto differs = [&](const std::string& how) {
        fail(kFailed, cli::printable(shown) + " exists " + how + "; left alone, not written");
        return Outcome::Failed;
    };
    if (!S_ISREG(st.st_mode)) {
        return differs("and is not a regular file");
    }
    if (std::uint64_t(st.st_size) != f.info->size) {
        return differs("with another size");
    }
    buf_.resize(kPiece);
    other_.resize(kPiece);
    for (std::uint64_t off = 0; off < f.info->size;) {
        const size_t n = size_t(std::min<std::uint64_t>(kPiece, f.info->size - off));
        const std::span<std::uint8_t> mine = std::span(buf_).first(n), theirs = std::span(other_).first(n);
        std::uint64_t got = 0;
        if (!c_.file().readAt(f.fileOffset + off, mine)) {
            fail(kFailed, "cannot read " + cli::printable(c_.path()) + " (" +
                              cli::printable(c_.file().readError()) + ")");
            return Outcome::Failed;
        }
        if ((e = io::read(fd.get(), off, theirs, got)) != 0 || got != n) {
            fail(kFailed, cli::printable(shown) + " exists and cannot be read: " +
                              (e != 0 ? errnoText(e) : std::string("it shrank")) + "; not written");
            return Outcome::Failed;
        }
        if (std::memcmp(mine.data(), theirs.data(), n) != 0) {
            return differs("with other bytes");
        }
        if (hasher) {
            hasher->feed(f.fileOffset + off - c_.keyArea(), mine);
        }
        progress_->advance(n);
        off += n;
    }
    return Outcome::Identical;
}

Outcome Extractor::extractFile(int dir, const std::string& shown, const ContentFile& f) {
    std::string why;
    if (!plainFileName(f.info->name, why)) {
        fail(kCheckFailed, "refused " + cli::printable(shown) + ": " + why + "; not written");
        return Outcome::Refused;
    }
    // The file's own region, hashed from the bytes as they go by.
    std::vector<HashedRegion> region;
    if (f.checks.region) {
        region.push_back(c_.analysis().regions[*f.checks.region]);
    }
    std::optional<RegionHasher> hasher;
    if (!region.empty()) {
        hasher.emplace(region);
    }
    RegionHasher* hashing = hasher ? &*hasher : nullptr;
    auto done = [&](Outcome o) {
        if (hasher) {
            results_[*f.checks.region] = hasher->results().front();
        }
        return o;
    };

    struct stat st;
    if (const int e = io::statAt(dir, f.info->name, st, false); e == 0) {
        const Outcome o = compareExisting(dir, shown, f, hashing);
        return o == Outcome::Identical ? done(o) : o;
    } else if (e != ENOENT) {
        fail(kFailed, cli::printable(shown) + ": " + errnoText(e) + "; not written");
        return Outcome::Failed;
    }

    io::UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
        fail(kFailed, cli::printable(shown) + ": " + errnoText(errno) + "; not written");
        return Outcome::Failed;
    }
    OutputFile file({std::move(dup), f.info->name}, "carddump-extract-");
    if (!file.create(why)) {
        fail(kFailed, "cannot create " + cli::printable(shown) + ": " + why);
        return Outcome::Failed;
    }
    if (!copyFile(file.fd(), f, hashing, why)) {
        fail(kFailed, cli::printable(shown) + ": " + cli::printable(why) + "; not written");
        return Outcome::Failed;
    }
    // What was copied is what the image holds only if no part changed meanwhile.
    if (c_.file().unchanged(why) != SplitImage::Outcome::Done) {
        fail(kFailed, cli::printable(shown) + ": " + cli::printable(why) + "; not written");
        return Outcome::Failed;
    }
    bool exists = false;
    if (!file.publish(why, exists)) {
        if (exists) { // it appeared meanwhile
            if (hasher) {
                hasher.emplace(region);
            }
            const Outcome o = compareExisting(dir, shown, f, hashing);
            return o == Outcome::Identical ? done(o) : o;
        }
        fail(kFailed, cli::printable(shown) + ": " + why + "; not written");
        return Outcome::Failed;
    }
    return done(Outcome::Written);
}

void Extractor::extractPartition(const ContentPartition& p) {
    const std::string name = p.info->name;
    const std::string shown = opts_.output + "/" + name;
    std::string why;
    if (!plainFileName(name, why)) {
        fail(kCheckFailed,
             "refused partition " + cli::printable(name) + ": " + why + "; its files are not written");
        return;
    }
    if (!p.info->problem.empty()) {
        return; // its header cannot be read: a failed check, reported with the others
    }
    // Entries that share bytes fail their checks; writing each would copy the same bytes without bound.
    if (p.info->overlaps) {
        overlapping_.push_back("partition " + name);
        return;
    }
    if (const int e = io::makeDir(outDir_.get(), name); e != 0 && e != EEXIST) {
        fail(kFailed, "cannot create " + cli::printable(shown) + ": " + errnoText(e));
        notWritten_ += p.files.size();
        return;
    }
    io::UniqueFd dir;
    if (const int e = io::openAt(outDir_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir)) {
        fail(kFailed, "cannot use " + cli::printable(shown) + ": " +
                          (e == ELOOP || e == ENOTDIR ? "not a directory (a link there is never followed)"
                                                      : errnoText(e)));
        notWritten_ += p.files.size();
        return;
    }
    for (const ContentFile& f : p.files) {
        const std::string file = shown + "/" + f.info->name;
        if (f.info->overlaps) {
            overlapping_.push_back(name + "/" + f.info->name);
            continue;
        }
        switch (extractFile(dir.get(), file, f)) {
        case Outcome::Written:
            written_++;
            bytes_ += f.info->size;
            out_ << cli::printable(file) << ": written, " << f.info->size << " bytes\n";
            break;
        case Outcome::Identical:
            identical_++;
            out_ << cli::printable(file) << ": already there, identical\n";
            break;
        case Outcome::Failed:
            notWritten_++;
            break;
        case Outcome::Refused:
            break;
        }
    }
}

int Extractor::run() {
    if (!openParts() || !openOutput()) {
        return status_;
    }
    std::uint64_t total = 0;
    for (const ContentPartition& p : c_.selected()) {
        for (const ContentFile& f : p.files) {
            total += f.info->size;
        }
    }
    results_ = checkRegions(c_, c_.regionsToCheck(false));
    progress_ = std::make_unique<Progress>("extracting " + cli::printable(c_.path()), total,
                                           Progress::wanted(opts_.quiet));
    for (const ContentPartition& p : c_.selected()) {
        extractPartition(p);
    }
    progress_->finish();
    // The files not copied (refused, or that could not be written) are checked all the same: a file that
    // cannot be written is no failed check.
    std::vector<size_t> unchecked;
    for (const ContentPartition& p : c_.selected()) {
        for (const ContentFile& f : p.files) {
            if (f.checks.region && !results_.contains(*f.checks.region)) {
                unchecked.push_back(*f.checks.region);
            }
        }
    }
    results_.merge(checkRegions(c_, unchecked));
    if (!overlapping_.empty()) {
        fail(kCheckFailed, countOf(overlapping_.size(), "entry", "entries") +
                               " not written (their data overlap another's):" + namesCut(overlapping_));
    }
    if (!c_.file().readError().empty()) {
        fail(kFailed, unreadableLine(c_.path(), c_.file().readError()).substr(std::strlen("carddump: ")));
    }
    const Verdicts v = verdictsOf(c_, results_);
    for (const Check* k : v.failed()) {
        err_ << "carddump: FAIL  " << cli::printable(k->what) << ": " << cli::printable(k->detail) << "\n";
    }
    if (!v.failed().empty()) {
        status_ = std::max(status_, kCheckFailed);
    }
    out_ << countOf(written_, "file", "files") << " written (" << bytes_ << " bytes) to "
         << cli::printable(opts_.output);
    if (identical_ > 0) {
        out_ << ", " << identical_ << " identical already there";
    }
    if (notWritten_ > 0) {
        out_ << ", " << notWritten_ << " could not be written";
    }
    out_ << "; " << v.summary() << "\n";
    return status_;
}

} // namespace

int runExtract(const std::string& path, const ExtractOptions& opts, std::ostream& out, std::ostream& err) {
    const ExitOnSignal signals;
    ImageContents c;
    if (const int s = c.open(path, err)) {
        return s;
    }
    std::string why;
    if (!c.select(opts.names, why)) {
        err << "carddump: " << why << "\n";
        return kFailed;
    }
    return Extractor(c, opts, out, err).run();
}

} // namespace cardimages
