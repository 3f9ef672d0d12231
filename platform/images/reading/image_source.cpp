/*
 * Opens an image from a path or from a known list of parts, and tells its form from its first
 * bytes. Both forms of open fill file_ and where_ and end in detect, which sets the kind and key
 * area that card() and analyzeImage then go by. OffsetSource shifts reads past the key area, so
 * card offsets start at 0 either way.
 */
#include "images/reading/image_source.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "cli/quote.h"

namespace cardimages {

namespace {

// The length is checked first, so a short or empty `head` simply does not match: a magic at 0x100
// needs 0x104 bytes.
bool magicAt(std::span<const std::uint8_t> head, std::uint64_t at, const char (&magic)[4]) {
    return head.size() >= at + sizeof magic && std::memcmp(head.data() + at, magic, sizeof magic) == 0;
}

} // namespace

// The first match wins, and both outputs are set even when the result is false.
bool sniffImage(std::span<const std::uint8_t> head, ImageKind& kind, std::uint64_t& keyArea) {
    kind = ImageKind::Card;
    keyArea = 0;
    if (magicAt(head, hzn::format::kHeadMagicAt, hzn::format::kHeadMagic)) {
        return true;
    }
    if (magicAt(head, hzn::format::kKeyAreaSize + hzn::format::kHeadMagicAt, hzn::format::kHeadMagic)) {
        keyArea = hzn::format::kKeyAreaSize;
        return true;
    }
    if (magicAt(head, 0, hzn::format::kHfs0Magic)) {
        kind = ImageKind::Partition;
        return true;
    }
    return false;
}

bool OffsetSource::readAt(std::uint64_t off, std::span<std::uint8_t> dst) {
    // Checked against the shortened size before the offset is added. With a base of 0x5000 bytes
    // and an offset of 0x1000, the view ends at 0x4000, and a read at 0x3F00 goes to 0x4F00.
    if (!hzn::format::rangeInside(off, dst.size(), size())) {
        return false;
    }
    return base_.readAt(off + offset_, dst);
}

bool statPath(const std::string& path, io::Place& place, struct stat& st, std::string& err) {
    if (!io::openPlace(path, O_PATH, place, err)) {
        return false;
    }
    if (const int e = io::statAt(place.dir.get(), place.name, st)) {
        err = path + ": cannot open: " + std::strerror(e);
        return false;
    }
    return true;
}

bool ImageSource::open(const std::string& path, std::string& err) {
    io::Place place;
    struct stat st;
    if (!statPath(path, place, st, err)) {
        return false;
    }
    // A directory is the folder form: its parts are 00, 01, ...
    const bool folder = S_ISDIR(st.st_mode);
    if (!file_.openSplit(folder ? joinPath(path, "00") : path, err)) {
        return false;
    }
    where_ = {path, folder ? path : dirOf(path), {}};
    // The names are taken from file_ after it has opened, so where_ lists the parts actually in
    // use and can be given to the other open.
    for (size_t i = 0; i < file_.fileCount(); i++) {
        where_.parts.push_back(file_.partName(i));
    }
    return detect(err);
}

bool ImageSource::open(const ImageLocation& where, std::string& err) {
    if (!file_.openParts(where.dir, where.parts, err)) {
        return false;
    }
    where_ = where;
    return detect(err);
}

bool ImageSource::detect(std::string& err) {
    // Sized down for a file shorter than kSniffSize, so the read does not run past its end.
    std::vector<std::uint8_t> head(size_t(std::min<std::uint64_t>(kSniffSize, file_.size())));
    if (!file_.readAt(0, head)) {
        err = file_.readError().empty() ? "cannot read the first bytes" : file_.readError();
        return false;
    }
    if (!sniffImage(head, kind_, keyArea_)) {
        // Nothing known: read as a card image, whose checks then say what is wrong with it.
        kind_ = ImageKind::Card;
        keyArea_ = 0;
    }
    return true;
}

bool analyzeImage(ImageSource& src, CardAnalysis& out, std::string& err) {
    const bool read = src.kind() == ImageKind::Partition ? analyzePartition(src.card(), out, err)
                                                         : analyzeCard(src.card(), out, err);
    // Set after the analysis and also when it failed, so `out` tells the form in both cases.
    out.kind = src.kind();
    out.keyArea = src.keyArea();
    if (read) {
        // Must follow the analysis, since it extends a check that the analysis made.
        noteMissingPart(src.file(), out);
    }
    return read;
}

void warnLeftOver(const std::string& path, const SplitImage& file, std::ostream& err) {
    if (const std::string leftOver = file.leftOverText(); !leftOver.empty()) {
        // Path and file names are raw bytes from the disk, so both are escaped before they are
        // shown.
        err << "carddump: warning: " << cli::printable(path) << ": " << cli::printable(leftOver)
            << "; not read\n";
    }
}

void noteMissingPart(const SplitImage& file, CardAnalysis& a) {
    if (a.state != SizeState::Incomplete || !a.header) {
        return;
    }
    const std::string gap = file.gapAfterLastPart();
    for (Check& c : a.checks) {
        // The gap is appended to the existing detail after "; ", and an empty gap changes nothing.
        if (c.what == "size" && !gap.empty()) {
            c.detail += "; " + gap;
        }
    }
}

} // namespace cardimages
