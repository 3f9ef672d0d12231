/*
 * Shortens a card image to its valid data end, either as a new file or by cutting the image's own
 * files. The image is opened and analyzed first, then a chain of checks looks for a reason to
 * refuse, and only an empty reason lets anything be written, truncated or deleted. Both ways of
 * trimming rely on those checks having read the tail as 0xFF. The result is 0 for success, 1 for a
 * refusal and 2 when opening the image or a file operation fails.
 */
#include "host/imagetool/image_trim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/imagetool/card_checks.h"
#include "host/imagetool/image_report.h"
#include "host/imagetool/image_verify.h"
#include "host/imagetool/progress.h"
#include "host/imagetool/split_image.h"
#include "os/media/host_io.h"

namespace hzn::host::imagetool {

namespace {

constexpr size_t kPiece = 1 << 20;

// Why the image may not be trimmed ("" when it may).
std::string refusal(SplitImage& img, const CardAnalysis& a, bool quiet) {
    // The first check supplies the reason and is taken without a test for an empty list, so an
    // analysis without a header must carry at least one check.
    if (!a.header) {
        return "not a card image: " + a.checks.front().detail;
    }
    // The later subtractions of the data end from the image size are unsigned, so an image shorter
    // than its data end has to leave here.
    if (a.state == SizeState::Incomplete) {
        return "the image is incomplete: it ends at " + std::to_string(img.size()) +
               " bytes, before the valid data end (" + std::to_string(a.dataEnd) + ")";
    }
    if (const size_t stale = firstStalePart(img.parts()); stale != img.parts().size()) {
        return "part " + img.parts()[stale].path + " is left over from another dump";
    }
    // A copy, as the analysis is const. The region results go after the header checks, and the
    // first failure in that order is the one named.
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
    // There are three outcomes: no value for a failed read, false for other bytes, true for blank
    // padding. The optional must be tested before its value is.
    const std::optional<bool> blank = paddingIsBlank(img, a.dataEnd, [&](u64 n) { progress.advance(n); });
    if (!blank) {
        return "the bytes past the valid data end cannot be read";
    }
    if (!*blank) {
        return "bytes past the valid data end are not all 0xFF: trimming would lose data";
    }
    return "";
}

int copyTo(SplitImage& img, u64 end, const std::string& outPath, bool quiet, std::ostream& err) {
    // O_EXCL makes the call fail when the name exists, so the unlink further down can only remove
    // a file created here.
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        err << "carddump: cannot create " << outPath << ": " << std::strerror(errno)
            << (errno == EEXIST ? " (an existing file is never overwritten)" : "") << "\n";
        return 2;
    }
    std::string problem;
    {
        Progress progress("writing " + outPath, end, Progress::wanted(quiet));
        std::vector<u8> buf(kPiece);
        for (u64 off = 0; off < end && problem.empty(); off += kPiece) {
            // The last piece may be shorter: an end of 2621440 gives two pieces of 1048576 bytes
            // and one of 524288.
            const std::span<u8> b = std::span(buf).first(size_t(std::min<u64>(kPiece, end - off)));
            if (!img.readAt(off, b)) {
                problem = "read error at offset " + std::to_string(off);
            } else if (u64 written = 0; const int e = os::media::hostWrite(fd, off, {}, b, written)) {
                problem = "cannot write " + outPath + ": " + std::strerror(e);
            }
            progress.advance(b.size());
        }
    }
    // Write errors can surface as late as the flush, so success is not reported before it.
    if (problem.empty() && ::fsync(fd) != 0) {
        problem = "cannot write " + outPath + ": " + std::strerror(errno);
    }
    // close stands first in the condition so that it runs after an earlier problem too; its own
    // error counts only when there was none.
    if (::close(fd) != 0 && problem.empty()) {
        problem = "cannot write " + outPath + ": " + std::strerror(errno);
    }
    if (!problem.empty()) {
        ::unlink(outPath.c_str()); // a partial copy is not the image it claims to be
        err << "carddump: " << problem << "; nothing was kept\n";
        return 2;
    }
    return 0;
}

// Truncates the part that holds the data end and removes the parts wholly past it (checked to hold only
// 0xFF).
int trimInPlace(const SplitImage& img, u64 end, std::ostream& err) {
    u64 start = 0;
    for (const ImagePart& p : img.parts()) {
        // With parts of 4, 4 and 2 bytes and an end of 5, the first is kept, the second (start 4)
        // is cut to 1 byte and the third (start 8) is removed.
        if (start + p.size > end) {
            // The first file is never removed: with an end of 0 it is truncated to nothing
            // instead.
            const bool remove = start >= end && start > 0;
            if (remove ? ::unlink(p.path.c_str()) != 0
                       : ::truncate(p.path.c_str(), off_t(end - start)) != 0) {
                err << "carddump: cannot " << (remove ? "remove " : "truncate ") << p.path << ": "
                    << std::strerror(errno) << "\n";
                return 2;
            }
        }
        start += p.size;
    }
    return 0;
}

} // namespace

int runTrim(const std::string& path, const TrimOptions& opts, std::ostream& out, std::ostream& err) {
    SplitImage img;
    CardAnalysis a;
    if (!openImage(path, img, a, err))
        return 2;
    const std::string refused = refusal(img, a, opts.quiet);
    if (!refused.empty()) {
        err << "carddump: " << path << ": not trimmed, " << printable(refused) << "\n";
        return 1;
    }
    const u64 removed = img.size() - a.dataEnd;
    if (opts.inPlace) {
        // Only the in-place form stops here; with an output file an already trimmed image is still
        // copied.
        if (removed == 0) {
            out << path << ": already trimmed (" << a.dataEnd << " bytes)\n";
            return 0;
        }
        if (const int s = trimInPlace(img, a.dataEnd, err); s != 0) {
            return s;
        }
        out << path << ": trimmed in place to " << a.dataEnd << " bytes (" << removed
            << " bytes of 0xFF removed)\n";
        return 0;
    }
    // The output is dereferenced untested, so the options must hold one whenever inPlace is false.
    if (const int s = copyTo(img, a.dataEnd, *opts.output, opts.quiet, err); s != 0) {
        return s;
    }
    out << path << ": trimmed to " << a.dataEnd << " bytes in " << *opts.output << " (" << removed
        << " bytes of 0xFF removed)\n";
    return 0;
}

} // namespace hzn::host::imagetool
