/*
 * Copies the selected files of a card image into a directory tree, or confirms that the copies
 * already there match. runExtract opens the image and picks the files, then an Extractor opens the
 * image's parts, then the output directory, and walks the partitions. Each file is either copied
 * or compared with what stands under its name, and its region is hashed on the way. The region
 * results gather in one shared map, and regions the walk left out are hashed afterwards, so the
 * final verdicts do not depend on which files could be written. Failures raise a shared exit
 * status and the walk goes on.
 */
#include "images/commands/image_extract.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "images/card/image_contents.h"
#include "images/output/copy_engine.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"
#include "images/output/output_file.h"
#include "images/output/progress.h"

namespace cardimages {

namespace {

// 1 MiB (1,048,576 bytes), the most compareExisting reads from each side at a time.
constexpr size_t kPiece = 1 << 20;

// The text is copied into a string at once, because strerror may reuse its buffer on the next
// call.
std::string errnoText(int e) {
    return std::strerror(e);
}

/// What became of one file.
enum class Outcome { Written, Identical, Refused, Failed };

// One extraction. It keeps references to the image, the options and both streams, so they must
// outlive it. The counts, the status and the results add up over its life, so an object serves for
// a single run().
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
    std::string copyFailure(const CopyResult& r) const;
    void fail(int status, const std::string& message);

