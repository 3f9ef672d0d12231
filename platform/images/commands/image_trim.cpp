/*
 * Trims a card image at the end of its valid data, either in its own files or by copying the kept
 * bytes to a new one. runTrim opens and analyses the image, settles where OUT goes, then asks
 * refusal for a reason not to trim; trimInPlace or copyTo runs only when there is none. Both take
 * the same end offset, which counts from the start of the image file and not of the card. The
 * helpers write their own error messages and return an exit status, which runTrim passes on.
 */
#include "images/commands/image_trim.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "images/card/card_checks.h"
#include "images/output/copy_engine.h"
#include "images/output/exit_status.h"
#include "images/output/image_report.h"
#include "images/output/messages.h"
#include "images/card/image_verify.h"
#include "images/output/output_file.h"
#include "images/output/progress.h"
#include "images/reading/image_source.h"
#include "images/reading/split_image.h"

namespace cardimages {

namespace {

// Where the image file ends once trimmed: a key area in front is kept.
std::uint64_t trimmedSize(const ImageSource& src, const CardAnalysis& a) {
    // dataEnd counts from the start of the card, which lies behind the key area: with a key area
    // of 4096 bytes and a dataEnd of 1000000, the file is cut at 1004096.
    return src.keyArea() + a.dataEnd;
}

// Why the image may not be trimmed ("" when it may).
std::string refusal(ImageSource& src, const CardAnalysis& a, bool quiet) {
    // The tests that need just the analysis come first; reading the regions and then the padding,
    // which may take long, is left for images that passed them. The order matters too because
    // later steps rely on a header and on an image that reaches its data end.
    SplitImage& img = src.file();
    if (a.kind == ImageKind::Partition) {
        return "not a card image: a partition image, which has no valid data end";
    }
    if (!a.header) {
        return "not a card image: " + a.checks.front().detail;
    }
    const std::uint64_t end = trimmedSize(src, a);
    if (a.state == SizeState::Incomplete) {
        return "the image is incomplete: it ends at " + std::to_string(img.size()) +
               " bytes, before the valid data end (" + std::to_string(end) + ")";
    }
    if (const std::string leftOver = img.leftOverText(); !leftOver.empty()) {
        return leftOver;
    }
    std::vector<Check> checks = a.checks;
    // The region checks go behind those of the analysis, so when several fail the message names
    // the analysis's first.
    for (Check& c : checkRegionsByReading(src.card(), a.regions)) {
        checks.push_back(std::move(c));
    }
    for (const Check& c : checks) {
        if (!c.ok) {
            return "the card's own checks fail: " + c.what + ": " + c.detail;
        }
    }
    // The sizes are unsigned: without the Incomplete test above, an image shorter than `end` would
    // wrap this difference to a huge number.
    Progress progress("reading the padding", img.size() - end, Progress::wanted(quiet));
    const std::optional<bool> blank = paddingIsBlank(img, end, [&](std::uint64_t n) { progress.advance(n); });
    // An unset result means the padding could not be read, which is kept apart from a byte found
    // not to be 0xFF.
    if (!blank) {
        return "the bytes past the valid data end cannot be read";
    }
    if (!*blank) {
        return "bytes past the valid data end are not all 0xFF: trimming would lose data";
    }
    return "";
}

// Opens the directory OUT goes to, and refuses an OUT that exists, or that the image commands would read
// as a part of the image or together with a part file of its own. 0, or the exit status.
int outputPlace(const SplitImage& img, const std::string& outPath, io::Place& place, std::ostream& err) {
    std::string why;
    auto refuse = [&](const std::string& reason) {
        say(err) << "cannot create " << outPath << ": " << reason;
        return exit_status::kCannotReadOrWrite;
    };
    if (!io::openPlace(outPath, O_RDONLY, place, why)) {
        return refuse(why);
    }
    struct stat st, outDir, imageDir;
    if (const int found = io::statAt(place.dir.get(), place.name, st, false); found == 0) {
        struct stat target;
        // OUT is refused whatever this second look finds, since its name is taken. It serves the
        // message: a link that leads to the image or to one of its parts is reported as such.
        const bool followed = io::statAt(place.dir.get(), place.name, target) == 0;
        for (size_t i = 0; followed && i < img.parts().size(); i++) {
            // Device and inode together identify a file, so the image is recognised under another
            // spelling of its path or through a hard link.
            if (target.st_dev == img.partStat(i).st_dev && target.st_ino == img.partStat(i).st_ino) {
                return refuse(i == 0 ? "it is the image itself"
                                     : "it is " + img.parts()[i].path + ", a part of the image");
            }
        }
        return refuse(std::string(std::strerror(EEXIST)) + " (an existing file is never overwritten)");
    } else if (found != ENOENT) {
        return refuse(std::strerror(found));
    }
    int e = io::stat(place.dir.get(), outDir);
    if (e == 0) {
        e = io::stat(img.dirFd(), imageDir);
    }
    if (e != 0) {
        return refuse(std::strerror(e));
    }
    // Part names matter only among files of one directory, so the directories are compared first,
    // by device and inode because their paths may be written differently.
    if (outDir.st_dev == imageDir.st_dev && outDir.st_ino == imageDir.st_ino &&
        isPartOf(img.naming(), img.partName(0), place.name)) {
        return refuse("it would be read as a part of " + img.parts()[0].path);
    }
    // OUT's own second part, named as the image commands would look for it (out.xci1, out.xc1, 01).
    const std::string second = partFileName(namingOf(place.name), place.name, 1);
    // Keeps the directory as the user typed it for the messages: "/tmp/out.xci" less the 7
    // characters of its name leaves "/tmp/", and the second part's name is added to that. The
    // lookup itself goes through place.dir.
    const std::string secondPath = outPath.ends_with(place.name)
                                       ? outPath.substr(0, outPath.size() - place.name.size()) + second
                                       : joinPath(dirOf(outPath), second);
    if ((e = io::statAt(place.dir.get(), second, st)) == 0) {
        return refuse(secondPath + " exists, and the two would be read as one split image");
    }
    // ENOENT is the one good answer here; with another error it is unknown whether a second part
    // exists, so OUT is refused.
    if (e != ENOENT) {
        return refuse(secondPath + ": " + std::strerror(e));
    }
    return 0;
}

// Copies the image's first `end` bytes to a new file published as OUT once complete. 0, or the exit status.
int copyTo(SplitImage& img, std::uint64_t end, const std::string& path, io::Place place,
           const std::string& outPath, bool quiet, std::ostream& err) {
    std::vector<int> fds;
    std::vector<std::uint64_t> sizes;
    for (size_t i = 0; i < img.parts().size(); i++) {
        fds.push_back(img.partFd(i));
        sizes.push_back(img.parts()[i].size);
    }
    CopyRequest copy;
    copy.source = &img;
    copy.length = end;
    copy.pieces = consecutivePieces(fds, sizes);
    // What was copied is what was checked only if no part changed meanwhile.
    SplitImage::Outcome changed = SplitImage::Outcome::Done;
    // The outcome is kept outside the lambda because CopyResult tells just that the check failed,
    // while the exit status depends on whether a part changed or could not be examined.
    copy.check = [&](std::string& why) {
        return (changed = img.unchanged(why)) == SplitImage::Outcome::Done;
    };
    CopyResult r;
    {
        // The block ends the life of the progress display before the messages below are written.
        Progress progress("writing " + outPath, end, Progress::wanted(quiet));
        copy.progress = [&](std::uint64_t n) { progress.advance(n); };
        r = CopyEngine().copy(copy, std::move(place), "carddump-trim-");
    }
    std::string problem = r.why;
    // Cases that return have a message or status of their own; those that break merely set
    // `problem` and share the ending below, with status 2.
    switch (r.step) {
    case CopyStep::Published:
        return 0;
    case CopyStep::Create:
        say(err) << "cannot create " << outPath << ": " << problem;
        return exit_status::kCannotReadOrWrite;
    case CopyStep::Check:
        say(err) << path << ": not trimmed, " << problem << "; nothing was kept";
        // A part that changed gives 1, as a refusal does; a failure to find out gives 2.
        return changed == SplitImage::Outcome::Changed ? exit_status::kCheckFailed
                                                       : exit_status::kCannotReadOrWrite;
    case CopyStep::Publish:
        say(err) << outPath << ": " << problem << (r.exists ? " (an existing file is never overwritten)" : "")
                 << "; nothing was kept";
        return exit_status::kCannotReadOrWrite;
    case CopyStep::Read:
        problem = "read error at offset " + std::to_string(r.at) + " (" + img.readError() + ")";
        break;
    case CopyStep::Write:
        problem = "cannot write " + outPath + ": " + std::strerror(r.error);
        break;
    case CopyStep::Copy:
    case CopyStep::ReadBack:
        problem = "cannot copy to " + outPath + ": " + std::strerror(r.error);
        break;
    case CopyStep::Shrank:
        problem = img.parts()[r.piece].path + " shrank while being read";
        break;
    }
    say(err) << problem << "; nothing was kept";
    return exit_status::kCannotReadOrWrite;
}

// Cuts the image at `end` so that every state on the way is a sound image: the parts wholly past the end
// (checked to hold only 0xFF) go first, the last one first, so that no part is ever left behind a missing
// one; the part that holds the end is truncated last. Before each step every part is checked to be as it
// was when read. 0, or the exit status.
int trimInPlace(SplitImage& img, const std::string& path, std::uint64_t end, std::ostream& err) {
    const std::uint64_t before = img.size();
    std::string why;
    SplitImage::Outcome o = SplitImage::Outcome::Done;
    // Relies on size() and parts() shrinking with each removal. With three parts of 4 bytes and an
    // end of 5, the last goes (12 - 4 = 8, not below 5), the second stays (8 - 4 = 4), and
    // truncation then cuts 8 to 5. A part that begins exactly at the end is removed whole, and the
    // first part is never removed.
    while (o == SplitImage::Outcome::Done && img.parts().size() > 1 &&
           img.size() - img.parts().back().size >= end) {
        o = img.removeLastPart(why);
    }
    if (o == SplitImage::Outcome::Done && img.size() > end) {
        o = img.truncateTo(end, why);
    }
    if (o == SplitImage::Outcome::Done) {
        return 0;
    }
    std::string state;
    // How far the work got is read from the size. In the example of 12 bytes cut to 5, a failure
    // at 12 changed nothing, and one at 8 leaves a shorter image that can be trimmed again. At 5
    // the cut was made, though the step did not report Done.
    if (img.size() == before) {
        state = "nothing was changed";
    } else if (img.size() > end) {
        state = path + " now ends at " + std::to_string(img.size()) +
                " bytes, untrimmed, with only 0xFF removed; trim it again";
    } else {
        state = path + " is trimmed to " + std::to_string(end) + " bytes, but may not be on disk yet";
    }
    if (o == SplitImage::Outcome::Changed) {
        say(err) << path << ": not trimmed, " << why << "; " << state;
        return exit_status::kCheckFailed;
    }
    say(err) << why << "; " << state;
    return exit_status::kCannotReadOrWrite;
}

} // namespace

int runTrim(const std::string& path, const TrimOptions& opts, std::ostream& out, std::ostream& err) {
    const SignalPolicy signals(SignalPolicy::First::Ends);
    // Write access is asked for only when the image itself will be cut, so an image that may only
    // be read can still be trimmed to a new file.
    ImageSource src(opts.inPlace ? SplitImage::Access::ReadWrite : SplitImage::Access::Read);
    CardAnalysis a;
    if (!openImage(src, path, a, err)) {
        return exit_status::kCannotReadOrWrite;
    }
    SplitImage& img = src.file();
    io::Place place;
    if (!opts.inPlace) {
        // Done before the lengthy reading in refusal, so that an unusable OUT is reported early.
        // opts.output must be set whenever inPlace is false, as it is dereferenced here.
        if (const int s = outputPlace(img, *opts.output, place, err)) {
            return s;
        }
    }
    const std::string refused = refusal(src, a, opts.quiet);
    // Looked at before the refusal text: a read error can itself make a check fail, and must end
    // with 2 as unreadable, not with 1 as a refused image.
    if (!img.readError().empty()) {
        say(err) << unreadableText(path, img.readError()) << "; nothing was changed";
        return exit_status::kCannotReadOrWrite;
    }
    if (!refused.empty()) {
        say(err) << path << ": not trimmed, " << refused;
        return exit_status::kCheckFailed;
    }
    const std::uint64_t end = trimmedSize(src, a);
    // Cannot wrap, since refusal turned away images that end before their data does.
    const std::uint64_t removed = img.size() - end;
    if (opts.inPlace) {
        if (removed == 0) {
            out << cli::printable(path) << ": already trimmed (" << end << " bytes), nothing to do\n";
            return 0;
        }
        if (const int s = trimInPlace(img, path, end, err); s != 0) {
            return s;
        }
        out << cli::printable(path) << ": trimmed in place to " << end << " bytes (" << removed
            << " bytes of 0xFF removed)\n";
        return 0;
    }
    // Runs even when nothing is to be removed, so that the caller gets OUT in either case. `place`
    // is given up here and must not be used afterwards.
    if (const int s = copyTo(img, end, path, std::move(place), *opts.output, opts.quiet, err); s != 0) {
        return s;
    }
    if (removed == 0) {
        out << cli::printable(path) << ": already trimmed (" << end << " bytes), copied unchanged to "
            << cli::printable(*opts.output) << "\n";
    } else {
        out << cli::printable(path) << ": trimmed to " << end << " bytes in " << cli::printable(*opts.output)
            << " (" << removed << " bytes of 0xFF removed)\n";
    }
    return 0;
}

} // namespace cardimages
