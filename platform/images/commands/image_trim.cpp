#include "images/commands/image_trim.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "images/card/card_checks.h"
#include "images/output/image_report.h"
#include "images/card/image_verify.h"
#include "images/output/output_file.h"
#include "images/output/progress.h"
#include "images/reading/split_image.h"

namespace cardimages {

namespace {

constexpr int kRefused = 1;
constexpr int kFailed = 2;
constexpr size_t kPiece = 1 << 20;

// Why the image may not be trimmed ("" when it may).
std::string refusal(SplitImage& img, const CardAnalysis& a, bool quiet) {
    if (!a.header) {
        return "not a card image: " + a.checks.front().detail;
    }
    if (a.state == SizeState::Incomplete) {
        return "the image is incomplete: it ends at " + std::to_string(img.size()) +
               " bytes, before the valid data end (" + std::to_string(a.dataEnd) + ")";
    }
    if (const std::string leftOver = img.leftOverText(); !leftOver.empty()) {
        return leftOver;
    }
    std::vector<Check> checks = a.checks;
    for (Check& c : checkRegionsByReading(img, a.regions)) {
        checks.push_back(std::move(c));
    }
    for (const Check& c : checks) {
        if (!c.ok) {
            return "the card's own checks fail: " + c.what + ": " + c.detail;
        }
    }
    Progress progress("reading the padding", img.size() - a.dataEnd, Progress::wanted(quiet));
    const std::optional<bool> blank =
        paddingIsBlank(img, a.dataEnd, [&](std::uint64_t n) { progress.advance(n); });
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
        err << "carddump: cannot create " << cli::printable(outPath) << ": " << cli::printable(reason)
            << "\n";
        return kFailed;
    };
    if (!io::openPlace(outPath, O_RDONLY, place, why)) {
        return refuse(why);
    }
    struct stat st, outDir, imageDir;
    if (const int found = io::statAt(place.dir.get(), place.name, st, false); found == 0) {
        struct stat target;
        const bool followed = io::statAt(place.dir.get(), place.name, target) == 0;
        for (size_t i = 0; followed && i < img.parts().size(); i++) {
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
    if (outDir.st_dev == imageDir.st_dev && outDir.st_ino == imageDir.st_ino &&
        isPartOf(img.naming(), img.partName(0), place.name)) {
        return refuse("it would be read as a part of " + img.parts()[0].path);
    }
    if ((e = io::statAt(place.dir.get(), place.name + "1", st)) == 0) {
        return refuse(outPath + "1 exists, and the two would be read as one split image");
    }
    if (e != ENOENT) {
        return refuse(outPath + "1: " + std::strerror(e));
    }
    return 0;
}

// Copies the image's first `end` bytes to a new file published as OUT once complete. 0, or the exit status.
int copyTo(SplitImage& img, std::uint64_t end, const std::string& path, io::Place place,
           const std::string& outPath, bool quiet, std::ostream& err) {
    OutputFile file(std::move(place));
    std::string problem;
    if (!file.create(problem)) {
        err << "carddump: cannot create " << cli::printable(outPath) << ": " << problem << "\n";
        return kFailed;
    }
    {
        Progress progress("writing " + outPath, end, Progress::wanted(quiet));
        std::vector<std::uint8_t> buf(kPiece);
        for (std::uint64_t off = 0; off < end && problem.empty(); off += kPiece) {
            const std::span<std::uint8_t> b =
                std::span(buf).first(size_t(std::min<std::uint64_t>(kPiece, end - off)));
            if (!img.readAt(off, b)) {
                problem = "read error at offset " + std::to_string(off) + " (" + img.readError() + ")";
            } else if (const int e = io::write(file.fd(), off, b)) {
                problem = "cannot write " + outPath + ": " + std::strerror(e);
            }
            progress.advance(b.size());
        }
    }
    if (!problem.empty()) {
        err << "carddump: " << cli::printable(problem) << "; nothing was kept\n";
        return kFailed;
    }
    // What was copied is what was checked only if no part changed meanwhile.
    std::string why;
    if (const SplitImage::Outcome o = img.unchanged(why); o != SplitImage::Outcome::Done) {
        err << "carddump: " << cli::printable(path) << ": not trimmed, " << cli::printable(why)
            << "; nothing was kept\n";
        return o == SplitImage::Outcome::Changed ? kRefused : kFailed;
    }
    bool exists = false;
    if (!file.publish(problem, exists)) {
        err << "carddump: " << cli::printable(outPath) << ": " << problem
            << (exists ? " (an existing file is never overwritten)" : "") << "; nothing was kept\n";
        return kFailed;
    }
    return 0;
}

// Cuts the image at `end` so that every state on the way is a sound image: the parts wholly past the end
// (checked to hold only 0xFF) go first, the last one first, so that no part is ever left behind a missing
// one; the part that holds the end is truncated last. Before each step every part is checked to be as it
// was when read. 0, or the exit status.
int trimInPlace(SplitImage& img, const std::string& path, std::uint64_t end, std::ostream& err) {
    const std::uint64_t before = img.size();
    std::string why;
    SplitImage::Outcome o = SplitImage::Outcome::Done;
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
    if (img.size() == before) {
        state = "nothing was changed";
    } else if (img.size() > end) {
        state = path + " now ends at " + std::to_string(img.size()) +
                " bytes, untrimmed, with only 0xFF removed; trim it again";
    } else {
        state = path + " is trimmed to " + std::to_string(end) + " bytes, but may not be on disk yet";
    }
    if (o == SplitImage::Outcome::Changed) {
        err << "carddump: " << cli::printable(path) << ": not trimmed, " << cli::printable(why) << "; "
            << cli::printable(state) << "\n";
        return kRefused;
    }
    err << "carddump: " << cli::printable(why) << "; " << cli::printable(state) << "\n";
    return kFailed;
}

} // namespace

int runTrim(const std::string& path, const TrimOptions& opts, std::ostream& out, std::ostream& err) {
    const ExitOnSignal signals;
    SplitImage img(opts.inPlace ? SplitImage::Access::ReadWrite : SplitImage::Access::Read);
    CardAnalysis a;
    if (!openImage(path, img, a, err)) {
        return kFailed;
    }
    io::Place place;
    if (!opts.inPlace) {
        if (const int s = outputPlace(img, *opts.output, place, err)) {
            return s;
        }
    }
    const std::string refused = refusal(img, a, opts.quiet);
    if (!img.readError().empty()) {
        err << unreadableLine(path, img.readError()) << "; nothing was changed\n";
        return kFailed;
    }
    if (!refused.empty()) {
        err << "carddump: " << cli::printable(path) << ": not trimmed, " << cli::printable(refused) << "\n";
        return kRefused;
    }
    const std::uint64_t removed = img.size() - a.dataEnd;
    if (opts.inPlace) {
        if (removed == 0) {
            out << cli::printable(path) << ": already trimmed (" << a.dataEnd << " bytes), nothing to do\n";
            return 0;
        }
        if (const int s = trimInPlace(img, path, a.dataEnd, err); s != 0) {
            return s;
        }
        out << cli::printable(path) << ": trimmed in place to " << a.dataEnd << " bytes (" << removed
            << " bytes of 0xFF removed)\n";
        return 0;
    }
    if (const int s = copyTo(img, a.dataEnd, path, std::move(place), *opts.output, opts.quiet, err); s != 0) {
        return s;
    }
    if (removed == 0) {
        out << cli::printable(path) << ": already trimmed (" << a.dataEnd << " bytes), copied unchanged to "
            << cli::printable(*opts.output) << "\n";
    } else {
        out << cli::printable(path) << ": trimmed to " << a.dataEnd << " bytes in "
            << cli::printable(*opts.output) << " (" << removed << " bytes of 0xFF removed)\n";
    }
    return 0;
}

} // namespace cardimages