    ImageContents& c_;
    const ExtractOptions& opts_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<io::UniqueFd> partFds_; ///< The image's part files, for the kernel to copy from.
    std::vector<SourcePiece> pieces_;   ///< Where each part's bytes lie in them.
    // One engine serves the whole extraction; extractFile hands it one request per file.
    CopyEngine engine_;
    io::UniqueFd outDir_;
    std::unique_ptr<Progress> progress_;
    // Keyed by the region's index in the analysis. A region missing here has not been hashed to
    // the end yet, which is how run() finds what is left to check.
    RegionResults results_;
    // Only ever raised, through std::max, so a later and milder failure cannot hide an earlier
    // one.
    int status_ = 0;
    std::vector<std::string> overlapping_; ///< The entries not written for sharing bytes.
    // Refused and overlapping entries are in none of these three counts; they show up through
    // their messages and the exit status.
    size_t written_ = 0, identical_ = 0, notWritten_ = 0;
    // Sizes of the files written in this run; identical files already there add nothing.
    std::uint64_t bytes_ = 0;
    // The image's bytes and the existing file's bytes during a comparison, kept as members so that
    // their memory is reused from file to file.
    std::vector<std::uint8_t> buf_, other_;
};

// Reports a problem without stopping; the caller decides whether to go on. With 1 for a failed
// check and 2 for a read or write failure, a 1 followed by a 2 ends as 2, and so does a 2 followed
// by a 1.
void Extractor::fail(int status, const std::string& message) {
    say(err_) << message;
    status_ = std::max(status_, status);
}

// The parts again, by the names they were read under, each checked to be the very file read: the kernel
// copies from these descriptors.
bool Extractor::openParts() {
    SplitImage& img = c_.file();
    std::vector<int> fds;
    std::vector<std::uint64_t> sizes;
    for (size_t i = 0; i < img.parts().size(); i++) {
        io::UniqueFd fd;
        struct stat st;
        // The name is looked up through the image's own directory descriptor, so a change of the
        // working directory does not matter. O_NONBLOCK keeps the open from hanging should a FIFO
        // now stand under that name.
        int e = io::openAt(img.dirFd(), img.partName(i), O_RDONLY | O_NONBLOCK, fd);
        if (e == 0) {
            e = io::stat(fd.get(), st);
        }
        if (e != 0) {
            fail(exit_status::kCannotReadOrWrite,
                 cli::printable(img.parts()[i].path) + ": cannot open: " + errnoText(e));
            return false;
        }
        // Device and inode together identify a file, so a part replaced under the same name is
        // noticed here. A part altered in place keeps both; the check that extractFile gives the
        // copy engine looks for changes of that kind.
        if (st.st_dev != img.partStat(i).st_dev || st.st_ino != img.partStat(i).st_ino) {
            fail(exit_status::kCannotReadOrWrite,
                 cli::printable(img.parts()[i].path) + " names another file than the one that was read");
            return false;
        }
        // fds holds bare descriptor numbers while partFds_ owns them. Moving the owner does not
        // change the number, but partFds_ must stay filled for as long as pieces_ is used.
        fds.push_back(fd.get());
        sizes.push_back(img.parts()[i].size);
        partFds_.push_back(std::move(fd));
    }
    pieces_ = consecutivePieces(fds, sizes);
    return true;
}

// DIR, created when missing; a link naming it is followed (the user named it), none below it ever is.
bool Extractor::openOutput() {
    io::Place place;
    std::string why;
    if (!io::openPlace(opts_.output, O_PATH, place, why)) {
        fail(exit_status::kCannotReadOrWrite,
             "cannot open " + cli::printable(opts_.output) + ": " + cli::printable(why));
        return false;
    }
    // A "." is a directory that exists already, so there is nothing to create.
    if (place.name != ".") {
        // EEXIST is accepted whatever stands there; the O_DIRECTORY open below turns away anything
        // that is not a directory.
        if (const int e = io::makeDir(place.dir.get(), place.name); e != 0 && e != EEXIST) {
            fail(exit_status::kCannotReadOrWrite,
                 "cannot create " + cli::printable(opts_.output) + ": " + errnoText(e));
            return false;
        }
    }
    if (const int e = io::openAt(place.dir.get(), place.name, O_RDONLY | O_DIRECTORY, outDir_)) {
        fail(exit_status::kCannotReadOrWrite,
             "cannot open " + cli::printable(opts_.output) + ": " + errnoText(e));
        return false;
    }
    return true;
}

// Why a copy failed before it was to be named.
std::string Extractor::copyFailure(const CopyResult& r) const {
    // Only for copies that broke off before the naming step; extractFile handles Create, Publish
    // and Published itself. The text may hold raw names, so the caller passes the whole of it
    // through cli::printable.
    switch (r.step) {
    case CopyStep::Read:
        return "cannot read the image at offset " + std::to_string(r.at) + " (" + c_.file().readError() + ")";
    case CopyStep::Write:
        return "cannot write: " + errnoText(r.error);
    case CopyStep::Copy:
        return "cannot copy: " + errnoText(r.error);
    case CopyStep::Shrank:
        // r.piece is used as a part index, which holds only while pieces_ follows the order of the
        // image's parts, as openParts builds it.
        return c_.file().parts()[r.piece].path + " shrank while being read";
    case CopyStep::ReadBack:
        return "cannot read back: " + errnoText(r.error);
    default:
        return r.why;
    }
}

// An existing `name`: identical to the image's file (its hashed region then hashed too), or left alone.
Outcome Extractor::compareExisting(int dir, const std::string& shown, const ContentFile& f,
                                   RegionHasher* hasher) {
    io::UniqueFd fd;
    struct stat st;
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, which gets its own message below.
    // O_NONBLOCK lets a FIFO be opened without waiting for a writer, so that the file type test
    // can reject it.
    int e = io::openAt(dir, f.info->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fd);
    if (e == 0) {
        e = io::stat(fd.get(), st);
    }
    if (e == ELOOP) {
        fail(exit_status::kCannotReadOrWrite,
             cli::printable(shown) + ": a symbolic link is there; left alone, not written");
        return Outcome::Failed;
    }
    if (e != 0) {
        fail(exit_status::kCannotReadOrWrite,
             cli::printable(shown) + " exists and cannot be read: " + errnoText(e) + "; not written");
        return Outcome::Failed;
    }
    // Shared ending for each mismatch: the file there stays untouched and the entry counts as not
    // written.
    auto differs = [&](const std::string& how) {
        fail(exit_status::kCannotReadOrWrite,
             cli::printable(shown) + " exists " + how + "; left alone, not written");
        return Outcome::Failed;
    };
    if (!S_ISREG(st.st_mode)) {
        return differs("and is not a regular file");
    }
    // Comparing sizes first avoids reading files that cannot match, and lets the loop below take
    // the image's size as the length of both.
    if (std::uint64_t(st.st_size) != f.info->size) {
        return differs("with another size");
    }
    buf_.resize(kPiece);
    other_.resize(kPiece);
    // Goes piece by piece: 2,621,440 bytes are compared as 1,048,576, 1,048,576 and 524,288. An
    // empty file skips the loop and is identical, since the sizes already agree.
    for (std::uint64_t off = 0; off < f.info->size;) {
        const size_t n = size_t(std::min<std::uint64_t>(kPiece, f.info->size - off));
        const std::span<std::uint8_t> mine = std::span(buf_).first(n), theirs = std::span(other_).first(n);
        std::uint64_t got = 0;
        if (!c_.file().readAt(f.fileOffset + off, mine)) {
            fail(exit_status::kCannotReadOrWrite, "cannot read " + cli::printable(c_.path()) + " (" +
                                                      cli::printable(c_.file().readError()) + ")");
            return Outcome::Failed;
        }
        // A read that succeeds but brings fewer than n bytes means the file became shorter after
        // its size was taken.
        if ((e = io::read(fd.get(), off, theirs, got)) != 0 || got != n) {
            fail(exit_status::kCannotReadOrWrite, cli::printable(shown) + " exists and cannot be read: " +
                                                      (e != 0 ? errnoText(e) : std::string("it shrank")) +
                                                      "; not written");
            return Outcome::Failed;
        }
        if (std::memcmp(mine.data(), theirs.data(), n) != 0) {
            return differs("with other bytes");
        }
        // The hasher counts from the start of the card, while fileOffset counts from the start of
        // the image file, key area included. With a key area of 4096 bytes, file offset 10000 is
        // fed as 5904.
        if (hasher) {
            hasher->feed(f.fileOffset + off - c_.keyArea(), mine);
        }
        progress_->advance(n);
        off += n;
    }
    return Outcome::Identical;
}

// Writes one file, or accepts an identical one. dir is the partition's open directory and stays
// the caller's; shown is only for messages. A result other than Written or Identical has already
// been reported through fail().
Outcome Extractor::extractFile(int dir, const std::string& shown, const ContentFile& f) {
    std::string why;
    // Tested before the name reaches any call that opens or creates something, because a name with
    // a slash or ".." would lead out of dir.
    if (!plainFileName(f.info->name, why)) {
        fail(exit_status::kCheckFailed, "refused " + cli::printable(shown) + ": " + why + "; not written");
        return Outcome::Refused;
    }
    // The file's own region, hashed from the bytes as they go by.
    std::vector<HashedRegion> region;
    // Holds one region or none, so the hasher's front() result below is this file's region.
    if (f.checks.region) {
        region.push_back(c_.analysis().regions[*f.checks.region]);
    }
    std::optional<RegionHasher> hasher;
    if (!region.empty()) {
        hasher.emplace(region);
    }
    // A null pointer tells compareExisting that there is nothing to hash.
    RegionHasher* hashing = hasher ? &*hasher : nullptr;
    // Called only once the whole file has been copied or compared. After a failure the region
    // stays out of results_, and run() hashes it again from the image.
    auto done = [&](Outcome o) {
        if (hasher) {
            results_[*f.checks.region] = hasher->results().front();
        }
        return o;
    };

    struct stat st;
    // ENOENT is the only error that lets the copy go ahead; anything already under the name goes
    // to compareExisting.
    if (const int e = io::statAt(dir, f.info->name, st, false); e == 0) {
        const Outcome o = compareExisting(dir, shown, f, hashing);
        return o == Outcome::Identical ? done(o) : o;
    } else if (e != ENOENT) {
        fail(exit_status::kCannotReadOrWrite, cli::printable(shown) + ": " + errnoText(e) + "; not written");
        return Outcome::Failed;
    }

    // The copy request takes ownership of its directory descriptor, while the caller still needs
    // dir for the partition's next files, so it is given a duplicate.
    io::UniqueFd dup(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) {
        fail(exit_status::kCannotReadOrWrite,
             cli::printable(shown) + ": " + errnoText(errno) + "; not written");
        return Outcome::Failed;
    }
    // The file's hashed region goes through memory, to be hashed; the rest is copied in the kernel.
    CopyRequest copy;
    copy.source = &c_.file();
    copy.offset = f.fileOffset;
    copy.length = f.info->size;
    copy.pieces = pieces_;
    if (hasher) {
        copy.hash = [&](std::uint64_t at, std::span<const std::uint8_t> b) {
            hasher->feed(at - c_.keyArea(), b);
        };
        copy.hashed = f.info->hashedSize;
    }
    // What was copied is what the image holds only if no part changed meanwhile.
    copy.check = [&](std::string& changed) {
        return c_.file().unchanged(changed) == SplitImage::Outcome::Done;
    };
    copy.progress = [&](std::uint64_t n) { progress_->advance(n); };
    const CopyResult r = engine_.copy(copy, {std::move(dup), f.info->name}, "carddump-extract-");
    if (r.step == CopyStep::Create) {
        fail(exit_status::kCannotReadOrWrite, "cannot create " + cli::printable(shown) + ": " + r.why);
        return Outcome::Failed;
    }
    // Any other step means the copy broke off before the file was to get its name, so nothing
    // complete stands under it.
    if (r.step != CopyStep::Published && r.step != CopyStep::Publish) {
        fail(exit_status::kCannotReadOrWrite,
             cli::printable(shown) + ": " + cli::printable(copyFailure(r)) + "; not written");
        return Outcome::Failed;
    }
    if (!r.ok()) {
        if (r.exists) { // it appeared meanwhile
            // The hasher has already taken in bytes during the copy, so it starts afresh before
            // the comparison feeds them again. The new one is built in the same optional, so
            // hashing still points to it.
            if (hasher) {
                hasher.emplace(region);
            }
            const Outcome o = compareExisting(dir, shown, f, hashing);
            return o == Outcome::Identical ? done(o) : o;
        }
        fail(exit_status::kCannotReadOrWrite, cli::printable(shown) + ": " + r.why + "; not written");
        return Outcome::Failed;
    }
    return done(Outcome::Written);
}

// Creates the partition's directory and goes through its files. shown is built for messages only;
// directories and files are reached through descriptors, starting from outDir_.
void Extractor::extractPartition(const ContentPartition& p) {
    const std::string name = p.info->name;
    const std::string shown = opts_.output + "/" + name;
    std::string why;
    if (!plainFileName(name, why)) {
        fail(exit_status::kCheckFailed,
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
    // A directory left by an earlier run is used again; the open below settles whether it really
    // is a directory.
    if (const int e = io::makeDir(outDir_.get(), name); e != 0 && e != EEXIST) {
        fail(exit_status::kCannotReadOrWrite, "cannot create " + cli::printable(shown) + ": " + errnoText(e));
        notWritten_ += p.files.size();
        return;
    }
    io::UniqueFd dir;
    // With O_DIRECTORY and O_NOFOLLOW together, a link may fail with ENOTDIR as well as ELOOP, so
    // both get the same explanation.
    if (const int e = io::openAt(outDir_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir)) {
        fail(exit_status::kCannotReadOrWrite,
             "cannot use " + cli::printable(shown) + ": " +
                 (e == ELOOP || e == ENOTDIR ? "not a directory (a link there is never followed)"
                                             : errnoText(e)));
        // None of the partition's files can be tried without its directory, so they are all
        // counted at once.
        notWritten_ += p.files.size();
        return;
    }
    for (const ContentFile& f : p.files) {
        const std::string file = shown + "/" + f.info->name;
        // Collected rather than reported here, so that run() names all of them in one message.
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
    // The parts come first, so an image whose files have been replaced leaves no new output
    // directory behind.
    if (!openParts() || !openOutput()) {
        return status_;
    }
    // Covers every selected file, including those that will be refused or skipped, so the progress
    // may stop short of the total until finish() is called.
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
            // Picks out files whose region has no result: refused, overlapping, failed, or in a
            // partition that was passed over. If files have regions 4, 5 and 6 and only 5 was
            // refused, just 5 is hashed now.
            if (f.checks.region && !results_.contains(*f.checks.region)) {
                unchecked.push_back(*f.checks.region);
            }
        }
    }
    results_.merge(checkRegions(c_, unchecked));
    if (!overlapping_.empty()) {
        fail(exit_status::kCheckFailed,
             countOf(overlapping_.size(), "entry", "entries") +
                 " not written (their data overlap another's):" + namesCut(overlapping_));
    }
    // The hashing passes hand back results and no status, so a read error during them is picked up
    // from the image here.
    if (!c_.file().readError().empty()) {
        fail(exit_status::kCannotReadOrWrite, unreadableText(c_.path(), c_.file().readError()));
    }
    // Needs the merged results, so it comes after both hashing passes and the copies.
    const Verdicts v = verdictsOf(c_, results_);
    for (const Check* k : v.failed()) {
        say(err_) << "FAIL  " << k->what << ": " << k->detail;
    }
    // Raises the status once for all failed checks; a 2 from a read or write failure stays.
    if (!v.failed().empty()) {
        status_ = std::max(status_, exit_status::kCheckFailed);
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
    // Declared first and so destroyed last: the signal handling stays in force while the image and
    // the extractor exist.
    const SignalPolicy signals(SignalPolicy::First::Ends);
    ImageContents c;
    if (const int s = c.open(path, err)) {
        return s;
    }
    std::string why;
    // Chooses what selected() will give the extractor. A name that matches nothing ends here,
    // before the output directory is touched.
    if (!c.select(opts.names, why)) {
        say(err) << why;
        return exit_status::kCannotReadOrWrite;
    }
    return Extractor(c, opts, out, err).run();
}

} // namespace cardimages
